/*
 * Reads, writes and sets aside the daemon settings file, and holds it in DaemonSettingsStore. load
 * takes the record from the current file, else from the legacy file, else uses defaults, then
 * strips legacy app keys. It writes back only after an import or after setting aside a damaged
 * file. Every write goes through write_atomic: a size check, a temporary file, then a rename.
 * After load, snapshot and replace share one mutex, and replace holds it across the disk write so
 * that memory and file change together.
 */
#include "core/store/settings_file.h"

#include <cstdio>

#include "base/uuid.h"
#include "core/store/atomic_file.h"
#include "platform/paths.h"
#include "protocol/path_components.h"

namespace orvo::settings {

Result<std::filesystem::path> default_path() {
  auto home = platform::home_folder();
  if (!home) return std::unexpected(std::move(home.error()));
  // home_folder is consulted only to surface its error; the path itself comes from dot_orvo_dir.
  return *platform::dot_orvo_dir() / "settings.json";
}

Result<void> write_atomic(const std::filesystem::path& path, const DaemonSettings& settings) {
  auto text = settings.serialize(/*pretty=*/true);
  if (!text) return std::unexpected(Error(text.error().message(), ErrorKind::invalid_data));
  // The size is checked first, so an oversized record is refused before the file is touched.
  if (auto r = atomic_file::check_record_size(path, *text); !r) return r;
  return atomic_file::replace_file(path, atomic_file::with_extension(path, "json.tmp"), *text);
}

Result<std::filesystem::path> quarantine_corrupt_settings(const std::filesystem::path& path) {
  // The random suffix lets repeated set-asides sit side by side without overwriting each other; a
  // failed rename reports errno.
  std::filesystem::path target = atomic_file::with_extension(path, "json.corrupt-" + Uuid::new_v4().simple());
  if (std::rename(path.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
  return target;
}

}  // namespace orvo::settings

namespace orvo {

Result<DaemonSettingsStore> DaemonSettingsStore::load(const std::filesystem::path& path,
                                                      const std::optional<std::filesystem::path>& legacy_path) {
  DaemonSettings settings;
  bool write = false;
  auto text = atomic_file::read_regular_file(path, atomic_file::kMaxRecordFileBytes);
  if (!text) {
    if (text.error().kind() != ErrorKind::not_found) return std::unexpected(std::move(text.error()));
    // same_path keeps a file from being imported as its own legacy copy. A missing legacy file
    // leaves the defaults in place with nothing written.
    if (legacy_path && !paths::same_path(*legacy_path, path)) {
      auto legacy = atomic_file::read_regular_file(*legacy_path, atomic_file::kMaxRecordFileBytes);
      if (!legacy && legacy.error().kind() != ErrorKind::not_found) return std::unexpected(std::move(legacy.error()));
      if (legacy) {
        // A legacy file that does not parse is left alone and ignored without a word.
        if (auto parsed = DaemonSettings::deserialize(*legacy)) {
          settings = std::move(*parsed);
          write = true;
        }
      }
    }
  } else if (auto parsed = DaemonSettings::deserialize(*text)) {
    settings = std::move(*parsed);
  } else {
    auto moved = settings::quarantine_corrupt_settings(path);
    if (!moved) return std::unexpected(std::move(moved.error()));
    std::fprintf(stderr, "Orvo daemon moved invalid settings to %s: %s\n", moved->c_str(),
                 parsed.error().to_string().c_str());
    std::fflush(stderr);
    // Setting write here makes the defaults take the place of the file that was just moved aside.
    write = true;
  }
  // Applied before any write, so the stripped keys never reach the new file.
  settings.discard_legacy_app_keys();
  if (write) {
    if (auto r = settings::write_atomic(path, settings); !r) return std::unexpected(std::move(r.error()));
  }
  return DaemonSettingsStore(path, std::move(settings));
}

DaemonSettingsStore::DaemonSettingsStore(DaemonSettingsStore&& other) noexcept
    : path_(std::move(other.path_)), settings_(std::move(other.settings_)) {}

DaemonSettings DaemonSettingsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

Result<void> DaemonSettingsStore::replace(DaemonSettings settings) {
  settings.discard_legacy_app_keys();
  std::lock_guard lock(mutex_);
  if (auto r = settings::write_atomic(path_, settings); !r) return r;
  settings_ = std::move(settings);
  return {};
}

}  // namespace orvo
