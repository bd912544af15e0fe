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
// same user share: $XDG_RUNTIME_DIR when set and not empty (the system makes it private to
// the user), else $TMPDIR when set and not empty, else /tmp.
std::filesystem::path user_temp_dir();

// The folder Computer Use's programs keep for the user: the daemon's per-run process
// directories and the helper's sockets. "orvo-computer-use-<uid>" in user_temp_dir(), so
// that users who share a temporary folder never share it (nor block each other by
// taking the name first).
std::filesystem::path computer_use_folder_path();

// That folder, made when missing (0700 whatever the process mask, with missing parents)
// and accepted only when private: a directory, not a link, of the effective user, mode
// 0700. The daemon and the helper both come here, so each accepts what the other made.
// Errors: "could not create the Computer Use folder <path>" over the system's error, and
// "the Computer Use folder <path> is not private" (kind invalid_data).
Result<std::filesystem::path> computer_use_folder();

}  // namespace orvo::platform
