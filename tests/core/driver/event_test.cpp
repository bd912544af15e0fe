/*
 * Tests the event channel and DriverEvent. A send with no receiver fails and hands the event back.
 * Events from several copies of a sender arrive in the order each copy sent them, and the receiver
 * reports closed only after the last copy is gone and everything queued has been read. Large event
 * kinds are stored apart from the event but still copy, compare and move as values. Payloads
 * serialize to JSON with fixed key order and fixed rules for omitted or null fields.
 */
#include "core/driver/event.h"

#include <thread>

#include <gtest/gtest.h>

namespace orvo::driver {
namespace {

using std::chrono::milliseconds;

TEST(EventChannel, SendAfterReceiverIsGoneHandsTheEventBack) {
  auto [tx, rx] = event_channel();
  // Dropping the receiver makes every later send fail.
  rx.reset();
  // Run twice to show that the second send fails the same way as the first.
  for (int i = 0; i < 2; ++i) {
    auto r = tx.send(event::TextDelta{"lost"});
    ASSERT_FALSE(r.has_value());
    // The error holds the rejected event itself, equal to what was sent, so the caller keeps it.
    EXPECT_EQ(r.error(), DriverEvent(event::TextDelta{"lost"}));
  }
}

TEST(EventChannel, EventsFromEverySenderArriveInOrderThenTheEnd) {
  auto [tx, rx] = event_channel();
  {
    // The producer sends on its own copy of tx. The jthread joins when the block closes, so all
    // 1000 deltas are queued before ProcessExited.
    std::jthread producer([copy = tx] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(copy.send(event::TextDelta{std::to_string(i)}).has_value());
    });
  }
  ASSERT_TRUE(tx.send(event::ProcessExited{}).has_value());
  // Assigning an empty sender drops the last copy, because the producer's copy went with its
  // thread. The channel ends once its queue drains.
  tx = DriverEventSender();  // the last copy goes

  for (int i = 0; i < 1000; ++i) {
    // Each wait is capped at 5000 ms, so a lost event fails the test instead of hanging it.
    auto e = rx.recv_for(milliseconds(5000));
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(*e, DriverEvent(event::TextDelta{std::to_string(i)}));
  }
  auto last = rx.recv_for(milliseconds(5000));
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->get_if<event::ProcessExited>());
  // Closed comes only after the 1000 deltas and ProcessExited have all been received.
  EXPECT_EQ(rx.recv_for(milliseconds(5000)).error(), RecvError::closed);
}

// Large kinds are held apart from the event, but an event still behaves as a value.
TEST(DriverEventStorage, LargeKindsKeepValueSemantics) {
  const event::ComputerUseUpdated update{ComputerTarget{7, "com.x", std::nullopt, "X", "Win", 800, 600},
                                         ComputerUsePhase::failed, true, "file:///p.png"};
  // Checked at compile time: ComputerUseUpdated is boxed and TextDelta is not.
  static_assert(kBoxedEvent<event::ComputerUseUpdated> && !kBoxedEvent<event::TextDelta>);
  DriverEvent original(update);
  DriverEvent copy = original;
  ASSERT_NE(copy.get_if<event::ComputerUseUpdated>(), nullptr);
  // Different addresses show that the copy owns its own boxed payload.
  EXPECT_NE(copy.get_if<event::ComputerUseUpdated>(), original.get_if<event::ComputerUseUpdated>())
      << "a copy of its own";
  EXPECT_EQ(*copy.get_if<event::ComputerUseUpdated>(), update);
  EXPECT_EQ(copy, original);
  // Asking for a kind the event does not hold gives nullptr.
  EXPECT_EQ(copy.get_if<event::TextDelta>(), nullptr);

  event::ComputerUseUpdated other = update;
  other.visible = false;
  // Assigning replaces the boxed payload. The copy now differs from the original only in visible.
  copy = DriverEvent(other);
  EXPECT_NE(copy, original);
  // Moving keeps the replaced payload.
  DriverEvent moved = std::move(copy);
  EXPECT_EQ(*moved.get_if<event::ComputerUseUpdated>(), other);
}

TEST(DriverEventJson, PayloadObjectsKeepTheirKeyOrderAndNullRules) {
  struct Case {
    std::string got;
    std::string expected;
  };
  BackgroundWorkKey key{BackgroundWorkKind::process, "p1"};
  // Serializes any payload. value() assumes that serialization succeeds.
  auto text = [](const auto& v) { return json::serialize(v).value(); };
  // The cases cover several rules. An empty command description leaves its key out. A nullopt
  // Activity id or detail is written as null. A nullopt teamId leaves its key out, while "T1"
  // writes it. A default ComputerUseUpdated gives a null target and the phase "running". A
  // BackgroundWorkEvent built from a bare key is "stopRequested" with kind and providerId at top
  // level, while the other kinds nest them under "key".
  const Case cases[] = {
      {text(AvailableCommand{"review", ""}), R"({"name":"review"})"},
      {text(AvailableCommand{"review", "Review it"}), R"({"name":"review","description":"Review it"})"},
      {text(event::Activity{std::nullopt, ActivityKind::file_read, "Read", std::nullopt, true}),
       R"({"id":null,"kind":"fileRead","title":"Read","detail":null,"complete":true})"},
      {text(event::Permission{"r1", "Run ls?", "ls", {{"allow", "Allow once", true}, {"deny", "Deny", false}}}),
       R"({"requestId":"r1","title":"Run ls?","detail":"ls","options":[{"id":"allow","label":"Allow once","allow":true},{"id":"deny","label":"Deny","allow":false}]})"},
      {text(event::UserInputRequested{"r2", {{"q1", "H", "Which?", {{"A", std::nullopt}, {"B", "bee"}}, true}}}),
       R"({"requestId":"r2","questions":[{"id":"q1","header":"H","question":"Which?","options":[{"label":"A"},{"label":"B","description":"bee"}],"multiSelect":true}]})"},
      {text(event::ComputerUseUpdated{ComputerTarget{7, "com.x", std::nullopt, "X", "Win", 800, 600},
                                      ComputerUsePhase::awaiting_approval, true, std::nullopt}),
       R"({"target":{"windowId":7,"bundleId":"com.x","appName":"X","windowTitle":"Win","width":800,"height":600},"phase":"awaitingApproval","visible":true,"imageUrl":null})"},
      {text(ComputerTarget{7, "com.x", "T1", "X", "Win", 1, 2}),
       R"({"windowId":7,"bundleId":"com.x","teamId":"T1","appName":"X","windowTitle":"Win","width":1,"height":2})"},
      {text(event::ComputerUseUpdated{}), R"({"target":null,"phase":"running","visible":false,"imageUrl":null})"},
      {text(event::UsageUpdated{12, std::nullopt}), R"({"contextTokens":12,"contextWindow":null})"},
      {text(event::TurnFinished{false, std::nullopt}), R"({"success":false,"summary":null})"},
      {text(event::SteerRejected{"m", "busy"}), R"({"message":"m","reason":"busy"})"},
      {text(BackgroundWorkEvent{key}), R"({"type":"stopRequested","kind":"process","providerId":"p1"})"},
      {text(BackgroundWorkEvent{background::OutputDelta{key, "out"}}),
       R"({"type":"outputDelta","key":{"kind":"process","providerId":"p1"},"delta":"out"})"},
      {text(BackgroundWorkEvent{background::StopFailed{key, "gone"}}),
       R"({"type":"stopFailed","key":{"kind":"process","providerId":"p1"},"message":"gone"})"},
      {text(BackgroundWorkEvent{background::ReconcileLive{}}), R"({"type":"reconcileLive","items":[]})"},
  };
  // Each case is compared separately, so one failure does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  // An item created at 5 ms has startedAtMs and updatedAtMs both 5. Every field not given is null
  // or false.
  auto upsert = text(BackgroundWorkEvent{BackgroundWorkItem::create("p1", "T", BackgroundWorkStatus::running, 5)});
  EXPECT_EQ(upsert,
            R"({"type":"upsert","key":{"kind":"process","providerId":"p1"},"title":"T","detail":null,"command":null,)"
            R"("cwd":null,"output":null,"outputTruncated":false,"startedAtMs":5,"updatedAtMs":5,"durationMs":null,)"
            R"("exitCode":null,"background":false,"canStop":false,"controlId":null,"originActivityId":null,)"
            R"("role":null,"model":null,"parentId":null,"status":"running"})");
}

}  // namespace
}  // namespace orvo::driver
