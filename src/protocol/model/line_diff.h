#pragma once
// Line comparison for the diffs shown under file-change rows: a shortest edit script
// (longest common subsequence of whole lines) found in linear space, grouped into hunks
// with three lines of context.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// A diff text (bounded to 1000 body lines) and the line counts of the whole comparison.
struct DiffSummary {
  std::optional<std::string> diff;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  friend bool operator==(const DiffSummary&, const DiffSummary&) = default;
};

// Body lines a produced diff text holds at most; counts always cover the whole input.
inline constexpr std::size_t kDiffLineLimit = 1000;

// The lines of a text: split after each "\n", each line without its "\n" and one "\r"
// before it; a last piece without "\n" is a line when not empty ("" has no lines).
std::vector<std::string_view> split_lines(std::string_view text);

// Which lines a shortest edit script turning `a` into `b` deletes from `a` and inserts
// from `b` (1 = changed). Myers' algorithm with the linear-space refinement: O((N+M)·D)
// time, O(N+M) memory, where D is the number of deleted and inserted lines.
struct LineEdits {
  std::vector<char> deleted;   // one per line of `a`
  std::vector<char> inserted;  // one per line of `b`
};
LineEdits compare_lines(std::span<const std::string_view> a, std::span<const std::string_view> b);

// Hunks with 3 lines of context, each opened by a bare "@@" line, lines prefixed " ",
// "-" or "+" (a replacement's deletions first); no diff for equal texts.
DiffSummary line_diff(std::string_view old_text, std::string_view new_text);

}  // namespace orvo
