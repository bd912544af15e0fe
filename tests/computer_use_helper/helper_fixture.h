/*
 * Runs the helper program against a simulated desktop kept in a temporary folder. HelperTest
 * creates the desktop and runtime folders and writes the desktop's state through
 * platform::update_desktop. It also reads back the events the desktop logs, and builds commands
 * whose environment points the helper at these folders. McpSession keeps one helper running as an
 * MCP bridge and sends it one JSON-RPC tool call per line, reading one answer line for each, so a
 * test can change the desktop between calls. Ran holds a finished run's exit code and both
 * outputs.
 */
#pragma once
// The helper program in a temporary world: a simulated desktop folder, a runtime folder
// for its sockets, and runs of build/src/orvo-computer-use (or of a copy of its bundle).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "computer_use_helper/platform/desktop.h"
#include "computer_use_helper/wire.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvo::computer_use_helper::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

// Both paths are built from ORVO_TEST_BINARY_DIR and ORVO_TEST_SOURCE_DIR, macros that the build
// defines.
inline const fs::path kHelper = fs::path(ORVO_TEST_BINARY_DIR) / "src" / "orvo-computer-use";
inline const fs::path kFakeCopy = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_computer_use_copy.py";

struct Ran {
  // The code stays -1 when the run failed to start or its status carries no exit code.
  int code = -1;
  std::string out;
  std::string err;
};

class HelperTest : public ::testing::Test {
 protected:
  // Both folders must exist before any run, since every command points the helper at them through
  // its environment.
  HelperTest() {
    fs::create_directories(runtime());
    fs::create_directories(desktop());
  }

  fs::path desktop() const { return dir_.path() / "desktop"; }
  fs::path runtime() const { return dir_.path() / "run"; }
  // The user's own folder, shared with the daemon's run folders.
  fs::path socket_folder() const { return runtime() / ("orvo-computer-use-" + std::to_string(::geteuid())); }
  fs::path temp(std::string_view name) const { return dir_.path() / name; }

  // Replaces the desktop's state as any driver of the desktop does, under its lock.
  void set_desktop(std::string_view text) {
    auto state = json::parse(text);
    ASSERT_TRUE(state.has_value()) << text;
    // The lambda replaces the whole state, so members missing from `text` are dropped, not merged.
    // An ASSERT failing here leaves only this function, and the calling test goes on.
    auto updated = platform::update_desktop(desktop(), [&](json::Value& v) { v = *state; });
    ASSERT_TRUE(updated.has_value()) << updated.error().chain_text();
  }
  void grant(bool screen_recording, bool accessibility) {
    // Like every set_desktop call, this leaves a state holding only the permissions, wiping any
    // apps and windows set before.
    set_desktop(std::string(R"({"permissions":{"screenRecording":)") + (screen_recording ? "true" : "false") +
                ",\"accessibility\":" + (accessibility ? "true" : "false") + "}}");
  }

  // The events of the desktop so far, in order.
  std::vector<json::Value> events() const {
    std::vector<json::Value> out;
    // The log holds one JSON value per line.
    std::string text = test_support::read_file(desktop() / "events.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // When no newline is left, end is npos and substr takes the rest, so a last line without
      // "\n" is still read, and start then jumps to the end.
      auto line = std::string_view(text).substr(start, end - start);
      auto v = json::parse(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) out.push_back(std::move(*v));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
  std::vector<json::Value> events_of(std::string_view type) const {
    std::vector<json::Value> out;
    for (auto& e : events())
      if (*e.find_text("type") == type) out.push_back(e);
    return out;
  }

  process::Command command(std::vector<std::string> args, const fs::path& program = kHelper) const {
    process::Command c(program.string(), std::move(args));
    // XDG_RUNTIME_DIR and TMPDIR both point at the runtime folder, so the helper's sockets are
    // made there.
    c.set_env("ORVO_COMPUTER_USE_DESKTOP", desktop().string());
    c.set_env("XDG_RUNTIME_DIR", runtime().string());
    c.set_env("TMPDIR", runtime().string());
    // The process-directory variable is removed from the inherited environment, and the extra
    // variables are applied last.
    c.env_remove.push_back("ORVO_COMPUTER_USE_PROCESS_DIRECTORY");
    for (auto& [k, v] : extra_env_) c.set_env(k, v);
    return c;
  }

  Ran run(std::vector<std::string> args, std::string input, const fs::path& program = kHelper) const {
    // A run that outlasts 20 seconds ends in an error and the default Ran.
    auto out = process::run(command(std::move(args), program), {.input = std::move(input), .limit = 20s});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().chain_text());
    // A failed run returns a Ran with code -1 and empty outputs.
    if (!out) return {};
    return Ran{out->status.code().value_or(-1), out->stdout_bytes, out->stderr_bytes};
  }

  // A copy of the helper's bundle whose Info.json is `info`; the real executable sits
  // in it under the name "Orvo Computer Use".
  fs::path bundle_copy(std::string_view name, std::string_view info) const {
    const fs::path bundle = dir_.path() / "apps" / name;
    fs::create_directories(bundle / "Contents" / "MacOS");
    // canonical resolves links, so the real executable is copied. copy_file fails when the target
    // exists, so each bundle name can be used once per test.
    fs::copy_file(fs::canonical(kHelper), bundle / "Contents" / "MacOS" / "Orvo Computer Use");
    test_support::write_file(bundle / "Contents" / "Info.json", info);
    return bundle;
  }

  // Entries apply to every command built after this, in the order they were added.
  void set_env(std::string name, std::string value) { extra_env_.emplace_back(std::move(name), std::move(value)); }

  // Signal 0 only checks the pid; only ESRCH counts as gone, so a process that exists but refuses
  // the signal is not gone.
  static bool process_gone(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

  test_support::TempDir dir_{"orvo-cu-test"};
  std::vector<std::pair<std::string, std::string>> extra_env_;
};

// One MCP bridge process, asked one tool call at a time so that the desktop can change
// between calls.
class McpSession {
 public:
  explicit McpSession(process::Command command) {
    // Both stdin and stdout are piped and stderr is discarded, so the bridge's output holds only
    // answers.
    command.in = process::Stdio::pipe;
    command.out = process::Stdio::pipe;
    command.err = process::Stdio::null;
    auto child = process::spawn(command);
    EXPECT_TRUE(child.has_value());
    if (child) child_ = std::move(*child);
    reader_.emplace(child_.stdout_pipe().get());
  }
  ~McpSession() {
    // Closing stdin ends the bridge's input so that it can exit; waiting first would block for
    // ever.
    child_.stdin_pipe().reset();
    (void)child_.wait();
  }

  // The answer's "result", or its error message as a text value.
  json::Value call(std::string_view tool, const json::Value& arguments) {
    json::Value params = json::Value::object();
    params.push("name", json::Value(tool));
    params.push("arguments", arguments);
    json::Value request = json::Value::object();
    request.push("jsonrpc", "2.0");
    // Ids start at 1 and grow with each call.
    request.push("id", json::Value(++id_));
    request.push("method", "tools/call");
    request.push("params", std::move(params));
    EXPECT_TRUE(process::write_all(child_.stdin_pipe().get(), json::to_string(request) + "\n").has_value());
    // Exactly one line is read per request, so the bridge must answer each call with a single
    // line.
    auto line = reader_->read_line();
    EXPECT_TRUE(line && *line) << "no answer";
    if (!line || !*line) return json::Value();
    auto answer = json::parse(**line);
    EXPECT_TRUE(answer.has_value()) << **line;
    // A JSON-RPC error comes back as its message string; otherwise the answer must have a
    // "result", which is dereferenced.
    if (const json::Value* message = json::pointer(*answer, "/error/message")) return *message;
    return *answer->find("result");
  }
  json::Value state(std::string_view app, std::optional<bool> disable_diff = std::nullopt) {
    json::Value arguments = json::Value::object();
    arguments.push("app", json::Value(app));
    // disableDiff is sent only when the caller gives it.
    if (disable_diff) arguments.push("disableDiff", json::Value(*disable_diff));
    return call("get_app_state", arguments);
  }
  // The state's text, or the error message.
  std::string text(std::string_view app, std::optional<bool> disable_diff = std::nullopt) {
    json::Value v = state(app, disable_diff);
    // A string value is an error message from call.
    if (v.is_string()) return v.as_string();
    const json::Value* t = json::pointer(v, "/structuredContent/text");
    return t ? t->as_string() : json::to_string(v);
  }

 private:
  process::Child child_;
  std::optional<StreamReader> reader_;
  std::int64_t id_ = 0;
};

}  // namespace orvo::computer_use_helper::testing
