/*
 * Splits a path's native string on '/' into components and compares those vectors, so separators
 * and "." spellings never change a result. ".." is kept as a plain name, so a/../b and b differ.
 * same_path needs equal vectors, strip_prefix matches whole components from the front, and
 * starts_with reuses strip_prefix. refuse_nul is a separate check on the raw text.
 */
#include "protocol/path_components.h"

#include <algorithm>

namespace orvo::paths {

Result<void> refuse_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail("path contains a NUL byte", ErrorKind::invalid_input);
  return {};
}

std::vector<std::string> components(const std::filesystem::path& p) {
  const std::string& s = p.native();
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t end = s.find('/', i);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(i, end - i);
    // "." is kept only as the very first component of a relative path: "./a/./b" gives ".", "a",
    // "b", and "/./a" gives "/", "a".
    if (!part.empty() && !(part == "." && !(first && out.empty()))) out.push_back(std::move(part));
    first = false;
    i = end;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::optional<std::vector<std::string>> strip_prefix(const std::filesystem::path& p,
                                                     const std::filesystem::path& prefix) {
  auto whole = components(p);
  auto head = components(prefix);
  if (head.size() > whole.size() || !std::equal(head.begin(), head.end(), whole.begin())) return std::nullopt;
  return std::vector<std::string>(whole.begin() + static_cast<std::ptrdiff_t>(head.size()), whole.end());
}

bool starts_with(const std::filesystem::path& p, const std::filesystem::path& prefix) {
  return strip_prefix(p, prefix).has_value();
}

bool is_plain_name(const std::string& component) {
  return !component.empty() && component != "/" && component != "." && component != "..";
}

}  // namespace orvo::paths
