#pragma once
// Positions in a task's event stream, and how much of the model's context a task uses.

#include <cstdint>
#include <optional>

#include "base/json_record.h"
#include "base/uuid.h"

namespace orvo {

struct ContextUsage {
  std::uint64_t tokens = 0;
  std::optional<std::uint64_t> window;
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

// The stored position of one task in a runtime event stream.
struct RuntimeEventCursor {
  Uuid runtime_id;
  Uuid epoch;
  std::uint64_t sequence = 0;
  friend bool operator==(const RuntimeEventCursor&, const RuntimeEventCursor&) = default;
};

// What a reconnecting client names per stream: the last event it holds.
struct ReplayCursor {
  Uuid session_id;
  Uuid runtime_id;
  Uuid epoch;
  std::uint64_t sequence = 0;
  friend bool operator==(const ReplayCursor&, const ReplayCursor&) = default;
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Record<ContextUsage> {
  static constexpr std::string_view name = "ContextUsage";
  static constexpr auto fields = std::tuple{required("tokens", &ContextUsage::tokens),
                                            optional("window", &ContextUsage::window).skip_none()};
};

template <>
struct Record<RuntimeEventCursor> {
  static constexpr std::string_view name = "RuntimeEventCursor";
  static constexpr auto fields = std::tuple{required("runtime_id", &RuntimeEventCursor::runtime_id),
                                            required("epoch", &RuntimeEventCursor::epoch),
                                            required("sequence", &RuntimeEventCursor::sequence)};
};

template <>
struct Record<ReplayCursor> {
  static constexpr std::string_view name = "ReplayCursor";
  static constexpr auto fields = std::tuple{
      required("sessionId", &ReplayCursor::session_id), required("runtimeId", &ReplayCursor::runtime_id),
      required("epoch", &ReplayCursor::epoch), required("sequence", &ReplayCursor::sequence)};
};

}  // namespace orvo::json
