/*
 * Weighs each queued driver event in bytes so the bounded event channel can limit what it holds,
 * and wraps that channel's sender and a Computer Use preview sink. queued_bytes counts the
 * variant's own size, plus the heap object for a boxed kind, plus the texts that held_bytes finds.
 * held_bytes counts only the string payloads of kinds that can carry much output; every other kind
 * adds nothing beyond its sizes.
 */
#include "core/driver/event.h"

namespace orvo::driver {
namespace {

std::size_t text_bytes(const std::string& s) { return s.size(); }
// An empty optional counts as zero bytes.
std::size_t text_bytes(const std::optional<std::string>& s) { return s ? s->size() : 0; }

std::size_t item_bytes(const BackgroundWorkItem& item) {
  return sizeof item + text_bytes(item.title) + text_bytes(item.detail) + text_bytes(item.command) +
         text_bytes(item.output);
}

// Besides its own size and texts, counts every image URL, each file change's path and diff, and
// any reasoning content.
std::size_t item_bytes(const ActivityItem& item) {
  std::size_t n = sizeof item + text_bytes(item.title) + text_bytes(item.detail) + text_bytes(item.arguments) +
                  text_bytes(item.output) + text_bytes(item.display_description);
  for (const std::string& url : item.image_urls) n += url.size();
  for (const ActivityFileChange& change : item.file_changes) n += change.path.size() + text_bytes(change.diff);
  if (item.reasoning) n += item.reasoning->content.size();
  return n;
}

// The texts of the kinds that can carry much of an agent's output; the other kinds are
// small and count their size.
template <class E>
std::size_t held_bytes(const E& e) {
  // Only string payloads count here; for Activity that is just the title and detail, not the id.
  if constexpr (std::is_same_v<E, event::TextDelta> || std::is_same_v<E, event::ReasoningDelta>) {
    return e.text.size();
  } else if constexpr (std::is_same_v<E, event::Error> || std::is_same_v<E, event::SteerAccepted>) {
    return e.message.size();
  } else if constexpr (std::is_same_v<E, event::SteerRejected>) {
    return e.message.size() + e.reason.size();
  } else if constexpr (std::is_same_v<E, event::Activity>) {
    return e.title.size() + text_bytes(e.detail);
  } else if constexpr (std::is_same_v<E, event::RichActivity>) {
    return item_bytes(e.item);
  } else if constexpr (std::is_same_v<E, event::Permission>) {
    return e.title.size() + e.detail.size();
  } else if constexpr (std::is_same_v<E, event::ComputerUseUpdated>) {
    return text_bytes(e.image_url);
  } else if constexpr (std::is_same_v<E, event::BackgroundWork>) {
    // A stop request (a bare BackgroundWorkKey) falls to the last branch and adds nothing.
    return std::visit(
        [](const auto& v) -> std::size_t {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, BackgroundWorkItem>) {
            return item_bytes(v);
          } else if constexpr (std::is_same_v<V, background::OutputDelta>) {
            return v.delta.size();
          } else if constexpr (std::is_same_v<V, background::ReconcileProcesses> ||
                               std::is_same_v<V, background::ReconcileLive>) {
            std::size_t n = 0;
            for (const BackgroundWorkItem& item : v.items) n += item_bytes(item);
            return n;
          } else if constexpr (std::is_same_v<V, background::StopFailed>) {
            return v.message.size();
          } else {
            return 0;
          }
        },
        e.event.value);
  } else {
    return 0;
  }
}

}  // namespace

std::size_t queued_bytes(const DriverEvent& event) {
  return std::visit(
      [](const auto& stored) -> std::size_t {
        using S = std::decay_t<decltype(stored)>;
        // Only BoxedEvent has get(), which picks the boxed branch; a moved-from box counts just
        // the two sizes. An inline TextDelta of 1000 characters weighs sizeof(DriverEvent) plus
        // 1000.
        if constexpr (requires { stored.get(); }) {
          using E = std::decay_t<decltype(*stored)>;
          return sizeof(DriverEvent) + sizeof(E) + (stored.get() ? held_bytes(*stored) : 0);
        } else {
          return sizeof(DriverEvent) + held_bytes<S>(stored);
        }
      },
      event.value);
}

std::expected<void, DriverEvent> DriverEventSender::send(DriverEvent event) const {
  // The underlying send hands the event back when it could not deliver it; that becomes the
  // unexpected value.
  if (auto back = events_.send(std::move(event))) return std::unexpected(std::move(*back));
  return {};
}

std::pair<DriverEventSender, Receiver<DriverEvent>> event_channel(std::size_t queue_bytes) {
  // With the default bound of 4 << 20, that is 4194304 bytes as weighed by queued_bytes.
  auto [tx, rx] = make_bounded_channel<DriverEvent>(queue_bytes, queued_bytes);
  return {DriverEventSender(std::move(tx)), std::move(rx)};
}

computer_use::PreviewSink preview_events(DriverEventSender sender) {
  return [sender = std::move(sender)](computer_use::ComputerUsePreviewUpdate update) {
    // Every preview is reported as running and visible; the send result is ignored, so previews
    // sent after the receiver is gone are dropped.
    event::ComputerUseUpdated event;
    event.target = std::move(update.target);
    event.phase = ComputerUsePhase::running;
    event.visible = true;
    event.image_url = std::move(update.image_url);
    (void)sender.send(std::move(event));
  };
}

}  // namespace orvo::driver
