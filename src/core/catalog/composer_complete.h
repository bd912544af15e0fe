#pragma once
// What the composer offers when the user mentions a file: the project's files and the
// folders that hold them.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "protocol/workspace_result.h"

namespace orvo::composer_complete {

// The project's files (git's tracked and untracked-but-not-ignored files; outside git a
// walk of at most eight levels that skips hidden entries and build or dependency
// folders), plus every folder holding a listed file ("src/"), shallow first and then in
// byte order, at most `cap` entries. Never fails: at worst the list is empty.
std::vector<ProjectFileEntry> list_project_files(const std::filesystem::path& root, std::uint64_t cap);

}  // namespace orvo::composer_complete
