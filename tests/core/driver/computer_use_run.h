#pragma once
// The Computer Use side of a driver test: a fake app bundle whose helper is a copy of
// /bin/sleep (so a started helper is one the teardown recognises by its executable), a
// private home and temp folder, and helpers registered in a run's process directory.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "support/app_bundle.h"
#include "support/temp_dir.h"

namespace orvo::driver_test {

class ComputerUseBundle {
 public:
  ComputerUseBundle() : bundle_(tmp_.path()) {
    namespace fs = std::filesystem;
    fs::copy_file("/bin/sleep", bundle_.helper_program(), fs::copy_options::overwrite_existing);
    fs::create_directories(tmp_.path() / "tmp");
    // The agents' Computer Use variables are the driver's alone, whatever the shell holds.
    env_.unset_prefixed("ORVO_")
        .set("ORVO_APP_EXECUTABLE", bundle_.executable().string())
        .set("HOME", home().string())
        .set("TMPDIR", (tmp_.path() / "tmp").string())
        .unset("XDG_RUNTIME_DIR")
        .unset("GROK_HOME")
        .unset("OPENCODE_CONFIG_CONTENT");
  }
  // A helper still running is killed and reaped with its Child.

  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::filesystem::path temp_root() const {
    return tmp_.path() / "tmp" / ("orvo-computer-use-" + std::to_string(::geteuid()));
  }
  const test_support::FakeAppBundle& bundle() const { return bundle_; }
  test_support::ScopedEnv& env() { return env_; }
  std::filesystem::path installed_helper() const {
    return test_support::installed_helper_app(home()) / "Contents" / "MacOS" / "Orvo Computer Use";
  }
  std::filesystem::path js_repl() const { return bundle_.contents() / "Resources" / "orvo_js_repl"; }
  std::filesystem::path skill_root() const { return bundle_.contents() / "Resources" / "skills"; }
  std::filesystem::path skill_file() const { return skill_root() / "orvo-computer-use" / "SKILL.md"; }
  std::filesystem::path pi_extension() const {
    return bundle_.contents() / "Resources" / "computer-use" / "pi-extension.ts";
  }

  // The process directories that exist now.
  std::vector<std::filesystem::path> process_directories() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(temp_root(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      out.push_back(it->path());
    return out;
  }

  // Starts the installed helper as the bridge would and registers its pid in `dir`.
  pid_t start_helper(const std::filesystem::path& dir) {
    auto child = process::spawn(process::Command(installed_helper().string(), {"30"}));
    EXPECT_TRUE(child.has_value());
    if (!child) return -1;
    const pid_t pid = child->pid();
    test_support::write_file(dir / std::to_string(pid), "");
    helpers_.push_back(std::move(*child));
    return pid;
  }
  // Whether the helper started last ended with SIGTERM (waits for it).
  bool last_helper_terminated() {
    if (helpers_.empty()) return false;
    auto status = helpers_.back().wait();
    return status && status->signal() == SIGTERM;
  }

  // A preview file the monitor forwards.
  static void write_preview(const std::filesystem::path& dir, std::uint32_t window) {
    test_support::write_file(
        dir / ("preview-" + std::to_string(window) + ".json"),
        R"({"target":{"windowId":)" + std::to_string(window) +
            R"(,"bundleId":"com.example.app","appName":"Example","windowTitle":"Main","width":800,"height":600},)"
            R"("imageUrl":"data:image/png;base64,iVBORw=="})");
  }

 private:
  test_support::TempDir tmp_;
  test_support::FakeAppBundle bundle_;
  test_support::ScopedEnv env_;
  std::vector<process::Child> helpers_;
};

// The value of `name` in an environment recorded by a fake as a JSON object.
inline std::optional<std::string> env_value(const json::Value& env, std::string_view name) {
  if (!env.is_object()) return std::nullopt;
  const std::string* v = env.find_text(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

}  // namespace orvo::driver_test
