/*
 * Tests the encoding of driver events for the daemon and the thread that forwards them to the
 * event hub. A table of sample events pairs each event with the exact wire text that
 * serialize_driver_event must produce. The same events, plus a rich-activity event, then go
 * through append_driver_event. It must write the same bytes that EventTails::add writes from the
 * encoder's result, including the fallback error event for anything that fails to encode. The two
 * forwarding tests push events through event_channel into forward_driver_events on its own thread.
 * They read what the hub delivers to a subscribed outbox, or check afterwards whether the written
 * buffer still holds its large allocation.
 */
#include "core/backend/driver_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>
#include <variant>

#include "core/server/event_hub.h"
#include "support/eventually.h"

namespace orvo::backend {
namespace {

using namespace driver;

// The event object {"kind","payload"} as the wire carries it.
std::string wire(DriverEvent e) {
  // A failed encoding comes back as its error text after "ERROR: " instead of an event object, so
  // a table row can expect a failure as a plain string, as the RuntimeCursor row does.
  auto encoded = serialize_driver_event(std::move(e));
  if (!encoded) return "ERROR: " + encoded.error().message();
  // The kind is inserted verbatim and the payload text comes only from json::to_string, so the
  // expected strings also pin down payload key order and number formatting.
  return "{\"kind\":\"" + encoded->kind + "\",\"payload\":" + json::to_string(encoded->payload) + "}";
}

// A running subagent item whose other optional fields keep their defaults; the upsert row expects
// them written as null or false.
BackgroundWorkItem work_item() {
  BackgroundWorkItem item;
  item.key = BackgroundWorkKey{BackgroundWorkKind::subagent, "t1"};
  item.title = "Explore";
  item.command = "ls";
  item.started_at_ms = 10;
  item.updated_at_ms = 20;
  item.exit_code = -1;
  item.can_stop = true;
  item.status = BackgroundWorkStatus::running;
  return item;
}

// One or more events of every kind, each with its event object as the wire carries it.
std::vector<std::pair<DriverEvent, std::string>> every_kind() {
  const BackgroundWorkKey key{BackgroundWorkKind::process, "p9"};
  ComputerTarget target{7, "com.example.app", std::nullopt, "Example", "Main", 800, 600};
  // Differs from target only by a team id, so the rows can show teamId written when present and
  // left out when absent.
  ComputerTarget team_target = target;
  team_target.team_id = "TEAM";
  // The second window has no reset time, so its row expects resetsAt null, while the first expects
  // the number as given.
  PlanUsage plan{"Pro", {PlanWindow{"5h", 50.0, 1700000000}, PlanWindow{"week", 12.5, std::nullopt}}};
  UserInputQuestion question{
      "q1", "Pick", "Which?", {UserInputOption{"A", std::nullopt}, UserInputOption{"B", "bee"}}, true};

  // Optional fields are written differently depending on where they sit: most empty optionals
  // become null, but teamId, an option's description, an empty command description and the resume
  // cursor's second field are left out entirely. A bare key as a background-work event becomes
  // stopRequested with the key's fields at the top level, while the other background-work types
  // nest the key under "key".
  const std::vector<std::pair<DriverEvent, std::string>> cases = {
      {event::TextDelta{"hi"}, R"({"kind":"textDelta","payload":"hi"})"},
      {event::ReasoningDelta{"hm"}, R"({"kind":"reasoningDelta","payload":"hm"})"},
      {event::Connected{}, R"({"kind":"connected","payload":null})"},
      {event::Connected{ProviderResumeCursor{cursor::Claude{"s1", std::nullopt}}},
       R"({"kind":"connected","payload":{"provider":"claude","sessionId":"s1"}})"},
      {event::AgentPresetSelected{}, R"({"kind":"agentPresetSelected","payload":null})"},
      {event::AgentPresetSelected{"fast"}, R"({"kind":"agentPresetSelected","payload":"fast"})"},
      {event::AutoTitleUpdated{"Fix bug"}, R"({"kind":"autoTitleUpdated","payload":"Fix bug"})"},
      {event::AvailableCommands{{AvailableCommand{"init", ""}, AvailableCommand{"review", "Review code"}}},
       R"({"kind":"availableCommands","payload":[{"name":"init"},{"name":"review","description":"Review code"}]})"},
      {event::TurnStarted{}, R"({"kind":"turnStarted","payload":null})"},
      {event::Activity{std::nullopt, ActivityKind::file_change, "Edit", std::nullopt, true},
       R"({"kind":"activity","payload":{"id":null,"kind":"fileChange","title":"Edit","detail":null,"complete":true}})"},
      {event::Activity{"a1", ActivityKind::command, "Run", "ls", false},
       R"({"kind":"activity","payload":{"id":"a1","kind":"command","title":"Run","detail":"ls","complete":false}})"},
      {event::BackgroundWork{BackgroundWorkEvent{key}},
       R"({"kind":"backgroundWork","payload":{"type":"stopRequested","kind":"process","providerId":"p9"}})"},
      {event::BackgroundWork{BackgroundWorkEvent{background::OutputDelta{key, "out"}}},
       R"({"kind":"backgroundWork","payload":{"type":"outputDelta","key":{"kind":"process","providerId":"p9"},"delta":"out"}})"},
      {event::BackgroundWork{BackgroundWorkEvent{background::StopFailed{key, "no"}}},
       R"({"kind":"backgroundWork","payload":{"type":"stopFailed","key":{"kind":"process","providerId":"p9"},"message":"no"}})"},
      {event::BackgroundWork{BackgroundWorkEvent{work_item()}},
       R"({"kind":"backgroundWork","payload":{"type":"upsert","key":{"kind":"subagent","providerId":"t1"},)"
       R"("title":"Explore","detail":null,"command":"ls","cwd":null,"output":null,"outputTruncated":false,)"
       R"("startedAtMs":10,"updatedAtMs":20,"durationMs":null,"exitCode":-1,"background":false,"canStop":true,)"
       R"("controlId":null,"originActivityId":null,"role":null,"model":null,"parentId":null,"status":"running"}})"},
      {event::BackgroundWork{BackgroundWorkEvent{background::ReconcileLive{{}}}},
       R"({"kind":"backgroundWork","payload":{"type":"reconcileLive","items":[]}})"},
      {event::BackgroundWork{BackgroundWorkEvent{background::ReconcileProcesses{{}}}},
       R"({"kind":"backgroundWork","payload":{"type":"reconcileProcesses","items":[]}})"},
      {event::Permission{"r1", "Run ls?", "ls -la", {PermissionOption{"yes", "Allow", true}}},
       R"({"kind":"permission","payload":{"requestId":"r1","title":"Run ls?","detail":"ls -la",)"
       R"("options":[{"id":"yes","label":"Allow","allow":true}]}})"},
      {event::UserInputRequested{"u1", {question}},
       R"({"kind":"userInputRequested","payload":{"requestId":"u1","questions":[{"id":"q1","header":"Pick",)"
       R"("question":"Which?","options":[{"label":"A"},{"label":"B","description":"bee"}],"multiSelect":true}]}})"},
      {event::ComputerUseUpdated{target, ComputerUsePhase::awaiting_approval, true, std::nullopt},
       R"({"kind":"computerUseUpdated","payload":{"target":{"windowId":7,"bundleId":"com.example.app",)"
       R"("appName":"Example","windowTitle":"Main","width":800,"height":600},"phase":"awaitingApproval",)"
       R"("visible":true,"imageUrl":null}})"},
      {event::ComputerUseUpdated{team_target, ComputerUsePhase::failed, false, "file:///p.png"},
       R"({"kind":"computerUseUpdated","payload":{"target":{"windowId":7,"bundleId":"com.example.app",)"
       R"("teamId":"TEAM","appName":"Example","windowTitle":"Main","width":800,"height":600},"phase":"failed",)"
       R"("visible":false,"imageUrl":"file:///p.png"}})"},
      {event::ComputerUseUpdated{std::nullopt, ComputerUsePhase::running, false, std::nullopt},
       R"({"kind":"computerUseUpdated","payload":{"target":null,"phase":"running","visible":false,"imageUrl":null}})"},
      {event::SteerAccepted{"go"}, R"({"kind":"steerAccepted","payload":{"message":"go"}})"},
      {event::SteerRejected{"go", "busy"}, R"({"kind":"steerRejected","payload":{"message":"go","reason":"busy"}})"},
      {event::UsageUpdated{}, R"({"kind":"usageUpdated","payload":{"contextTokens":null,"contextWindow":null}})"},
      {event::UsageUpdated{1200, 200000},
       R"({"kind":"usageUpdated","payload":{"contextTokens":1200,"contextWindow":200000}})"},
      {event::PlanUsageUpdated{plan},
       R"({"kind":"planUsageUpdated","payload":{"planLabel":"Pro","windows":[{"label":"5h","percent":50.0,)"
       R"("resetsAt":1700000000},{"label":"week","percent":12.5,"resetsAt":null}]}})"},
      {event::TurnFinished{true, std::nullopt}, R"({"kind":"turnFinished","payload":{"success":true,"summary":null}})"},
      {event::TurnFinished{false, "oops"}, R"({"kind":"turnFinished","payload":{"success":false,"summary":"oops"}})"},
      {event::Error{"boom"}, R"({"kind":"error","payload":"boom"})"},
      {event::ProcessExited{}, R"({"kind":"processExited","payload":null})"},
      {event::RuntimeCursor{}, "ERROR: client-only runtime cursors cannot be sent by the daemon"},
  };
  return cases;
}

TEST(DriverEventJson, EveryKindByteForByte) {
  // wire takes its event by value, so each row is copied before the encoder consumes it and the
  // table stays intact.
  for (const auto& [event, expected] : every_kind()) EXPECT_EQ(wire(event), expected);

  // RichActivity sits outside the table because its payload is whatever ActivityItem::to_value
  // gives, so it is compared as a value, not as fixed text.
  auto rich = serialize_driver_event(event::RichActivity{ActivityItem{}});
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(rich->kind, "richActivity");
  EXPECT_EQ(rich->payload, ActivityItem{}.to_value());
}

// The forwarding thread writes each event's message straight from the event: its bytes
// are those of the encoder above, written by the JSON writer, for every kind, for texts
// that need escapes, for numbers of every kind, and for an event that cannot be encoded.
TEST(DriverEventJson, WrittenStraightFromTheEventAsTheEncoderWritesIt) {
  std::vector<DriverEvent> events;
  // The expected strings are not needed here; only the events are kept, moved out of the returned
  // table.
  for (auto& [event, expected] : every_kind()) events.push_back(std::move(event));
  ActivityItem rich;
  // Characters that need escaping and multi-byte sequences, so the direct writer must escape
  // exactly as the JSON writer does.
  rich.title = "Edit \"a\\b\"\n\t\x01 \xc3\xa9 \xf0\x9f\x98\x80";
  events.push_back(event::RichActivity{rich});
  // The explicit length 25 keeps the embedded null byte and everything after it; without it the
  // constructor would stop at the null.
  events.push_back(event::TextDelta{std::string("nul \0 del \x7f \u2028 </script>", 25)});
  events.push_back(event::TextDelta{""});
  events.push_back(event::Error{std::string(70000, 'e')});
  // The largest uint64 value, so token counts beyond the signed 64-bit range must be written the
  // same way by both paths.
  events.push_back(event::UsageUpdated{std::numeric_limits<std::uint64_t>::max(), 0});
  // Percentages with no JSON number form (NaN, negative infinity) sit beside extreme magnitudes,
  // negative zero and a negative reset time; whatever either writer does with them must match.
  PlanUsage odd{"",
                {PlanWindow{"nan", std::nan(""), 0}, PlanWindow{"inf", -INFINITY, std::nullopt},
                 PlanWindow{"tiny", 1e-300, 1}, PlanWindow{"big", 1.5e17, 2}, PlanWindow{"neg", -0.0, -3}}};
  events.push_back(event::PlanUsageUpdated{odd});
  // A path that is not UTF-8 cannot be written: the event becomes an "error" event.
  events.push_back(event::Connected{ProviderResumeCursor{cursor::Pi{"s", std::filesystem::path("/tmp/\xff")}}});

  std::set<std::size_t> kinds;
  // Any variant alternative missing from the events leaves the set smaller than the variant size,
  // so a newly added event kind fails here until it gets a case.
  for (const DriverEvent& event : events) kinds.insert(event.value.index());
  EXPECT_EQ(kinds.size(), std::variant_size_v<decltype(DriverEvent::value)>) << "a kind without a case";

  for (const DriverEvent& event : events) {
    server::EventTails fast;
    // The path under test writes into the tails directly; the expected side encodes first and then
    // adds the result.
    append_driver_event(fast, event);

    server::EventTails expected;
    // The encoder consumes its argument, so it gets a copy and the original stays available for
    // the failure message.
    DriverEvent copy = event;
    Result<RuntimeEvent> encoded = serialize_driver_event(std::move(copy));
    // This is the fallback the forwarding thread follows: an event that fails to encode becomes an
    // "error" event whose payload is the error message after a fixed prefix.
    expected.add(
        encoded ? *encoded
                : RuntimeEvent{"error", json::Value("could not encode daemon event: " + encoded.error().message())});
    EXPECT_EQ(fast.text(), expected.text()) << wire(event);
    // Each event adds exactly one entry, including one that falls back to an error.
    EXPECT_EQ(fast.size(), 1u);
  }

  // Events append one after the other.
  server::EventTails together, apart;
  // Appending every event into one EventTails must equal appending each into its own and joining
  // the texts, so nothing carries over between events; the entry count must match the event count.
  for (const DriverEvent& event : events) append_driver_event(together, event);
  for (const DriverEvent& event : events) {
    server::EventTails one;
    append_driver_event(one, event);
    apart.text() += one.text();
  }
  EXPECT_EQ(together.text(), apart.text());
  EXPECT_EQ(together.size(), events.size());
}

// The forwarding thread publishes every event still queued when the driver stops, in
// order, under the task and runtime of its context, and then ends.
TEST(ForwardDriverEvents, PublishesEverythingInOrderThenEnds) {
  auto hub = std::make_shared<server::RuntimeEventHub>(Uuid::new_v4());
  const Uuid task = Uuid::new_v4(), runtime = Uuid::new_v4();
  // The forwarder's context below uses the same task and runtime pair that is claimed here.
  hub->claim_session(task, runtime);
  auto box = server::make_outbox<server::OutboundMessage>();
  // The outbox subscribes before the forwarder starts, so it sees every message the forwarder
  // publishes.
  hub->subscribe({}, box->first);

  auto [sender, receiver] = event_channel();
  // All three events are queued before the forwarder starts; the middle one cannot be encoded and
  // must arrive as an error without stopping the ones after it.
  ASSERT_TRUE(sender.send(event::TextDelta{"a"}).has_value());
  ASSERT_TRUE(sender.send(event::RuntimeCursor{}).has_value());
  ASSERT_TRUE(sender.send(event::ProcessExited{}).has_value());
  // Replacing the only sender closes the channel; without this the forwarder would keep waiting
  // for more events and the join would never return.
  sender = DriverEventSender();  // the driver has stopped
  std::thread forwarder([&] {
    forward_driver_events(std::move(receiver), server::RequestContext{hub, task, runtime});
  });
  forwarder.join();  // ends by itself once the channel is drained

  std::vector<std::string> seen;
  std::vector<std::string> texts;
  // One outbound message can carry several frames, so every frame of every message is collected.
  while (auto m = box->second.try_recv()) {
    auto frames = m->texts();
    for (std::string_view text : *frames) texts.emplace_back(text);
  }
  for (const std::string& text : texts) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value());
    // Every frame carries the context's task id as sessionId and its runtime id as runtimeId.
    EXPECT_EQ(*json::pointer(*v, "/sessionId"), json::Value(task.to_string()));
    EXPECT_EQ(*json::pointer(*v, "/runtimeId"), json::Value(runtime.to_string()));
    seen.push_back(json::to_string(*json::pointer(*v, "/sequence")) + " " +
                   *json::pointer(*v, "/event/kind")->if_string() + " " +
                   json::to_string(*json::pointer(*v, "/event/payload")));
  }
  // Sequence numbers start at 1 and rise by one per event; the failed encoding keeps its own
  // number in the sequence.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "1 textDelta \"a\"",
                "2 error \"could not encode daemon event: client-only runtime cursors cannot be sent by the daemon\"",
                "3 processExited null"}));
}

// A turn of large deltas grows the buffer the forwarding thread writes into. It is kept
// between batches while the turn streams (taking fresh memory for each batch costs page
// faults every time) and given back once the driver has been quiet, so a task left open
// after such a turn does not hold it.
TEST(ForwardDriverEvents, KeepsALargeBufferWhileEventsComeAndGivesItBackWhenQuiet) {
  // Runs twice: with a 1 ms quiet time the buffer must be released during the pause, and with an
  // hour it must still be held when the thread ends.
  for (const auto quiet : {std::chrono::milliseconds(1), std::chrono::milliseconds(std::chrono::hours(1))}) {
    auto hub = std::make_shared<server::RuntimeEventHub>(Uuid::new_v4());
    const Uuid task = Uuid::new_v4(), runtime = Uuid::new_v4();
    hub->claim_session(task, runtime);
    auto box = server::make_outbox<server::OutboundMessage>();
    ASSERT_TRUE(box.has_value());
    hub->subscribe({}, box->first);

    auto [sender, receiver] = event_channel();
    // Owned by the test and passed by reference, so its buffer state can be inspected after the
    // thread has been joined.
    server::EventTails written;
    // The receiver is moved into the lambda's own capture, so the thread owns it while everything
    // else is captured by reference.
    std::thread forwarder([&, receiver = std::move(receiver)]() mutable {
      forward_driver_events(std::move(receiver), server::RequestContext{hub, task, runtime}, written, quiet);
    });
    // Sixteen 1 MiB deltas; the hour-long run expects the buffer to count as large afterwards, so
    // this volume must grow it past that point.
    constexpr int kDeltas = 16;
    for (int i = 0; i < kDeltas; ++i) {
      ASSERT_TRUE(sender.send(event::TextDelta{std::string(1024 * 1024, 'x')}).has_value());
    }
    // Every delta published: the forwarding thread now waits for more.
    int published = 0;
    // Counted in frames, because one message may carry several deltas.
    ASSERT_TRUE(test_support::eventually([&] {
      while (auto m = box->second.try_recv()) published += static_cast<int>(m->texts()->size());
      return published == kDeltas;
    }));
    // The quiet moment itself is what is tried, and the thread shows no state while it
    // waits: a second is a thousand times the 1 ms it has to notice.
    if (quiet < std::chrono::seconds(1)) std::this_thread::sleep_for(std::chrono::seconds(1));
    // The channel closes only after the pause, so in the 1 ms run only the quiet moment can have
    // released the buffer.
    sender = DriverEventSender();
    forwarder.join();
    // Expected true only for the hour-long run, which also shows that closing the channel and
    // ending the thread do not by themselves give the buffer back.
    EXPECT_EQ(written.holds_large_buffer(), quiet > std::chrono::seconds(1)) << quiet.count();
  }
}

}  // namespace
}  // namespace orvo::backend
