/*
 * Provides the shared test scaffolding for the driver tests: a per-test folder holding a shell
 * wrapper that execs a Python fake with its own record directory, and loopback TCP servers that
 * answer with scripted bytes. HarnessFolder writes the wrapper and the script, and reads back the
 * fake's JSON-lines logs of servers, probes, requests and signals. RawServer accepts connections
 * and runs a handler for each on its own thread. Responder layers HTTP framing and request
 * recording on top of it. scripted() builds a Responder from a per-method table of answers, and
 * calls() summarises what the Responder received.
 */
#pragma once
// Fixtures of the DeepSeek Harness tests: a folder with its own `dsh` (the fake behind a
// wrapper, so each folder is another executable), and raw loopback servers that answer
// with scripted bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/driver/fakes.h"

namespace orvo::deepseek_test {

namespace fs = std::filesystem;

// On a parse failure this records a non-fatal test failure that shows the offending text, then
// returns a default json::Value so the caller can keep checking.
inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Each '\n'-terminated line is parsed on its own. A final fragment with no newline is never
// returned, so "a\nb" yields only the record for "a".
inline std::vector<json::Value> jsonl(const fs::path& p) {
  std::vector<json::Value> out;
  const std::string all = driver_test::read_file(p);
  std::size_t start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(parse_json(all.substr(start, nl - start)));
  return out;
}

// Signal 0 sends nothing and only checks whether the pid can still be signalled, so this returns
// true once that check fails, polled until limit (10 s by default).
inline bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return driver_test::eventually([&] { return ::kill(pid, 0) != 0; }, limit);
}

class HarnessFolder {
 public:
  // dir_ is built from holder_ in the initializer list, which works only because holder_ is
  // declared before dir_. The wrapper exports FAKE_DSH_DIR as the record directory and forwards
  // every argument to the Python fake.
  explicit HarnessFolder(std::string_view name = "dsh") : dir_(holder_.path() / "fake-dsh") {
    fs::create_directories(dir_);
    binary_ = holder_.path() / name;
    driver_test::write_file(binary_, "#!/bin/sh\nFAKE_DSH_DIR='" + dir_.string() + "' exec /usr/bin/python3 '" +
                                         driver_test::fake("fake_dsh.py").string() + "' \"$@\"\n");
    // This replaces the file's permission bits with full owner access, which is what makes the
    // wrapper runnable as `binary()`.
    fs::permissions(binary_, fs::perms::owner_all);
  }

  const fs::path& binary() const { return binary_; }
  // Writes the script into the same directory that FAKE_DSH_DIR names, overwriting any earlier
  // script.
  void script(std::string_view json) const { driver_test::write_file(dir_ / "script.json", json); }
  // {"argv", "parent_argv", "pid", "pgid", "port"} per server started.
  std::vector<json::Value> servers() const { return jsonl(dir_ / "servers.jsonl"); }
  std::vector<json::Value> probes() const { return jsonl(dir_ / "probes.jsonl"); }
  std::vector<json::Value> requests() const { return jsonl(dir_ / "requests.jsonl"); }
  std::string signals() const { return driver_test::read_file(dir_ / "signals.log"); }
  // Waits for the n-th server record.
  json::Value server(std::size_t n = 0) const {
    // Polls until at least n+1 records exist, then reads the log once more. After a timed-out wait
    // it returns a default Value as well as recording the failure.
    EXPECT_TRUE(driver_test::eventually([&] { return servers().size() > n; }));
    auto all = servers();
    return all.size() > n ? all[n] : json::Value();
  }

 private:
  // Owns the temporary tree that both dir_ and binary_ live under.
  driver_test::TempDir holder_;
  fs::path dir_;
  fs::path binary_;
};

// A loopback listener that runs `serve` for each connection it accepts, on its own
// thread, until it is dropped (which shuts every connection down).
class RawServer {
 public:
  using Handler = std::function<void(int fd)>;

  // The zeroed address leaves sin_port at 0, so the kernel picks a free loopback port, and
  // getsockname reads that port back into port_.
  explicit RawServer(Handler serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // accept4 fails once the destructor shuts the listener down, which ends this thread. A
    // connection accepted after closing_ is set is closed at once, because the destructor's
    // shutdown pass has already run and would never reach it.
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        if (closing_) {
          ::close(c);
          return;
        }
        ++accepted_;
        fds_.push_back(c);
        // The server keeps ownership of c: the destructor closes it only after the worker is
        // joined, so a handler should not close it itself.
        workers_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  // The order matters here. Shutting down every connection under the lock unblocks handlers stuck
  // in recv or send. Shutting down the listener ends the accept loop. The acceptor is joined
  // before the workers so workers_ has stopped growing. File descriptors are closed last, once no
  // thread can still use them.
  ~RawServer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& w : workers_) w.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // The acceptor thread increments accepted_ concurrently, so the count is read under mu_.
  int accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  Handler serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  bool closing_ = false;
  int accepted_ = 0;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

// Reads until the bytes end with the blank line of a head, then what Content-Length
// announces; what was read.
inline std::string read_request(int fd) {
  // Bytes are read one at a time until the head's blank line, so nothing past the head is consumed
  // before the body length is known. On EOF or error the partial bytes are returned.
  std::string got;
  char c;
  while (!got.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) return got;
    got.push_back(c);
  }
  std::size_t length = 0;
  // The header match is case-sensitive with exactly one space. stoul reads the digits after the
  // 16-character prefix and stops at the "\r". With no header the length stays 0 and no body is
  // read.
  if (auto at = got.find("Content-Length: "); at != std::string::npos) length = std::stoul(got.substr(at + 16));
  const std::size_t head = got.size();
  while (got.size() < head + length) {
    char block[4096];
    // Reads are capped at the bytes still owed: with a 100-byte head and Content-Length 12, the
    // loop stops at exactly 112 bytes.
    ssize_t n = ::recv(fd, block, std::min(sizeof block, head + length - got.size()), 0);
    if (n <= 0) break;
    got.append(block, static_cast<std::size_t>(n));
  }
  return got;
}

inline void send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may write only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of SIGPIPE, and the function then gives up quietly.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The reason phrase is a fixed placeholder. An exact Content-Length plus "Connection: close" lets
// the client frame the body.
inline std::string http_answer(std::string_view body, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Answers every request with `reply(request body)` and keeps what was asked.
struct Responder {
  // The handler stores the raw request under mu before replying, so a test that sees the reply can
  // already read the request. After sending, it shuts down its write half to mark the end of the
  // answer. The lambda captures this, and the std::mutex member makes Responder immovable, so it
  // can only be built in place, as scripted's prvalue return and the tests' initialisations do.
  explicit Responder(std::function<std::string(const json::Value&)> reply, int status = 200)
      : server([this, reply = std::move(reply), status](int fd) {
          std::string request = read_request(fd);
          const json::Value body = parse_json(request.substr(request.find("\r\n\r\n") + 4));
          {
            std::lock_guard lock(mu);
            requests.push_back(request);
          }
          send_bytes(fd, http_answer(reply(body), status));
          ::shutdown(fd, SHUT_WR);
        }) {}

  // at() throws if fewer than n+1 requests have arrived.
  std::string request(std::size_t n = 0) {
    std::lock_guard lock(mu);
    return requests.at(n);
  }

  // mu and requests are declared before server, so they exist before any handler runs. server is
  // destroyed first, and its destructor joins every worker before they go away.
  std::mutex mu;
  std::vector<std::string> requests;
  RawServer server;
};

inline std::string server_response(const json::Value& request, std::string_view result_json) {
  // The request's rpcId is echoed back. An empty result_json leaves out the "result" member
  // altogether.
  return R"({"type":"server-response","rpcId":)" + json::to_string(*request.find("rpcId")) +
         (result_json.empty() ? std::string() : R"(,"result":)" + std::string(result_json)) + "}";
}

inline std::string ok(const json::Value& request, std::string_view value) {
  return server_response(request, R"({"ok":true,"value":)" + std::string(value) + "}");
}

// The method each request went to, and its payload.
inline std::vector<std::string> calls(Responder& r) {
  // From each request line, the part after "/api/" up to " HTTP/1.1" names the method. Forwarded
  // requests show their "payload", and answers show their "result", giving rows such as "respond
  // {...}".
  std::vector<std::string> out;
  std::lock_guard lock(r.mu);
  for (const std::string& raw : r.requests) {
    const std::string path = raw.substr(0, raw.find(" HTTP/1.1"));
    json::Value body = parse_json(raw.substr(raw.find("\r\n\r\n") + 4));
    const json::Value* payload = body.find("payload");
    out.push_back(path.substr(path.find("/api/") + 5) + " " +
                  json::to_string(payload ? *payload : *body.find("result")));
  }
  return out;
}

// Answers by method: the value for the method's n-th call (the last once they run
// out), or a failure when the text starts with "!". Answers to requests (/api/respond,
// "respond" here) are accepted, or refused with the reason after a "!".
inline Responder scripted(std::map<std::string, std::vector<std::string>> routes) {
  // Copies of the std::function all share these per-method counters through shared_ptr. The mutex
  // is needed because workers answer concurrently.
  auto counts = std::make_shared<std::map<std::string, std::size_t>>();
  auto mu = std::make_shared<std::mutex>();
  return Responder([routes = std::move(routes), counts, mu](const json::Value& q) {
    const std::string* named = q.find_text("method");
    // A request with no "method" member is counted and routed as "respond".
    const std::string method = named ? *named : "respond";
    std::size_t n;
    {
      std::lock_guard lock(*mu);
      n = (*counts)[method]++;
    }
    auto it = routes.find(method);
    // Calls past the end of the list reuse its last entry: with {"{}","{}","{}","!busy"}, the
    // fourth call and every later one get "!busy". A method missing from the table gets "{}".
    const std::string a = it == routes.end() ? std::string("{}") : it->second[std::min(n, it->second.size() - 1)];
    if (method == "respond")
      return a.starts_with("!") ? R"({"accepted":false,"reason":)" + json::to_string(json::Value(a.substr(1))) + "}"
                                : std::string(R"({"accepted":true})");
    // A leading "!" turns the rest of the text into the message of an "invalid" error envelope.
    if (a.starts_with("!"))
      return server_response(
          q, R"({"ok":false,"error":{"code":"invalid","message":)" + json::to_string(json::Value(a.substr(1))) + "}}");
    return ok(q, a);
  });
}

}  // namespace orvo::deepseek_test
