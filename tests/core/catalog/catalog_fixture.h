#pragma once
// Fake agent programs for the model catalogue tests: small wrappers named like an
// agent's command that start one of the scripted fakes of tests/fakes.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvo::catalog_test {

namespace fs = std::filesystem;

inline const fs::path kFakes = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes";

inline fs::path write_script(const fs::path& path, const std::string& body) {
  test_support::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// `name` in `bin` running fake_catalog_agent.py with the script at `config`.
inline fs::path one_shot_agent(const fs::path& bin, const std::string& name, const fs::path& config) {
  return write_script(bin / name, "export FAKE_CATALOG=" + quoted(config) + "\nexec /usr/bin/python3 " +
                                      quoted(kFakes / "fake_catalog_agent.py") + " \"$@\"\n");
}

// `name` in `bin` running the fake `fake` (fake_codex.py, fake_pi.py) inside `folder`.
inline fs::path rpc_agent(const fs::path& bin, const std::string& name, const std::string& fake,
                          const fs::path& folder) {
  fs::create_directories(folder);
  return write_script(
      bin / name, "cd " + quoted(folder) + " || exit 1\nexec /usr/bin/python3 " + quoted(kFakes / fake) + " \"$@\"\n");
}

// Whether the process has ended (a zombie nobody reaps counts as ended).
inline bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline bool ends_soon(pid_t pid) {
  return test_support::eventually([&] { return ended(pid); });
}

inline pid_t pid_in(const fs::path& file) {
  const std::string text = test_support::read_file(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

}  // namespace orvo::catalog_test
