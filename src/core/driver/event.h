#pragma once
// What a driver reports: the DriverEvent kinds, and the channel they travel through to
// the task's event-forwarding thread. Any number of driver threads send through copies
// of one DriverEventSender.
//
// The channel is bounded by the bytes its events hold: while the events not yet
// forwarded hold the bound or more, a send waits. So an agent that writes faster than
// its events reach the apps is held back where its output is read (the reader stops
// reading the agent's pipe), instead of its output piling up in the daemon. The
// forwarding thread never waits on a driver, so a waiting send always goes on.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/json_record.h"
#include "core/computer_use/computer_use.h"
#include "core/driver/question.h"
#include "protocol/model/activity.h"
#include "protocol/model/background.h"
#include "protocol/model/provider.h"
#include "protocol/usage_payload.h"

namespace orvo::driver {

struct AvailableCommand {
  std::string name;
  std::string description;  // left out of the JSON form when empty
  friend bool operator==(const AvailableCommand&, const AvailableCommand&) = default;
};

struct PermissionOption {
  std::string id;
  std::string label;
  bool allow = false;  // whether choosing it grants the request
  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};

// The window Computer Use works on.
using ComputerTarget = computer_use::ComputerTarget;

enum class ComputerUsePhase : std::uint8_t { awaiting_approval, running, failed };

// Background work reports. An upsert carries the whole item and a stop request the
// key, each written inline beside "type".
namespace background {
struct OutputDelta {
  BackgroundWorkKey key;
  std::string delta;
  friend bool operator==(const OutputDelta&, const OutputDelta&) = default;
};
struct ReconcileProcesses {
  std::vector<BackgroundWorkItem> items;  // every background process the agent has
  friend bool operator==(const ReconcileProcesses&, const ReconcileProcesses&) = default;
};
struct ReconcileLive {
  std::vector<BackgroundWorkItem> items;  // every live task
  friend bool operator==(const ReconcileLive&, const ReconcileLive&) = default;
};
struct StopFailed {
  BackgroundWorkKey key;
  std::string message;
  friend bool operator==(const StopFailed&, const StopFailed&) = default;
};
}  // namespace background

struct BackgroundWorkEvent {
  std::variant<BackgroundWorkItem, background::OutputDelta, background::ReconcileProcesses, background::ReconcileLive,
               BackgroundWorkKey, background::StopFailed>
      value;
  friend bool operator==(const BackgroundWorkEvent&, const BackgroundWorkEvent&) = default;
};

namespace event {
// Only the app uses this kind; the daemon never sends it.
struct RuntimeCursor {
  friend bool operator==(const RuntimeCursor&, const RuntimeCursor&) = default;
};
struct Connected {
  std::optional<ProviderResumeCursor> cursor;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct AgentPresetSelected {
  std::optional<std::string> preset;
  friend bool operator==(const AgentPresetSelected&, const AgentPresetSelected&) = default;
};
struct AutoTitleUpdated {
  std::optional<std::string> title;
  friend bool operator==(const AutoTitleUpdated&, const AutoTitleUpdated&) = default;
};
struct AvailableCommands {
  std::vector<AvailableCommand> commands;
  friend bool operator==(const AvailableCommands&, const AvailableCommands&) = default;
};
struct TurnStarted {
  friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ReasoningDelta {
  std::string text;
  friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
};
// A simple activity row.
struct Activity {
  std::optional<std::string> id;
  ActivityKind kind = ActivityKind::tool;
  std::string title;
  std::optional<std::string> detail;
  bool complete = false;
  friend bool operator==(const Activity&, const Activity&) = default;
};
struct RichActivity {
  ActivityItem item;
  friend bool operator==(const RichActivity&, const RichActivity&) = default;
};
struct BackgroundWork {
  BackgroundWorkEvent event;
  friend bool operator==(const BackgroundWork&, const BackgroundWork&) = default;
};
struct Permission {
  std::string request_id;
  std::string title;
  std::string detail;
  std::vector<PermissionOption> options;
  friend bool operator==(const Permission&, const Permission&) = default;
};
struct UserInputRequested {
  std::string request_id;
  std::vector<UserInputQuestion> questions;
  friend bool operator==(const UserInputRequested&, const UserInputRequested&) = default;
};
struct ComputerUseUpdated {
  std::optional<ComputerTarget> target;
  ComputerUsePhase phase = ComputerUsePhase::running;
  bool visible = false;
  std::optional<std::string> image_url;
  friend bool operator==(const ComputerUseUpdated&, const ComputerUseUpdated&) = default;
};
struct SteerAccepted {
  std::string message;
  friend bool operator==(const SteerAccepted&, const SteerAccepted&) = default;
};
struct SteerRejected {
  std::string message;
  std::string reason;
  friend bool operator==(const SteerRejected&, const SteerRejected&) = default;
};
struct UsageUpdated {
  std::optional<std::uint64_t> context_tokens;
  std::optional<std::uint64_t> context_window;
  friend bool operator==(const UsageUpdated&, const UsageUpdated&) = default;
};
struct PlanUsageUpdated {
  PlanUsage usage;
  friend bool operator==(const PlanUsageUpdated&, const PlanUsageUpdated&) = default;
};
struct TurnFinished {
  bool success = false;
  std::optional<std::string> summary;
  friend bool operator==(const TurnFinished&, const TurnFinished&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct ProcessExited {
  friend bool operator==(const ProcessExited&, const ProcessExited&) = default;
};
}  // namespace event

// A queued event is kept to one cache line: kinds larger than that (rare ones, each the
// report of a tool call or a status change) are stored on the heap, so that the frequent
// small ones (text deltas) do not each carry and copy the size of the largest.
inline constexpr std::size_t kInlineEventSize = 56;

// A heap-held copy of a large event kind with the value semantics of the kind itself.
template <class T>
class BoxedEvent {
 public:
  explicit BoxedEvent(T value) : value_(std::make_unique<T>(std::move(value))) {}
  BoxedEvent(const BoxedEvent& o) : value_(o.value_ ? std::make_unique<T>(*o.value_) : nullptr) {}
  BoxedEvent(BoxedEvent&&) noexcept = default;
  BoxedEvent& operator=(const BoxedEvent& o) { return *this = BoxedEvent(o); }
  BoxedEvent& operator=(BoxedEvent&&) noexcept = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  const T* get() const { return value_.get(); }  // null only once moved from
  friend bool operator==(const BoxedEvent& a, const BoxedEvent& b) {
    return a.value_ && b.value_ ? *a.value_ == *b.value_ : a.value_ == b.value_;
  }

 private:
  std::unique_ptr<T> value_;
};

template <class E>
inline constexpr bool kBoxedEvent = sizeof(E) > kInlineEventSize;
template <class E>
using StoredEvent = std::conditional_t<kBoxedEvent<E>, BoxedEvent<E>, E>;

struct DriverEvent {
  std::variant<
      StoredEvent<event::RuntimeCursor>, StoredEvent<event::Connected>, StoredEvent<event::AgentPresetSelected>,
      StoredEvent<event::AutoTitleUpdated>, StoredEvent<event::AvailableCommands>, StoredEvent<event::TurnStarted>,
      StoredEvent<event::TextDelta>, StoredEvent<event::ReasoningDelta>, StoredEvent<event::Activity>,
      StoredEvent<event::RichActivity>, StoredEvent<event::BackgroundWork>, StoredEvent<event::Permission>,
      StoredEvent<event::UserInputRequested>, StoredEvent<event::ComputerUseUpdated>, StoredEvent<event::SteerAccepted>,
      StoredEvent<event::SteerRejected>, StoredEvent<event::UsageUpdated>, StoredEvent<event::PlanUsageUpdated>,
      StoredEvent<event::TurnFinished>, StoredEvent<event::Error>, StoredEvent<event::ProcessExited>>
      value;

  template <class E>
  requires(!std::is_same_v<std::decay_t<E>, DriverEvent>) DriverEvent(E&& e) : value(stored(std::forward<E>(e))) {}
  DriverEvent() = default;

  // The event when it is of kind E.
  template <class E>
  const E* get_if() const {
    if constexpr (kBoxedEvent<E>) {
      const auto* boxed = std::get_if<BoxedEvent<E>>(&value);
      return boxed ? boxed->get() : nullptr;
    } else {
      return std::get_if<E>(&value);
    }
  }
  friend bool operator==(const DriverEvent&, const DriverEvent&) = default;

 private:
  template <class E>
  static decltype(auto) stored(E&& e) {
    if constexpr (kBoxedEvent<std::decay_t<E>>) {
      return BoxedEvent<std::decay_t<E>>(std::forward<E>(e));
    } else {
      return std::forward<E>(e);
    }
  }
};
static_assert(sizeof(DriverEvent) <= 64);

// About how many bytes a queued event holds: its own size and its texts.
std::size_t queued_bytes(const DriverEvent& event);

// The bound of a task's event channel: room for a few large text deltas.
inline constexpr std::size_t kEventQueueBytes = std::size_t{4} << 20;

class DriverEventSender {
 public:
  DriverEventSender() = default;
  explicit DriverEventSender(Sender<DriverEvent> events) : events_(std::move(events)) {}

  // Queues the event, first waiting while the channel is full. When the receiving side
  // is gone the event comes back; callers drop it.
  std::expected<void, DriverEvent> send(DriverEvent event) const;

 private:
  mutable Sender<DriverEvent> events_;
};

// A new channel with one sender and its only receiver, bounded at `queue_bytes`. The
// receiver sees every event sent before the last sender copy was dropped, in order, then
// the end.
std::pair<DriverEventSender, Receiver<DriverEvent>> event_channel(std::size_t queue_bytes = kEventQueueBytes);

// A Computer Use run's previews as computerUseUpdated events {target, running, visible,
// imageUrl} through `sender`.
computer_use::PreviewSink preview_events(DriverEventSender sender);

}  // namespace orvo::driver

namespace orvo::json {

template <>
struct Record<driver::AvailableCommand> {
  static constexpr std::string_view name = "AvailableCommand";
  static constexpr auto fields = std::tuple{
      required("name", &driver::AvailableCommand::name),
      with_default("description", &driver::AvailableCommand::description).skip_empty()};
};

template <>
struct Record<driver::PermissionOption> {
  using T = driver::PermissionOption;
  static constexpr std::string_view name = "PermissionOption";
  static constexpr auto fields = std::tuple{required("id", &T::id), required("label", &T::label),
                                            required("allow", &T::allow)};
};

template <>
struct Enum<driver::ComputerUsePhase> {
  static constexpr std::string_view name = "ComputerUsePhase";
  static constexpr std::array<std::string_view, 3> names = {"awaitingApproval", "running", "failed"};
};

template <>
struct Record<driver::background::OutputDelta> {
  using T = driver::background::OutputDelta;
  static constexpr std::string_view name = "variant BackgroundWorkEvent::OutputDelta";
  static constexpr auto fields = std::tuple{required("key", &T::key), required("delta", &T::delta)};
};
template <>
struct Record<driver::background::ReconcileProcesses> {
  static constexpr std::string_view name = "variant BackgroundWorkEvent::ReconcileProcesses";
  static constexpr auto fields = std::tuple{required("items", &driver::background::ReconcileProcesses::items)};
};
template <>
struct Record<driver::background::ReconcileLive> {
  static constexpr std::string_view name = "variant BackgroundWorkEvent::ReconcileLive";
  static constexpr auto fields = std::tuple{required("items", &driver::background::ReconcileLive::items)};
};
template <>
struct Record<driver::background::StopFailed> {
  using T = driver::background::StopFailed;
  static constexpr std::string_view name = "variant BackgroundWorkEvent::StopFailed";
  static constexpr auto fields = std::tuple{required("key", &T::key), required("message", &T::message)};
};
template <>
struct Union<driver::BackgroundWorkEvent> {
  static constexpr std::string_view name = "BackgroundWorkEvent";
  static constexpr UnionStyle style = UnionStyle::internal;
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 6> tags = {"upsert",        "outputDelta",   "reconcileProcesses",
                                                           "reconcileLive", "stopRequested", "stopFailed"};
  static auto& get(driver::BackgroundWorkEvent& e) { return e.value; }
  static const auto& get(const driver::BackgroundWorkEvent& e) { return e.value; }
};

// The payload objects of the event kinds that carry one.
template <>
struct Record<driver::event::Activity> {
  using T = driver::event::Activity;
  static constexpr std::string_view name = "Activity";
  static constexpr auto fields = std::tuple{optional("id", &T::id), required("kind", &T::kind),
                                            required("title", &T::title), optional("detail", &T::detail),
                                            required("complete", &T::complete)};
};
template <>
struct Record<driver::event::Permission> {
  using T = driver::event::Permission;
  static constexpr std::string_view name = "Permission";
  static constexpr auto fields = std::tuple{required("requestId", &T::request_id), required("title", &T::title),
                                            required("detail", &T::detail), required("options", &T::options)};
};
template <>
struct Record<driver::event::UserInputRequested> {
  using T = driver::event::UserInputRequested;
  static constexpr std::string_view name = "UserInputRequested";
  static constexpr auto fields = std::tuple{required("requestId", &T::request_id),
                                            required("questions", &T::questions)};
};
template <>
struct Record<driver::event::ComputerUseUpdated> {
  using T = driver::event::ComputerUseUpdated;
  static constexpr std::string_view name = "ComputerUseUpdated";
  static constexpr auto fields = std::tuple{optional("target", &T::target), required("phase", &T::phase),
                                            required("visible", &T::visible), optional("imageUrl", &T::image_url)};
};
template <>
struct Record<driver::event::SteerAccepted> {
  static constexpr std::string_view name = "SteerAccepted";
  static constexpr auto fields = std::tuple{required("message", &driver::event::SteerAccepted::message)};
};
template <>
struct Record<driver::event::SteerRejected> {
  using T = driver::event::SteerRejected;
  static constexpr std::string_view name = "SteerRejected";
  static constexpr auto fields = std::tuple{required("message", &T::message), required("reason", &T::reason)};
};
template <>
struct Record<driver::event::UsageUpdated> {
  using T = driver::event::UsageUpdated;
  static constexpr std::string_view name = "UsageUpdated";
  static constexpr auto fields = std::tuple{optional("contextTokens", &T::context_tokens),
                                            optional("contextWindow", &T::context_window)};
};
template <>
struct Record<driver::event::TurnFinished> {
  using T = driver::event::TurnFinished;
  static constexpr std::string_view name = "TurnFinished";
  static constexpr auto fields = std::tuple{required("success", &T::success), optional("summary", &T::summary)};
};

}  // namespace orvo::json
