#pragma once
// Paths compared by their components: repeated separators, "." components after the
// first and a trailing separator make no difference, and a component matches only a
// whole component. Comparing a/b/ with a//./b gives equal; a/bc does not start with a/b.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::paths {

// Refuses a path or reference that holds a NUL byte ("path contains a NUL byte"): the
// system would read it only up to the NUL and so act on another file.
Result<void> refuse_nul(std::string_view text);

// "/" for the root, "." only as the first component of a relative path, ".." and plain
// names as they are.
std::vector<std::string> components(const std::filesystem::path& p);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool starts_with(const std::filesystem::path& p, const std::filesystem::path& prefix);
// The components of `p` after those of `prefix`; none when `p` does not start with it.
std::optional<std::vector<std::string>> strip_prefix(const std::filesystem::path& p,
                                                     const std::filesystem::path& prefix);
// Neither the root, "." nor "..".
bool is_plain_name(const std::string& component);

}  // namespace orvo::paths
