#pragma once
// A task folder for the fake `amp`: its script and thread answers, and what it recorded.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/driver/fakes.h"
#include "support/driver_run.h"

namespace orvo::driver::amp_test {

namespace fs = std::filesystem;

using test_support::lines_of;
using test_support::parse_json;

class AmpFolder {
 public:
  AmpFolder() { fs::create_directories(cwd()); }

  fs::path binary() const { return driver_test::fake("fake_amp.py"); }
  // A program of this folder's own that runs the fake with `env` ("NAME=value ...") and
  // keeps the fake's files in fake_dir() even for the help probe; its help is asked anew.
  fs::path wrapped(const std::string& env) const {
    fs::path program = dir_ / "amp";
    driver_test::write_file(program, "#!/bin/sh\nFAKE_AMP_DIR='" + fake_dir().string() + "' " + env +
                                         " exec /usr/bin/python3 '" + binary().string() + "' \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
  std::vector<std::string> probes() const { return lines_of(driver_test::read_file(fake_dir() / "probes.jsonl")); }
  fs::path cwd() const { return dir_ / "work"; }
  fs::path fake_dir() const { return cwd() / "fake-amp"; }

  // The streaming steps, as a JSON array text.
  void script(std::string_view steps) const { driver_test::write_file(fake_dir() / "script.json", steps); }
  // The thread commands' answers, as a JSON object text.
  void threads(std::string_view answers) const { driver_test::write_file(fake_dir() / "threads.json", answers); }

  // The argv of every run so far, as compact JSON arrays.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& line : lines_of(driver_test::read_file(fake_dir() / "calls.jsonl"))) {
      json::Value call = parse_json(line);
      out.push_back(json::to_string(*call.find("argv")));
    }
    return out;
  }
  std::vector<std::string> stdin_lines() const { return lines_of(driver_test::read_file(fake_dir() / "stdin.jsonl")); }
  std::string signals() const { return driver_test::read_file(fake_dir() / "signals.log"); }

 private:
  driver_test::TempDir holder_;
  fs::path dir_ = holder_.path();
};

}  // namespace orvo::driver::amp_test
