#pragma once
// orvo_js_repl started as an agent starts it: a child with three pipes, one JSON-RPC
// line per request.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace orvo::testing {

inline const std::string kJsRepl = std::string(ORVO_TEST_BINARY_DIR) + "/src/orvo_js_repl";

class JsRepl {
 public:
  // `env` is set on top of ours and `env_remove` taken out.
  explicit JsRepl(std::vector<std::pair<std::string, std::string>> env = {}, std::vector<std::string> env_remove = {}) {
    process::Command c(kJsRepl);
    c.env = std::move(env);
    c.env_remove = std::move(env_remove);
    c.in = c.out = c.err = process::Stdio::pipe;
    auto child = process::spawn(c);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    if (child) child_ = std::move(*child);
  }

  // Writes bytes as they are; false once the program no longer reads.
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(child_.stdin_pipe().get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(std::string_view line) { return send_raw(std::string(line) + "\n"); }

  // The next output line without its "\n"; empty when none came within the limit.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Only the bytes not yet searched are looked at: a line may be hundreds of MiB.
      if (auto lf = buffer_.find('\n', scanned_); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(child_.stdout_pipe().get(), buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends a request and answers its response, parsed; `limit` guards against a hang.
  json::Value request(std::string_view line, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    EXPECT_TRUE(send(line));
    const std::string answer = read_line(limit);
    auto parsed = json::parse(answer);
    EXPECT_TRUE(parsed.has_value()) << line << " got " << answer;
    return parsed ? *parsed : json::Value();
  }

  // A tools/call of `js`; `extra` is appended inside "arguments" (",..." members).
  json::Value js(std::string_view code, std::string_view extra = "", std::string_view meta = "",
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    json::Value params = json::Value::object();
    std::string args = R"({"code":)" + json::to_string(json::Value(std::string(code))) + std::string(extra) + "}";
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"js","arguments":)" + args;
    if (!meta.empty()) line += R"(,"_meta":)" + std::string(meta);
    line += "}}";
    json::Value response = request(line, limit);
    const json::Value* result = response.find("result");
    EXPECT_NE(result, nullptr) << json::to_string(response);
    return result ? *result : json::Value();
  }

  // Reads standard error until it holds `text`; false when it does not within the limit.
  // What was read stays in the error output that finish() returns.
  bool wait_for_error_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (err_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{child_.stderr_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(child_.stderr_pipe().get(), buf, sizeof buf);
      if (n <= 0) return false;
      err_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Ended {
    int status = -1;
    std::string rest;  // output after the last line read
    std::string err;
  };
  // Closes standard input (unless the program is to end by itself) and waits for the end.
  Ended finish(bool close_input = true) {
    if (close_input) child_.stdin_pipe().reset();
    Ended e;
    e.rest = drain(child_.stdout_pipe().get());
    e.err = err_ + drain(child_.stderr_pipe().get());
    auto status = child_.wait();
    if (status && status->code()) e.status = *status->code();
    e.rest = buffer_ + e.rest;
    return e;
  }

 private:
  static std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  process::Child child_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::string err_;
};

// The text item of a tool result, and whether it is an error.
inline std::string result_text(const json::Value& result) {
  const json::Value* content = result.find("content");
  const json::Value* first = content ? content->at(0) : nullptr;
  const std::string* text = first ? first->find_text("text") : nullptr;
  return text ? *text : "<no text item>";
}
inline bool result_is_error(const json::Value& result) { return result.find_bool("isError").value_or(false); }

}  // namespace orvo::testing
