// The app bundle's Computer Use resources and the helper's installed copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/process.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/computer_use/computer_use.h"
#include "core/store/atomic_file.h"
#include "platform/process_info.h"
#include "platform/user.h"

namespace orvo::computer_use {

namespace fs = std::filesystem;

namespace {

// The parent by dropping a last component that is a name, "." or "..": empty for a
// single name, none for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  // A root such as "/" has no relative part and yields nothing, and a single name such as "Orvo"
  // yields an empty path.
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  fs::path trimmed = path;
  // For "/a/b/", the trailing separator is dropped first ("/a/b"), so the result is "/a", not
  // "/a/b".
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();  // a trailing separator
  if (!trimmed.has_filename()) return std::nullopt;
  return trimmed.parent_path();
}

// ORVO_APP_EXECUTABLE, when set and not empty, takes the place of the running executable's path.
Result<fs::path> app_executable() {
  const char* given = std::getenv("ORVO_APP_EXECUTABLE");
  if (given && *given) return fs::path(given);
  auto own = platform::current_executable();
  if (!own) return std::unexpected(std::move(own.error()).context("Orvo executable path is unavailable"));
  return *own;
}

struct Bundle {
  fs::path executable;
  fs::path contents;
};

// The path is worked out only, with nothing checked on disk. "/X.app/Contents/MacOS/Orvo" gives
// contents "/X.app/Contents". A bare "Orvo" gives an empty MacOS part, and parent_of then fails
// with "malformed".
Result<Bundle> locate_bundle() {
  auto executable = app_executable();
  if (!executable) return std::unexpected(std::move(executable.error()));
  auto macos = parent_of(*executable);
  if (!macos) return fail("Orvo executable has no parent directory");
  auto contents = parent_of(*macos);
  if (!contents) return fail("Orvo app bundle is malformed");
  return Bundle{std::move(*executable), std::move(*contents)};
}

// The error_code overloads never throw; any error counts as false.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool directory_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// When must_exist is empty, the found path itself must be a regular file. Otherwise must_exist is
// checked beneath it, and the found path may then be a folder.
Result<fs::path> bundle_file(const fs::path& relative, const fs::path& must_exist, std::string_view missing) {
  auto bundle = locate_bundle();
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  fs::path found = bundle->contents / relative;
  if (!regular_file_at(must_exist.empty() ? found : found / must_exist)) return fail(std::string(missing));
  return found;
}

// A last component that is a plain name (not ".", "..", or missing).
std::optional<std::string> normal_name(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().string();
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

// The name without its last extension; a name whose only dot is its first character is
// its own stem.
std::string stem_of(const std::string& name) {
  // "Orvo Computer Use.app" gives "Orvo Computer Use", "a.b.c" gives "a.b", and ".hidden" stays
  // ".hidden".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// A fresh random UUID per call keeps staging and backup names from clashing with each other or
// with leftovers from earlier runs.
std::string hex_name(std::string_view prefix) { return std::string(prefix) + Uuid::new_v4().simple() + ".app"; }

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Retries only when interrupted; any other failure is returned with its errno.
Result<void> chmod_retrying(const fs::path& p, mode_t mode) {
  while (::chmod(p.c_str(), mode) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return {};
}

// The mode is applied only when the file is created, and then reduced by the umask; the caller
// chmods afterwards for the exact bits. An existing target is truncated.
Result<void> copy_file_contents(const fs::path& from, const fs::path& to, mode_t mode) {
  process::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(os_error(errno));
  process::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777));
  if (!out) return std::unexpected(os_error(errno));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the loop continues from the offset until the whole
    // chunk is written.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      done += w;
    }
  }
  return {};
}

}  // namespace

Result<fs::path> skill_root_path() {
  return bundle_file("Resources/skills", "orvo-computer-use/SKILL.md",
                     "Orvo Computer Use skill is missing from this Orvo build");
}

Result<fs::path> pi_extension_path() {
  return bundle_file("Resources/computer-use/pi-extension.ts", "",
                     "Orvo Pi Computer Use extension is missing from this Orvo build");
}

Result<fs::path> js_repl_server_path() {
  return bundle_file("Resources/orvo_js_repl", "", "Orvo JavaScript REPL is missing from this Orvo build");
}

// The destination must not exist yet, since mkdir fails otherwise. Permission bits come from lstat
// of each source, and the chmod after mkdir overrides the umask. Symlinks are recreated with the
// same target text rather than followed.
Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (::mkdir(destination.c_str(), 0777) != 0) return std::unexpected(os_error(errno));
  if (auto r = chmod_retrying(destination, st.st_mode & 07777); !r) return r;

  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(os_error(ec));
  // Iteration errors end the loop with ec set and are returned after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    struct stat entry {};
    if (::lstat(from.c_str(), &entry) != 0) return std::unexpected(os_error(errno));
    if (S_ISLNK(entry.st_mode)) {
      fs::path target = fs::read_symlink(from, ec);
      if (ec) return std::unexpected(os_error(ec));
      if (::symlink(target.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
    } else if (S_ISDIR(entry.st_mode)) {
      if (auto r = copy_dir_recursive(from, to); !r) return r;
    } else {
      if (auto r = copy_file_contents(from, to, entry.st_mode); !r) return r;
      if (auto r = chmod_retrying(to, entry.st_mode & 07777); !r) return r;
    }
  }
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

// The helper "<executable name> Computer Use.app" is installed into ~/Library/Application
// Support/Orvo/Computer Use, and its executable's path is returned. The copy is replaced unless
// its fingerprint file equals the bundle's. For "Orvo" the result is ".../Orvo Computer
// Use.app/Contents/MacOS/Orvo Computer Use".
Result<fs::path> mcp_server_command() {
  auto bundle = locate_bundle();
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto executable_name = normal_name(bundle->executable);
  if (!executable_name || !utf8::is_valid(*executable_name)) return fail("Orvo executable name is invalid");
  const fs::path bundle_helper = bundle->contents / "Helpers" / (*executable_name + " Computer Use.app");
  if (!directory_at(bundle_helper)) return fail("Computer Use helper is missing from this Orvo build");

  auto home = platform::home_dir();
  if (!home) return fail("Application Support directory is unavailable");
  const fs::path install_folder = *home / "Library" / "Application Support" / "Orvo" / "Computer Use";
  if (auto made = atomic_file::create_private_dirs(install_folder); !made) {
    return std::unexpected(std::move(made.error()).context("could not create " + install_folder.string()));
  }
  auto helper_name = normal_name(bundle_helper);
  if (!helper_name) return fail("Computer Use helper bundle name is invalid");
  const fs::path installed = install_folder / *helper_name;
  const fs::path fingerprint = fs::path("Contents") / "Resources" / ".orvo-helper-fingerprint";

  bool current = false;
  if (directory_at(installed)) {
    // The bundle's fingerprint must be readable once an installed copy exists. A missing or
    // unreadable installed fingerprint just leads to a reinstall.
    auto wanted = atomic_file::read_file(bundle_helper / fingerprint);
    if (!wanted) return std::unexpected(std::move(wanted.error()));
    auto present = atomic_file::read_file(installed / fingerprint);
    current = present && *present == *wanted;
  }
  if (!current) {
    // The full copy is made under a staging name first, so a failed copy leaves the installed
    // helper in place.
    const fs::path staging = install_folder / hex_name(".install-");
    if (auto copied = copy_dir_recursive(bundle_helper, staging); !copied) return std::unexpected(copied.error());
    const fs::path backup = install_folder / hex_name(".previous-");
    bool moved_aside = false;
    std::error_code ec;
    // The old copy is renamed aside instead of deleted, so it can be put back if the final rename
    // fails.
    if (fs::exists(installed, ec)) {
      if (::rename(installed.c_str(), backup.c_str()) != 0) {
        return std::unexpected(os_error(errno).context("could not replace " + installed.string()));
      }
      moved_aside = true;
    }
    if (::rename(staging.c_str(), installed.c_str()) != 0) {
      Error error = os_error(errno);
      // Putting the old copy back is attempted once, and a failure to do so is ignored.
      if (moved_aside) (void)::rename(backup.c_str(), installed.c_str());
      remove_tree(staging);
      return std::unexpected(std::move(error).context("could not install Computer Use helper"));
    }
    // The old copy is deleted only after the new one is in place.
    if (moved_aside) remove_tree(backup);
  }
  auto installed_name = normal_name(installed);
  if (!installed_name) return fail("Computer Use helper name is invalid");
  return installed / "Contents" / "MacOS" / stem_of(*installed_name);
}

}  // namespace orvo::computer_use
