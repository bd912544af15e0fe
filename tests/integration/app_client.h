#pragma once
// One connection to orvo-daemon acting as an app runtime: requests and their outcomes,
// and the task events that arrive meanwhile.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/uuid.h"
#include "daemon_process.h"
#include "fakes/daemon_client.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvo::testing {

// One connection as an app runtime; events that arrive meanwhile are kept. Each answer
// and event is awaited up to kStateLimit, a guard against a daemon that never answers.
class App {
 public:
  App(std::uint16_t port, Uuid runtime)
      : runtime_(runtime), client_(DaemonClient::open(port, kToken, "[]", {.timeout = kStateLimit})) {
    EXPECT_TRUE(client_.has_value());
  }

  // The outcome of one request: the payload, or {"error": message}. No answer fails the
  // test and comes back as the error "<no answer>", never as an outcome that passes.
  json::Value call(const Uuid& session, const std::string& command) {
    const Uuid request = Uuid::new_v4();
    if (!client_ || !client_->send(request_json(request, session, runtime_, command))) return no_answer(command);
    for (;;) {
      auto message = client_->next();
      if (!message) return no_answer(command);
      if (type_of(*message) != "response") {
        events_.push_back(std::move(*message));
        continue;
      }
      if (string_at(*message, "/requestId") != request.to_string()) continue;
      if (string_at(*message, "/outcome/status") == "ok") return *json::pointer(*message, "/outcome/payload");
      json::Value error = json::Value::object();
      error.push("error", json::Value(string_at(*message, "/outcome/error/message")));
      return error;
    }
  }
  // The next event of that kind for the session.
  std::optional<json::Value> event(const Uuid& session, std::string_view kind) {
    for (std::size_t i = 0;; ++i) {
      if (i == events_.size()) {
        if (!client_) return std::nullopt;
        auto message = client_->next();
        if (!message) return std::nullopt;
        events_.push_back(std::move(*message));
      }
      const json::Value& e = events_[i];
      if (type_of(e) == "event" && string_at(e, "/sessionId") == session.to_string() &&
          string_at(e, "/event/kind") == kind) {
        json::Value found = e;
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
        return found;
      }
    }
  }
  // Drops the events of the session that arrived meanwhile (not yet taken).
  void forget(const Uuid& session) {
    std::erase_if(events_, [&](const json::Value& e) {
      return type_of(e) == "event" && string_at(e, "/sessionId") == session.to_string();
    });
  }
  // How many events of that kind for the session arrived meanwhile (not yet taken).
  std::size_t kept(const Uuid& session, std::string_view kind) const {
    std::size_t n = 0;
    for (const json::Value& e : events_) {
      if (type_of(e) == "event" && string_at(e, "/sessionId") == session.to_string() &&
          string_at(e, "/event/kind") == kind)
        ++n;
    }
    return n;
  }

 private:
  static json::Value no_answer(const std::string& command) {
    ADD_FAILURE() << "no answer from the daemon to " << command.substr(0, 200);
    json::Value error = json::Value::object();
    error.push("error", json::Value("<no answer>"));
    return error;
  }

  Uuid runtime_;
  std::optional<DaemonClient> client_;
  std::vector<json::Value> events_;
};

// The payload of an event as compact JSON, or "<no event>" / "<no payload>".
inline std::string payload(const std::optional<json::Value>& event) {
  if (!event) return "<no event>";
  const json::Value* p = json::pointer(*event, "/event/payload");
  return p ? json::to_string(*p) : "<no payload>";
}

// The error message of an outcome, or "<ok>".
inline std::string error_of(const json::Value& outcome) {
  const auto* e = outcome.find("error");
  return e && e->if_string() ? *e->if_string() : "<ok>";
}

// Waits until the file exists and holds `text`.
inline bool file_shows(const std::filesystem::path& p, std::string_view text) {
  return test_support::eventually([&] { return test_support::read_file(p).find(text) != std::string::npos; });
}

// Waits until the process has ended.
inline bool process_ends(pid_t pid) {
  return test_support::eventually([&] { return ::kill(pid, 0) != 0; });
}

}  // namespace orvo::testing
