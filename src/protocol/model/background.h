/*
 * Declares the identity and state of one unit of background work, and how each is named in JSON. A
 * BackgroundWorkKey pairs the kind with the agent's own id and compares by both fields. A
 * BackgroundWorkItem carries that key together with status, timing, output and stop-control data.
 * The json::Enum tables map each enum value to a string by position. The json::Record tuples give
 * each member its camelCase JSON key and say whether it must be present when reading.
 */
#pragma once
// Work an agent runs beyond the tool call that began it: background processes,
// monitors and subagents, as the drivers report them to the app.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "protocol/helpers.h"

namespace orvo {

enum class BackgroundWorkKind : std::uint8_t { process, monitor, subagent };

// The order here must match the names table for BackgroundWorkStatus below.
enum class BackgroundWorkStatus : std::uint8_t {
  starting,
  running,
  monitoring,
  stopping,
  completed,
  failed,
  stopped,
  lost,
};

// The same provider_id under two different kinds makes two distinct keys, because equality
// compares both fields.
struct BackgroundWorkKey {
  BackgroundWorkKind kind = BackgroundWorkKind::process;
  std::string provider_id;  // the agent's own id of the work

  // Reads a key the app sent back (kept as a JSON value until dispatch).
  static json::ParseResult<BackgroundWorkKey> deserialize(const json::Value& value);
  json::Value to_value() const;
  friend bool operator==(const BackgroundWorkKey&, const BackgroundWorkKey&) = default;
};

struct BackgroundWorkItem {
  BackgroundWorkKey key;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::string> output;
  bool output_truncated = false;  // earlier output was dropped
  // Times are in milliseconds, the same unit create takes as now_ms.
  std::uint64_t started_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::int32_t> exit_code;
  bool background = false;
  bool can_stop = false;
  std::optional<std::string> control_id;  // what the app sends back to stop the work
  std::optional<std::string> origin_activity_id;
  std::optional<std::string> role;
  std::optional<std::string> model;
  std::optional<std::string> parent_id;
  // This default is only seen by items built without create, which sets the status it is given.
  BackgroundWorkStatus status = BackgroundWorkStatus::running;

  // A process item started and updated now, with nothing else known yet.
  static BackgroundWorkItem create(std::string provider_id, std::string title, BackgroundWorkStatus status,
                                   std::uint64_t now_ms = unix_time_millis());
  json::Value to_value() const;
  friend bool operator==(const BackgroundWorkItem&, const BackgroundWorkItem&) = default;
};

}  // namespace orvo

namespace orvo::json {

// Names are matched by position: process is index 0, monitor 1, subagent 2.
template <>
struct Enum<BackgroundWorkKind> {
  static constexpr std::string_view name = "BackgroundWorkKind";
  static constexpr std::array<std::string_view, 3> names = {"process", "monitor", "subagent"};
};

template <>
struct Enum<BackgroundWorkStatus> {
  static constexpr std::string_view name = "BackgroundWorkStatus";
  // Adding a status means adding its name here in declaration order and raising the array size.
  static constexpr std::array<std::string_view, 8> names = {"starting",  "running", "monitoring", "stopping",
                                                            "completed", "failed",  "stopped",    "lost"};
};

template <>
struct Record<BackgroundWorkKey> {
  static constexpr std::string_view name = "BackgroundWorkKey";
  // Both fields are required, so a key missing kind or providerId fails to parse.
  static constexpr auto fields = std::tuple{required("kind", &BackgroundWorkKey::kind),
                                            required("providerId", &BackgroundWorkKey::provider_id)};
};

template <>
struct Record<BackgroundWorkItem> {
  static constexpr std::string_view name = "BackgroundWorkItem";
  // The required flags outputTruncated, background and canStop, and the two timestamps, must be
  // present when reading. The optional fields may be absent.
  static constexpr auto fields = std::tuple{required("key", &BackgroundWorkItem::key),
                                            required("title", &BackgroundWorkItem::title),
                                            optional("detail", &BackgroundWorkItem::detail),
                                            optional("command", &BackgroundWorkItem::command),
                                            optional("cwd", &BackgroundWorkItem::cwd),
                                            optional("output", &BackgroundWorkItem::output),
                                            required("outputTruncated", &BackgroundWorkItem::output_truncated),
                                            required("startedAtMs", &BackgroundWorkItem::started_at_ms),
                                            required("updatedAtMs", &BackgroundWorkItem::updated_at_ms),
                                            optional("durationMs", &BackgroundWorkItem::duration_ms),
                                            optional("exitCode", &BackgroundWorkItem::exit_code),
                                            required("background", &BackgroundWorkItem::background),
                                            required("canStop", &BackgroundWorkItem::can_stop),
                                            optional("controlId", &BackgroundWorkItem::control_id),
                                            optional("originActivityId", &BackgroundWorkItem::origin_activity_id),
                                            optional("role", &BackgroundWorkItem::role),
                                            optional("model", &BackgroundWorkItem::model),
                                            optional("parentId", &BackgroundWorkItem::parent_id),
                                            required("status", &BackgroundWorkItem::status)};
};

}  // namespace orvo::json
