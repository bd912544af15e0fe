#pragma once
// A per-case stand-in for curl (tests/fakes/fake_curl.py behind a small wrapper): it
// records its arguments and standard input and plays a scripted answer.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace orvo::usage {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

inline const fs::path kFakeCurl = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_curl.py";

inline void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A per-case curl: a wrapper that runs the fake with the case folder first.
class FakeCurl {
 public:
  FakeCurl() {
    write(curl(), "#!/bin/sh\nexec /usr/bin/python3 " + kFakeCurl.string() + " " + dir_.path().string() + " \"$@\"\n");
    fs::permissions(curl(), fs::perms::owner_all);
  }
  fs::path curl() const { return dir_ / "curl"; }
  FakeCurl& stdout_bytes(std::string_view text) {
    write(dir_ / "stdout", text);
    return *this;
  }
  FakeCurl& stderr_bytes(std::string_view text) {
    write(dir_ / "stderr", text);
    return *this;
  }
  FakeCurl& exit_code(int code) {
    write(dir_ / "exit", std::to_string(code));
    return *this;
  }
  FakeCurl& file(std::string_view name, std::string_view text) {
    write(dir_ / name, text);
    return *this;
  }
  bool ran() const { return fs::exists(dir_ / "argv.json"); }
  std::string argv() const { return read_file(dir_ / "argv.json"); }
  std::string config() const { return read_file(dir_ / "stdin"); }

 private:
  TempDir dir_{"orvo-fake-curl"};
};

}  // namespace orvo::usage
