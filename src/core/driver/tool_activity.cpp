/*
 * Builds one activity row per tool call from its JSON input and output. The input is
 * pretty-printed into the arguments text, and output_text turns the output into readable text;
 * both pass through truncate_output's character cap. collect_image_urls uses is_image_block to
 * gather images from the output and then from `extra`, and the URLs are deduplicated in first-seen
 * order. For a failed call, the row's detail is the first non-blank line of the capped output.
 */
#include "core/driver/tool_activity.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/driver/text.h"
#include "protocol/i18n.h"

namespace orvo::driver::activity {
namespace {

constexpr std::size_t kOutputCap = 16000;
constexpr std::string_view kMediaTypeKeys[] = {"mime", "mimeType", "mime_type"};

std::string data_url(std::string_view media_type, std::string_view data) {
  std::string url = "data:";
  url += media_type;
  url += ";base64,";
  url += data;
  return url;
}

// Falls back to "image/png" when /source/media_type is missing or is not text.
std::string source_media_type(const json::Value& object) {
  const json::Value* t = json::pointer(object, "/source/media_type");
  return t && t->is_string() ? t->as_string() : "image/png";
}

// The text shown for a tool's output, before the cap.
std::string output_text(const json::Value& output) {
  // Order of choice: a string as it is; for an object, "structuredContent" pretty-printed, else
  // the text of "content" by recursion, else the whole object; an array item by item; anything
  // else pretty-printed.
  if (const std::string* s = output.if_string()) return *s;
  if (output.is_object()) {
    if (const json::Value* sc = output.find("structuredContent"); sc && !sc->is_null())
      return json::to_pretty_string(*sc);
    if (const json::Value* content = output.find("content"); content && !content->is_null())
      return output_text(*content);
    return json::to_pretty_string(output);
  }
  // Parts are separated by a blank line, so ["a", {"type":"text","text":"b"}] gives "a\n\nb";
  // image blocks are left out here and reach the row through collect_image_urls.
  if (const json::Array* items = output.if_array()) {
    std::string joined;
    bool any = false;
    auto add = [&](std::string_view part) {
      if (any) joined += "\n\n";
      joined += part;
      any = true;
    };
    for (const json::Value& item : *items) {
      if (is_image_block(item)) continue;
      if (const std::string* s = item.if_string()) {
        add(*s);
        continue;
      }
      if (item.is_object()) {
        const std::string* type = item.find_text("type");
        const std::string* text = item.find_text("text");
        if (type && *type == "text" && text) {
          add(*text);
          continue;
        }
      }
      // Any other item is pretty-printed and capped on its own; one that prints blank adds
      // nothing.
      if (auto printed = truncate_output(json::to_pretty_string(item))) add(*printed);
    }
    return joined;
  }
  return json::to_pretty_string(output);
}

}  // namespace

std::optional<std::string> input_title(const json::Value* input) {
  if (!input) return std::nullopt;
  // A "title" key on the object decides alone, giving nothing when it is not text; the nested
  // pointers are tried only when that key is absent.
  const json::Value* title = input->is_object() ? input->find("title") : nullptr;
  if (!title) {
    for (const char* ptr : {"/arguments/title", "/input/title", "/tool_input/title"})
      if ((title = json::pointer(*input, ptr))) break;
  }
  if (!title || !title->is_string()) return std::nullopt;
  std::string_view trimmed = utf8::trim(title->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> truncate_output(std::string_view text) {
  std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view head = utf8::truncate_chars(trimmed, kOutputCap);
  if (head.size() == trimmed.size()) return std::string(trimmed);
  std::string out(head);
  // The translated marker stands in for "…" and follows the 16000th character directly.
  out += i18n::translate("activity.output_truncated");
  return out;
}

bool is_image_block(const json::Value& value) {
  if (!value.is_object()) return false;
  const std::string* type = value.find_text("type");
  if (!type) return false;
  const json::Value* media = value.find_first({kMediaTypeKeys[0], kMediaTypeKeys[1], kMediaTypeKeys[2]});
  if (!media) media = json::pointer(value, "/source/media_type");
  const std::string* media_type = media ? media->if_string() : nullptr;
  // "image" and "inputImage" count whatever their media type; "file" counts only with a media type
  // under "image/", taken from the first mime key present, else from /source/media_type.
  if (*type == "image" || *type == "inputImage") return true;
  if (*type == "file") return media_type && media_type->size() >= 6 && media_type->starts_with("image/");
  return false;
}

void collect_image_urls(const json::Value& value, std::vector<std::string>& urls) {
  if (const json::Array* items = value.if_array()) {
    for (const auto& item : *items) collect_image_urls(item, urls);
    return;
  }
  if (!value.is_object()) return;
  // An image block yields at most one URL: a text "imageUrl", "image_url" or "url"; else its
  // "data" as a data URL, typed "image/png" when a mime key holds a non-text; else the data of a
  // "source" object.
  if (is_image_block(value)) {
    const json::Value* url = value.find_first({"imageUrl", "image_url", "url"});
    if (url && url->is_string()) {
      urls.push_back(url->as_string());
    } else if (const std::string* data = value.find_text("data")) {
      std::string media_type;
      if (const json::Value* m = value.find_first({kMediaTypeKeys[0], kMediaTypeKeys[1], kMediaTypeKeys[2]}))
        media_type = m->is_string() ? m->as_string() : "image/png";
      else media_type = source_media_type(value);
      urls.push_back(data_url(media_type, *data));
    } else if (const json::Value* source = value.find("source"); source && source->is_object()) {
      if (const std::string* sdata = source->find_text("data"))
        urls.push_back(data_url(source_media_type(value), *sdata));
    }
  }
  // Nested containers are searched even inside an image block, after its own URL, which gives the
  // depth-first order.
  for (const char* key : {"content", "attachments", "files", "result"})
    if (const json::Value* nested = value.find(key)) collect_image_urls(*nested, urls);
}

ActivityItem tool_activity(std::optional<std::string> source_id, ActivityKind kind, std::string title,
                           const json::Value* input, const json::Value* output, const json::Value* extra, bool failed,
                           bool complete) {
  std::optional<std::string> arguments;
  // A JSON null input counts as no input.
  if (input && !input->is_null()) arguments = truncate_output(json::to_pretty_string(*input));
  std::optional<std::string> output_text_capped;
  if (output && !output->is_null()) output_text_capped = truncate_output(output_text(*output));

  std::vector<std::string> found;
  if (output) collect_image_urls(*output, found);
  if (extra) collect_image_urls(*extra, found);
  std::vector<std::string> image_urls;
  // Keeps the first copy of each URL, in the order found.
  for (auto& url : found)
    if (std::find(image_urls.begin(), image_urls.end(), url) == image_urls.end()) image_urls.push_back(std::move(url));

  std::optional<std::string> detail;
  // Only failed calls get a detail, and it comes from the capped output, so a failed call with
  // blank or absent output has none.
  if (failed && output_text_capped) detail = first_nonblank_line(*output_text_capped);

  // The same chain of builders every driver uses, so display target, description, file
  // changes and the readable output are derived here as for any other row.
  ActivityItem item = ActivityItem::new_(std::move(source_id), kind, std::move(title), std::move(detail), complete)
                          .with_arguments(std::move(arguments))
                          .with_activity_source(input)
                          .with_output(std::move(output_text_capped))
                          .with_image_urls(std::move(image_urls));
  // The builder chain takes no failure flag, so the flag is set on the finished row.
  item.failed = failed;
  return item;
}

}  // namespace orvo::driver::activity
