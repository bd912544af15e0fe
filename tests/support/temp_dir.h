#pragma once
// The shared test fixtures for files and the environment: a temporary folder removed at
// the end, environment variables put back at the end, whole-file reads and writes, and
// a file's complete lines.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::test_support {

// A fresh folder under the system's temporary folder, or `parent` where given
// ("<prefix>-XXXXXX"), removed with everything in it when the value goes. The path is
// canonical, so it compares equal to what the code under test resolves.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orvo-test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "could not create a temporary folder from " << pattern;
      return;
    }
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view sub) const { return path_ / sub; }

 private:
  std::filesystem::path path_;
};

// Copies of `files`, under their own names, in a fresh folder of /tmp that every user may
// enter, read and run: what a test runs or reads as another user must lie where that user
// may enter, and the checkout may not (root's home is closed to others). With `owner`, the
// folder and the copies are that user's (root only), so that a process that has become
// that user removes them at the end.
class OpenCopies {
 public:
  explicit OpenCopies(std::initializer_list<std::filesystem::path> files, std::optional<uid_t> owner = std::nullopt)
      : dir_("orvo-open", "/tmp") {
    namespace fs = std::filesystem;
    if (dir_.path().empty()) {
      error_ = "could not make a folder in /tmp";
      return;
    }
    std::vector<fs::path> paths = {dir_.path()};
    std::error_code ec;
    for (const fs::path& file : files) {
      paths.push_back(dir_.path() / file.filename());
      if (!fs::copy_file(file, paths.back(), ec)) {
        error_ = "could not copy " + file.string() + ": " + ec.message();
        return;
      }
    }
    constexpr fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    for (const fs::path& path : paths) {
      fs::permissions(path, open, ec);
      if (ec || (owner && ::chown(path.c_str(), *owner, static_cast<gid_t>(*owner)) != 0)) {
        error_ = "could not open " + path.string() + " to another user";
        return;
      }
    }
    made_ = true;
  }

  // Whether every copy was made; else error() says what failed.
  bool made() const { return made_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool made_ = false;
  std::string error_;
};

// Sets or removes environment variables for one test; the destructor puts every old
// value back, last change first.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv& set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
    return *this;
  }
  // Removes every variable whose name starts with `prefix`: a test that reads back the
  // whole environment an agent was given sees only what the code under test set, not
  // what the shell running the tests happens to hold (ORVO_JOBS, say).
  ScopedEnv& unset_prefixed(std::string_view prefix) {
    std::vector<std::string> names;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view var(*entry);
      if (var.starts_with(prefix)) names.emplace_back(var.substr(0, var.find('=')));
    }
    for (const std::string& name : names) unset(name);
    return *this;
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The whole file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The complete lines of the text, without their newlines; a last line without one is
// still being written and left out.
inline std::vector<std::string> lines_of(const std::string& all) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(all.substr(start, nl - start));
  return lines;
}

// The complete lines of the file (none when it is not there yet).
inline std::vector<std::string> file_lines(const std::filesystem::path& path) { return lines_of(read_file(path)); }

// Writes the file whole, creating its parent folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace orvo::test_support
