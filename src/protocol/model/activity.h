#pragma once
// The transcript of a task between its messages: blocks of activity rows, one row per
// step of the agent's work (a command, a file read or change, a search, a plan update,
// another tool call, or reasoning text).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/uuid.h"

namespace orvo {

enum class ActivityKind : std::uint8_t {
  reasoning,
  command,
  file_change,
  file_read,
  file_search,
  file_list,
  search,
  plan,
  tool,
};

namespace activity_kind {
// The kind of a tool call by its name, whichever agent named it ("Bash", "functions.shell",
// "mcp__github__read_file", "TodoWrite"): a normalised word looked up exactly; `tool`
// for everything else.
ActivityKind from_tool_name(std::string_view name);
}  // namespace activity_kind

enum class FileChangeStatus : std::uint8_t { added, modified, deleted };

struct ActivityFileChange {
  std::string path;
  std::optional<std::uint64_t> additions;
  std::optional<std::uint64_t> deletions;
  std::optional<FileChangeStatus> status;
  std::optional<std::string> diff;
  friend bool operator==(const ActivityFileChange&, const ActivityFileChange&) = default;
};

struct ReasoningBlock {
  std::string content;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
  friend bool operator==(const ReasoningBlock&, const ReasoningBlock&) = default;
};

// One step of the agent's work in the form every driver produces.
struct ActivityItem {
  Uuid id;
  std::optional<std::string> source_id;  // the agent's own id of the tool call
  ActivityKind kind = ActivityKind::tool;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> arguments;  // the call's arguments as JSON text
  std::optional<std::string> output;
  std::vector<std::string> image_urls;
  bool failed = false;
  bool complete = false;
  std::vector<ActivityFileChange> file_changes;
  std::optional<std::string> display_target;
  std::optional<std::string> display_description;
  std::optional<ReasoningBlock> reasoning;

  // A finished-or-not row of kind reasoning showing `block`, with a fresh id.
  static ActivityItem from_reasoning(ReasoningBlock block, bool complete);

  // A new row with a fresh id, not failed, the display target taken from the title
  // where it names a path, and nothing else derived. (`new` is a keyword, hence `new_`.)
  static ActivityItem new_(std::optional<std::string> source_id, ActivityKind kind, std::string title,
                           std::optional<std::string> detail, bool complete);
  // Builders, chained in this order by every driver: replace the field, then derive.
  // `with_arguments` runs refresh_activity_metadata; `with_activity_source` runs
  // refresh_argument_fields when `source` is given; `with_output` runs
  // refresh_output_fields; `with_image_urls` derives nothing.
  ActivityItem with_arguments(std::optional<std::string> arguments) &&;
  ActivityItem with_activity_source(const json::Value* source) &&;
  ActivityItem with_output(std::optional<std::string> output) &&;
  ActivityItem with_image_urls(std::vector<std::string> urls) &&;
  // Recompute the derived fields (display target and description, file changes, the
  // command text of a command row, the normalised output); idempotent.
  void refresh_activity_metadata();
  // Display fields (file changes for an edit) from parsed arguments or a tool description.
  void refresh_argument_fields(const json::Value& value);
  // The readable text of a command or file-change row's output; other rows keep theirs.
  void refresh_output_fields();
  // The row as a JSON object (the richActivity event payload).
  json::Value to_value() const;
  friend bool operator==(const ActivityItem&, const ActivityItem&) = default;
};

// The stored content of a transcript block. `reasoning` is the older form, one reasoning
// text per block: still read, converted on reading, never written.
struct StoredTranscriptBlockContent {
  std::variant<ReasoningBlock, std::vector<ActivityItem>> value;
  friend bool operator==(const StoredTranscriptBlockContent&, const StoredTranscriptBlockContent&) = default;
};

// The stored form of a transcript block.
struct TranscriptBlockRepr {
  std::uint64_t after_message = 0;
  std::optional<Uuid> turn_id;
  StoredTranscriptBlockContent content;
  friend bool operator==(const TranscriptBlockRepr&, const TranscriptBlockRepr&) = default;
};

// A transcript block in memory: always a list of rows.
struct TranscriptBlock {
  std::vector<ActivityItem> activities;
  std::uint64_t after_message = 0;  // the number of messages before the block
  std::optional<Uuid> turn_id;

  // Takes the stored form over; an older reasoning block becomes one complete
  // reasoning row (with a new id each time it is converted).
  static TranscriptBlock from_repr(TranscriptBlockRepr repr);
  // The stored form, always with the `activities` content.
  TranscriptBlockRepr to_repr() const;
  friend bool operator==(const TranscriptBlock&, const TranscriptBlock&) = default;
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Enum<ActivityKind> {
  static constexpr std::string_view name = "ActivityKind";
  static constexpr std::array<std::string_view, 9> names = {
      "reasoning", "command", "fileChange", "fileRead", "fileSearch", "fileList", "search", "plan", "tool"};
};

template <>
struct Enum<FileChangeStatus> {
  static constexpr std::string_view name = "FileChangeStatus";
  static constexpr std::array<std::string_view, 3> names = {"added", "modified", "deleted"};
};

template <>
struct Record<ActivityFileChange> {
  static constexpr std::string_view name = "ActivityFileChange";
  static constexpr auto fields = std::tuple{required("path", &ActivityFileChange::path),
                                            optional("additions", &ActivityFileChange::additions).skip_none(),
                                            optional("deletions", &ActivityFileChange::deletions).skip_none(),
                                            optional("status", &ActivityFileChange::status).skip_none(),
                                            optional("diff", &ActivityFileChange::diff).skip_none()};
};

template <>
struct Record<ReasoningBlock> {
  static constexpr std::string_view name = "ReasoningBlock";
  static constexpr auto fields = std::tuple{required("content", &ReasoningBlock::content),
                                            required("started_at_ms", &ReasoningBlock::started_at_ms),
                                            required("finished_at_ms", &ReasoningBlock::finished_at_ms)};
};

template <>
struct Record<ActivityItem> {
  static constexpr std::string_view name = "ActivityItem";
  static constexpr auto fields = std::tuple{
      required("id", &ActivityItem::id), optional("source_id", &ActivityItem::source_id),
      required("kind", &ActivityItem::kind), required("title", &ActivityItem::title),
      // The array form must give the detail, null or not.
      optional("detail", &ActivityItem::detail).no_array_default(),
      optional("arguments", &ActivityItem::arguments).skip_none(),
      optional("output", &ActivityItem::output).skip_none(),
      with_default("image_urls", &ActivityItem::image_urls).skip_empty(), with_default("failed", &ActivityItem::failed),
      required("complete", &ActivityItem::complete),
      with_default("file_changes", &ActivityItem::file_changes).skip_empty(),
      optional("display_target", &ActivityItem::display_target).skip_none(),
      optional("display_description", &ActivityItem::display_description).skip_none(),
      optional("reasoning", &ActivityItem::reasoning).skip_none()};
};

template <>
struct Union<StoredTranscriptBlockContent> {
  static constexpr std::string_view name = "StoredTranscriptBlockContent";
  static constexpr UnionStyle style = UnionStyle::adjacent;
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "data";
  static constexpr std::array<std::string_view, 2> tags = {"reasoning", "activities"};
  static constexpr bool numeric_tags = true;
  static auto& get(StoredTranscriptBlockContent& c) { return c.value; }
  static const auto& get(const StoredTranscriptBlockContent& c) { return c.value; }
};

template <>
struct Record<TranscriptBlockRepr> {
  static constexpr std::string_view name = "TranscriptBlockRepr";
  static constexpr auto fields = std::tuple{required("after_message", &TranscriptBlockRepr::after_message),
                                            // The array form must give all three values.
                                            optional("turn_id", &TranscriptBlockRepr::turn_id).no_array_default(),
                                            required("content", &TranscriptBlockRepr::content)};
};

// A block reads through its stored form and is written in the current one.
template <>
struct Codec<TranscriptBlock> {
  static Status read(const Value& v, TranscriptBlock& out, Ctx& cx) {
    TranscriptBlockRepr repr;
    if (auto st = Codec<TranscriptBlockRepr>::read(v, repr, cx); !st) return st;
    out = TranscriptBlock::from_repr(std::move(repr));
    return {};
  }
  static void write(std::string& out, const TranscriptBlock& b) { Codec<TranscriptBlockRepr>::write(out, b.to_repr()); }
  static Value to_value(const TranscriptBlock& b) { return Codec<TranscriptBlockRepr>::to_value(b.to_repr()); }
};

}  // namespace orvo::json
