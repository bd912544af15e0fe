// The readable text of what a tool returned: envelopes recognised, their text parts
// pulled out in a fixed order, images dropped, anything else kept as trimmed text.

#include <array>
#include <string>

#include "base/utf8.h"
#include "protocol/model/activity_derive.h"

namespace orvo {
namespace {

// Envelopes nested as JSON text inside strings are unpacked this many levels deep.
constexpr std::size_t kOutputDepthLimit = 7;

// Any one of these keys alone makes an object count as tool output.
constexpr std::array<std::string_view, 6> kEnvelopeKeys = {"aggregatedOutput", "structuredContent", "stdout",
                                                           "stderr",           "toolCallId",        "tool_call_id"};
// These count only beside an error flag: {"content":"x","isError":false} is tool output, but
// {"content":"x"} alone is not.
constexpr std::array<std::string_view, 3> kPayloadKeys = {"content", "result", "output"};
constexpr std::array<std::string_view, 2> kErrorFlags = {"isError", "is_error"};
// Compared after normalize_type_tag, so "tool_result" or "Tool-Output" match too.
constexpr std::array<std::string_view, 6> kOutputTypeTags = {"text",       "result",        "toolresult",
                                                             "tooloutput", "commandresult", "commandoutput"};
// Tried in this order; the first part that yields text wins.
constexpr std::array<std::string_view, 5> kPartKeys = {"content", "result", "output", "message", "text"};

template <std::size_t N>
bool has_any(const json::Value& object, const std::array<std::string_view, N>& keys) {
  for (std::string_view k : keys)
    if (object.find(k)) return true;
  return false;
}

std::optional<std::string> pretty_trimmed(const json::Value& v) {
  return utf8::trimmed_nonblank(json::to_pretty_string(v));
}

// Sources in priority order: a text-typed object, then non-null structuredContent pretty-printed,
// then non-blank aggregatedOutput, then trimmed stdout and stderr, then nested parts one level
// deeper. For example, {"stdout":"ok\n","stderr":" "} gives "ok".
std::optional<std::string> object_output_text(const json::Value& object, std::size_t depth) {
  // A "type":"text" object settles the result here: with no "text" string it gives none and tries
  // nothing else.
  if (const std::string* type = object.find_text("type"); type && *type == "text") {
    const std::string* text = object.find_text("text");
    return text ? utf8::trimmed_nonblank(*text) : std::nullopt;
  }
  // Non-null structuredContent always decides, ahead of aggregatedOutput and stdout.
  if (const json::Value* structured = object.find("structuredContent"); structured && !structured->is_null())
    return pretty_trimmed(*structured);
  if (const std::string* aggregated = object.find_text("aggregatedOutput")) {
    if (auto text = utf8::trimmed_nonblank(*aggregated)) return text;
  }
  const std::string* out = object.find_text("stdout");
  const std::string* err = object.find_text("stderr");
  auto out_text = out ? utf8::trimmed_nonblank(*out) : std::nullopt;
  auto err_text = err ? utf8::trimmed_nonblank(*err) : std::nullopt;
  if (out_text || err_text) {
    // With both present, stdout comes first, joined to stderr by one newline.
    if (out_text && err_text) return *out_text + "\n" + *err_text;
    return out_text ? out_text : err_text;
  }
  for (std::string_view key : kPartKeys) {
    const json::Value* part = object.find(key);
    if (!part || part->is_null()) continue;
    if (auto text = render_output_part(*part, depth + 1)) return text;
  }
  return std::nullopt;
}

}  // namespace

bool is_tool_output(const json::Value& value) {
  if (!value.is_object()) return false;
  if (has_any(value, kEnvelopeKeys)) return true;
  if (has_any(value, kPayloadKeys) && has_any(value, kErrorFlags)) return true;
  if (const std::string* type = value.find_text("type")) {
    const std::string tag = normalize_type_tag(*type);
    for (std::string_view t : kOutputTypeTags)
      if (tag == t) return true;
  }
  // A non-empty content array whose every item is an object with a "type" text also marks tool
  // output.
  if (const json::Value* content = value.find("content")) {
    const json::Array* items = content->if_array();
    if (items && !items->empty() && is_typed_content_array(*items)) return true;
  }
  return false;
}

std::optional<std::string> extract_output_text(const json::Value& value, std::size_t depth) {
  // Past seven levels nothing is returned, which bounds recursion through nested strings and
  // parts.
  if (depth >= kOutputDepthLimit) return std::nullopt;
  switch (value.kind()) {
    case json::Kind::null: return std::nullopt;
    case json::Kind::boolean:
    case json::Kind::u64:
    case json::Kind::i64:
    case json::Kind::f64:
    // Scalars become their JSON text, so true gives "true".
    case json::Kind::big_integer: return json::to_string(value);
    case json::Kind::string: {
      std::string_view trimmed = utf8::trim(value.as_string());
      if (trimmed.empty()) return std::nullopt;
      // A string holding a JSON envelope is unpacked: "{\"stdout\":\"hi\"}" gives "hi". JSON that
      // is no envelope, such as "42", stays as trimmed text.
      if (auto parsed = json::parse(trimmed); parsed && is_tool_output(*parsed))
        return extract_output_text(*parsed, depth + 1);
      return std::string(trimmed);
    }
    case json::Kind::array: {
      std::string joined;
      bool first = true;
      for (const json::Value& item : value.as_array()) {
        // Images and parts that yield no text are skipped, and the rest are joined by a blank
        // line, so skipped items add no separators.
        if (is_image_content(item)) continue;
        auto part = render_output_part(item, depth + 1);
        if (!part) continue;
        if (!first) joined += "\n\n";
        joined += *part;
        first = false;
      }
      return utf8::trimmed_nonblank(joined);
    }
    case json::Kind::object: return object_output_text(value, depth);
  }
  return std::nullopt;
}

std::optional<std::string> render_output_part(const json::Value& value, std::size_t depth) {
  // Envelopes, strings and arrays go through extraction, images are dropped, and any other value
  // is shown as pretty-printed JSON.
  if (is_tool_output(value) || value.is_string() || value.is_array()) return extract_output_text(value, depth);
  if (is_image_content(value)) return std::nullopt;
  return pretty_trimmed(value);
}

bool is_image_content(const json::Value& value) {
  if (!value.is_object()) return false;
  const std::string* type = value.find_text("type");
  if (!type) return false;
  // The first MIME key the object holds decides, even when its value is no text.
  const std::string* mime = nullptr;
  for (std::string_view key : {"mime", "mimeType", "mime_type"}) {
    if (const json::Value* m = value.find(key)) {
      mime = m->if_string();
      break;
    }
  }
  // Image types count whatever their MIME; a file counts only with a MIME text starting with
  // image/.
  if (*type == "image" || *type == "inputImage") return true;
  if (*type == "file") return mime && mime->size() >= 6 && mime->starts_with("image/");
  return false;
}

// ASCII letters are lowercased, digits are kept and every other byte is dropped, so "Tool_Result"
// gives "toolresult".
std::string normalize_type_tag(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  for (char c : tag) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// True for an empty span; is_tool_output checks for emptiness itself.
bool is_typed_content_array(std::span<const json::Value> items) {
  for (const json::Value& item : items)
    if (!item.is_object() || !item.find_text("type")) return false;
  return true;
}

// Only command and file-change items are normalised. Blank output becomes none, text that is not a
// JSON envelope becomes its trimmed self, and an envelope becomes its extracted text, which may be
// none.
void ActivityItem::refresh_output_fields() {
  if (kind != ActivityKind::command && kind != ActivityKind::file_change) return;
  if (!output) return;
  std::string_view trimmed = utf8::trim(*output);
  if (trimmed.empty()) {
    output.reset();
    return;
  }
  auto parsed = json::parse(trimmed);
  if (!parsed || !is_tool_output(*parsed)) {
    output = std::string(trimmed);
    return;
  }
  output = extract_output_text(*parsed, 0);
}

// Called on an rvalue: the output is set and normalised before the item is moved out.
ActivityItem ActivityItem::with_output(std::optional<std::string> text) && {
  output = std::move(text);
  refresh_output_fields();
  return std::move(*this);
}

}  // namespace orvo
