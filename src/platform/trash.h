#pragma once
// Moving files to the user's Trash: the freedesktop.org Trash folders. An item on the
// file system of the home Trash ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) goes
// there; an item on another file system goes to the Trash of that volume, the folder
// .Trash-<uid> at its top (made 0700 when missing). Each trashed item lies in files/,
// and info/<name>.trashinfo records where it came from and when it was trashed.
//
// The move is always a rename, never a copy: an item that cannot be renamed into a Trash
// stays where it is. A name already in the Trash is never replaced; the item gets a new
// name (name.2, name.3, ...). A symbolic link is moved as the link.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace orvo::platform {

// Every failure's message begins with this.
inline constexpr std::string_view kTrashErrorPrefix = "Error during a `trash` operation: ";

// Moves the file, folder or link at `path` (relative to the working folder when
// relative) to the Trash and returns where it now lies.
Result<std::filesystem::path> move_to_trash(const std::filesystem::path& path);

// The home Trash folder; none when neither XDG_DATA_HOME (absolute) nor a home is known.
std::optional<std::filesystem::path> home_trash_dir();

}  // namespace orvo::platform
