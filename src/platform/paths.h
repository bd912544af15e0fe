#pragma once
// Where Orvo's files live. Under the home folder they keep the names the system gives
// them (rooted at $HOME, so tests point HOME at a temporary folder):
//   <home>/Library/Application Support/Orvo   the data folder (app.db, blobs, attachments)
//   <home>/Library/Caches/Orvo                caches
//   <home>/.orvo                              settings.json, projects/, worktrees/
// Each is none when no home folder can be found (HOME unset or empty and no user
// database entry); home_folder() says why.

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace orvo::platform {

// The home folder (see home_dir), or the error "could not locate the home directory
// (HOME is not set and the user database has no home for this user)".
Result<std::filesystem::path> home_folder();

std::optional<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> cache_dir();
std::optional<std::filesystem::path> dot_orvo_dir();

// The temporary folder for files of our own: $TMPDIR when set, else /tmp.
std::filesystem::path temp_dir();

// The temporary folder of the user the daemon runs as, for folders other programs of the
// same user share: $TMPDIR when set and not empty, else $XDG_RUNTIME_DIR when set and not
// empty, else /tmp.
std::filesystem::path user_temp_dir();

}  // namespace orvo::platform
