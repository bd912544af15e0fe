#pragma once
// A program driven line by line over its standard input and output, as the js REPL
// benchmarks drive orvo_js_repl and the fake Computer Use helper.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/process.h"

namespace orvo::bench {

// Reads one line at a time from the child's output (buffered across calls).
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      if (auto lf = buf_.find('\n', scanned_); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
};

// Starts the program with piped input and output and no standard error; none (said on
// standard error) when it cannot start.
inline std::optional<process::Child> start(process::Command c) {
  c.in = c.out = process::Stdio::pipe;
  c.err = process::Stdio::null;
  auto child = process::spawn(c);
  if (!child) {
    std::fprintf(stderr, "could not start %s: %s\n", c.program.c_str(), child.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*child);
}

// Writes the line and a line feed to the child's input.
inline bool send(process::Child& child, const std::string& line) {
  const std::string with_lf = line + "\n";
  std::string_view bytes = with_lf;
  while (!bytes.empty()) {
    const ssize_t n = ::write(child.stdin_pipe().get(), bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The tools/call request that runs `code` in the REPL's js tool.
inline std::string js_call(std::string_view code) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"js","arguments":{"code":)" +
         json::to_string(json::Value(std::string(code))) + "}}}";
}

}  // namespace orvo::bench
