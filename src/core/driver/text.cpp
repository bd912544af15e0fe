/*
 * Shapes text for display and reads values out of agents' JSON. Every length cut goes through
 * truncate_chars, which counts UTF-8 characters and marks a cut with "…". StderrErrorDetail holds
 * only the first standard-error line that mentions "error" and a few lines after it.
 * stderr_error_detail runs the same class over a finished list, so streamed and batch reading give
 * the same text. The JSON helpers give null or nothing for members that are missing, null or of
 * the wrong type.
 */
#include "core/driver/text.h"

#include "base/utf8.h"
#include "protocol/i18n.h"

namespace orvo::driver {

// An unchanged size means the text fit within `limit` characters. With limit 3, "abcdef" gives
// "abc…" and "abc" comes back whole, so a cut result is one character longer than `limit`.
std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::string_view head = utf8::truncate_chars(text, limit);
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += "…";
  return out;
}

std::string agent_error_text(std::string_view text) {
  constexpr std::size_t kErrorChars = 400;
  return truncate_chars(text, kErrorChars);
}

namespace {

constexpr std::size_t kErrorLineChars = 400;  // a line that starts with "error:" stands alone
constexpr std::size_t kDetailChars = 800;
constexpr std::size_t kLinesAfter = 5;

}  // namespace

void StderrErrorDetail::add(std::string_view line) {
  if (done_) return;
  // Nothing is held until a line contains "error" in any ASCII case; lines before it are dropped
  // as they arrive.
  if (lines_.empty() && utf8::ascii_lower(line).find("error") == std::string::npos) return;
  // One character past the detail's length is enough to cut it the same way, "…" included.
  lines_.emplace_back(utf8::truncate_chars(utf8::trim(line), kDetailChars + 1));
  // A first line starting with "error:" completes the detail alone; otherwise the detail closes at
  // six held lines, the error line and five more, with blank lines counted among the five.
  if (lines_.size() == 1) {
    std::string lowered = utf8::ascii_lower(lines_.front());
    done_ = lowered.size() > 5 && lowered.starts_with("error:");
  } else {
    done_ = lines_.size() > kLinesAfter;
  }
}

std::optional<std::string> StderrErrorDetail::text() const {
  if (lines_.empty()) return std::nullopt;
  const std::string& line = lines_.front();
  std::string lowered = utf8::ascii_lower(line);
  if (lowered.size() > 5 && lowered.starts_with("error:")) return truncate_chars(line, kErrorLineChars);

  std::string text(line);
  for (std::size_t i = 1; i < lines_.size(); ++i) {
    // Joining stops once 800 characters are reached and skips the blank lines that add kept; the
    // final cut adds "…" when the joined text is past 800.
    if (utf8::char_count(text) >= kDetailChars) break;
    if (lines_[i].empty()) continue;
    text += '\n';
    text += lines_[i];
  }
  return truncate_chars(text, kDetailChars);
}

std::size_t StderrErrorDetail::held_bytes() const {
  std::size_t bytes = 0;
  for (const auto& l : lines_) bytes += l.size();
  return bytes;
}

std::optional<std::string> stderr_error_detail(const std::vector<std::string>& lines) {
  StderrErrorDetail detail;
  for (const auto& line : lines) detail.add(line);
  return detail.text();
}

std::optional<std::string> first_nonblank_line(std::string_view text) {
  for (;;) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = utf8::trim(line);
    if (!trimmed.empty()) return std::string(trimmed);
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

const std::string* pointer_text(const json::Value& root, std::string_view pointer) {
  const json::Value* found = json::pointer(root, pointer);
  return found ? found->if_string() : nullptr;
}

std::string transport_write_failed(std::string_view provider, std::string_view error) {
  return i18n::translate_filled("errors.provider_transport_write", {"provider", "error"}, {provider, error});
}

namespace claude {

std::optional<std::string> first_line_preview(std::string_view text) {
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = utf8::trim(line);
    if (!trimmed.empty()) return truncate_chars(trimmed, 160);
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::uint64_t> usage_from_message(const json::Value& usage) {
  const json::Value* u = &usage;
  if (!u->is_object()) return std::nullopt;
  // A non-empty "iterations" array makes its last element the object that is read, and that
  // element must itself be an object.
  if (const json::Value* it = u->find("iterations"); it && it->is_array() && !it->as_array().empty()) {
    u = &it->as_array().back();
    if (!u->is_object()) return std::nullopt;
  }
  std::uint64_t sum = 0;
  // Missing keys count as 0, so 10 input, 200 cache read and 5 output tokens give 215.
  for (const char* key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "output_tokens"}) {
    sum += u->find_u64(key).value_or(0);
  }
  if (sum == 0) return std::nullopt;
  return sum;
}

}  // namespace claude
// The text of `key` when it is a string that is not blank, trimmed.
std::optional<std::string> trimmed_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = utf8::trim(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

const json::Value* present(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // A member holding JSON null counts the same as a missing one.
  return v && !v->is_null() ? v : nullptr;
}

bool type_is(const json::Value& value, std::initializer_list<std::string_view> types) {
  const std::string* t = value.find_text("type");
  if (!t) return false;
  for (auto name : types)
    if (*t == name) return true;
  return false;
}

}  // namespace orvo::driver
