#pragma once
// A fake app bundle laid out as the desktop app ships it, for the Computer Use tests:
//   <dir>/Orvo.app/Contents/MacOS/Orvo                              the app executable
//   Contents/Resources/skills/orvo-computer-use/SKILL.md             the skill
//   Contents/Resources/computer-use/pi-extension.ts                  the Pi extension
//   Contents/Resources/orvo_js_repl                                  the REPL server
//   Contents/Helpers/Orvo Computer Use.app/Contents/MacOS/Orvo Computer Use
//   Contents/Helpers/Orvo Computer Use.app/Contents/Resources/.orvo-helper-fingerprint
// The helper executable is a copy of tests/fakes/fake_computer_use_helper.py.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace orvo::test_support {

class FakeAppBundle {
 public:
  explicit FakeAppBundle(const std::filesystem::path& dir, std::string fingerprint = "build-1")
      : contents_(dir / "Orvo.app" / "Contents") {
    namespace fs = std::filesystem;
    write_file(executable(), "#!/bin/sh\n");
    write_file(contents_ / "Resources" / "skills" / "orvo-computer-use" / "SKILL.md", "# Computer Use skill\n");
    write_file(contents_ / "Resources" / "computer-use" / "pi-extension.ts", "export {};\n");
    write_file(contents_ / "Resources" / "orvo_js_repl", "#!/bin/sh\n");
    fs::create_directories(helper_program().parent_path());
    fs::copy_file(fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_computer_use_helper.py", helper_program(),
                  fs::copy_options::overwrite_existing);
    ::chmod(helper_program().c_str(), 0755);
    set_fingerprint(std::move(fingerprint));
  }

  std::filesystem::path executable() const { return contents_ / "MacOS" / "Orvo"; }
  const std::filesystem::path& contents() const { return contents_; }
  std::filesystem::path helper_app() const { return contents_ / "Helpers" / "Orvo Computer Use.app"; }
  std::filesystem::path helper_program() const { return helper_app() / "Contents" / "MacOS" / "Orvo Computer Use"; }
  std::filesystem::path fingerprint_file() const {
    return helper_app() / "Contents" / "Resources" / ".orvo-helper-fingerprint";
  }
  void set_fingerprint(std::string text) const { write_file(fingerprint_file(), text); }

 private:
  std::filesystem::path contents_;
};

// Where the helper is installed under a home folder.
inline std::filesystem::path installed_helper_app(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "Orvo" / "Computer Use" / "Orvo Computer Use.app";
}

}  // namespace orvo::test_support
