#pragma once
// The daemon settings file: loaded once at start-up (importing the file from its older
// place beside app.db and setting a damaged file aside), then held in memory and
// replaced as a whole, first on disk and then in memory.

#include <filesystem>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "protocol/settings.h"

namespace orvo::settings {

// ~/.orvo/settings.json; the error of platform::home_folder when there is no home.
Result<std::filesystem::path> default_path();

// Writes the indented record through settings.json.tmp and a rename.
Result<void> write_atomic(const std::filesystem::path& path, const DaemonSettings& settings);

// Renames the file to settings.json.corrupt-<32 hex digits> beside it; returns the new path.
Result<std::filesystem::path> quarantine_corrupt_settings(const std::filesystem::path& path);

}  // namespace orvo::settings

namespace orvo {

class DaemonSettingsStore {
 public:
  // Reads `path`; when it is missing, imports `legacy_path` (less the app's keys). A file
  // that does not parse is set aside with a line on standard error and replaced by the
  // defaults. Fails on an unreadable file, a failed set-aside or a failed first write.
  static Result<DaemonSettingsStore> load(const std::filesystem::path& path,
                                          const std::optional<std::filesystem::path>& legacy_path);

  DaemonSettingsStore(DaemonSettingsStore&& other) noexcept;

  DaemonSettings snapshot() const;
  // On failure the record in memory and the file keep their previous content.
  Result<void> replace(DaemonSettings settings);

  const std::filesystem::path& path() const { return path_; }

 private:
  DaemonSettingsStore(std::filesystem::path path, DaemonSettings settings)
      : path_(std::move(path)), settings_(std::move(settings)) {}

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  DaemonSettings settings_;
};

}  // namespace orvo
