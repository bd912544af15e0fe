#include "core/server/event_hub.h"

#include <gtest/gtest.h>

#include "net/websocket.h"
#include "support/tasks.h"

#include <atomic>
#include <thread>
#include <vector>

namespace orvo::server {
namespace {

using namespace std::chrono_literals;

// Numbered identifiers: distinct and easy to read.
constexpr auto id = test_support::uuid_n;

// The member of a queued message's JSON text.
json::Value member(const std::string& text, std::string_view key) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  const json::Value* found = value ? value->find(key) : nullptr;
  EXPECT_NE(found, nullptr) << key << " in " << text;
  return found ? *found : json::Value();
}

struct Inbox {
  OutboundSender sender;
  OutboundReceiver receiver;

  static Inbox make() {
    auto box = make_outbox<OutboundMessage>();
    return Inbox{std::move(box->first), std::move(box->second)};
  }
  // The texts a connection would write.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto m = receiver.try_recv()) {
      auto texts = m->texts();
      for (std::string_view text : *texts) out.emplace_back(text);
    }
    return out;
  }
  // Sequences of the events drained.
  std::vector<std::uint64_t> sequences() {
    std::vector<std::uint64_t> out;
    for (auto& m : drain()) out.push_back(member(m, "sequence").as_u64());
    return out;
  }
};

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

RuntimeEvent text(std::string s) { return RuntimeEvent{"textDelta", json::Value(std::move(s))}; }

class HubTest : public ::testing::Test {
 protected:
  Uuid epoch = Uuid::new_v4();
  RuntimeEventHub hub{epoch};
  Uuid task = id(1), runtime_a = id(10), runtime_b = id(11);

  void publish_n(std::size_t n, bool retain = true, Uuid runtime = Uuid()) {
    if (runtime.is_nil()) runtime = runtime_a;
    for (std::size_t i = 0; i < n; ++i) hub.publish(task, runtime, text("e"), retain);
  }
};

TEST_F(HubTest, ReplaysAfterTheCursorOfThisEpochThenGoesLive) {
  hub.claim_session(task, runtime_a);
  publish_n(15);

  auto resumed = Inbox::make();
  hub.subscribe({ReplayCursor{task, runtime_a, epoch, 10}}, resumed.sender);
  EXPECT_EQ(resumed.sequences(), range(11, 15));

  auto other_epoch = Inbox::make();
  hub.subscribe({ReplayCursor{task, runtime_a, Uuid::new_v4(), 10}}, other_epoch.sender);
  EXPECT_EQ(other_epoch.sequences(), range(1, 15));

  // Two cursors for one stream: the first decides; one ahead of the buffer gets nothing.
  auto first_wins = Inbox::make();
  hub.subscribe({ReplayCursor{task, runtime_a, epoch, 14}, ReplayCursor{task, runtime_a, epoch, 2}}, first_wins.sender);
  EXPECT_EQ(first_wins.sequences(), range(15, 15));
  auto ahead = Inbox::make();
  hub.subscribe({ReplayCursor{task, runtime_a, epoch, 99}}, ahead.sender);
  EXPECT_TRUE(ahead.drain().empty());

  publish_n(1);
  for (Inbox* box : {&resumed, &other_epoch, &first_wins, &ahead}) EXPECT_EQ(box->sequences(), range(16, 16));

  auto message = Inbox::make();
  hub.subscribe({}, message.sender);
  auto all = message.drain();
  ASSERT_EQ(all.size(), 16u);
  // Encoded once by the hub, and byte for byte what the protocol writer makes of the event.
  for (std::uint64_t n : {1u, 10u, 16u}) {
    EXPECT_EQ(all[n - 1], *encode_server_message(ServerMessage{Event{task, runtime_a, epoch, n, text("e")}}));
  }
}

// A message is kept as the server frame a connection writes; the frame header's length
// field takes 7, 16 or 64 bits by the text's size.
TEST(OutboundMessageTest, HoldsTheServerFrameOfItsText) {
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    const std::string text(size, 'x');
    OutboundMessage message(Result<std::string>{text});
    EXPECT_EQ(*message.frames(),
              net::websocket::encode_frame(net::websocket::Opcode::text, text, net::websocket::Role::server))
        << size;
    auto texts = message.texts();
    ASSERT_EQ(texts->size(), 1u);
    EXPECT_EQ(texts->front(), text);
  }
  OutboundMessage failed(Result<std::string>(std::unexpected(Error("no text"))));
  EXPECT_FALSE(failed.frames());
}

TEST(OutboundMessageTest, FramesATextInPlaceAsItWouldACopy) {
  // Header lengths 2, 4 and 10 around the room left at the front of the text.
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    const std::string text(size, 'y');
    auto room = std::make_shared<std::string>(net::websocket::max_frame_header, '\0');
    room->append(text);
    OutboundMessage message = OutboundMessage::framed_in_place(std::move(room));
    EXPECT_EQ(*message.frames(), *OutboundMessage(Result<std::string>{text}).frames()) << size;
  }
}

// An event written ahead ends its message as the server message encoder ends it, for
// plain kinds and for kinds that need escaping alike.
TEST(EventTailsTest, EndsEachMessageAsTheEncoderDoes) {
  for (std::string kind : {"textDelta", "", "a\"b\\c", "line\nbreak\x01", "caf\xc3\xa9", "x\x7f"}) {
    EventTails tails;
    tails.add(RuntimeEvent{kind, json::Value("p\"ay")});
    tails.begin(kind);
    tails.text() += "null";
    tails.end();
    std::string expected;
    for (const char* payload : {R"("p\"ay")", "null"}) {
      auto message = encode_server_message(
          ServerMessage{Event{id(1), id(2), id(3), 7, RuntimeEvent{kind, *json::parse(payload)}}});
      ASSERT_TRUE(message.has_value());
      expected += message->substr(message->find(",\"event\":"));
    }
    EXPECT_EQ(tails.text(), expected) << kind;
    EXPECT_EQ(tails.size(), 2u);
  }
}

// Tails grown large by a big payload give their buffer back when emptied, by clear() or
// by the publish that takes their events, unless told to keep it; release() always does.
TEST_F(HubTest, TailsGrownLargeGiveTheirBufferBackUnlessKept) {
  hub.claim_session(task, runtime_a);
  for (const bool published : {false, true}) {
    for (const bool keep : {false, true}) {
      EventTails tails;
      tails.keep_large_buffer(keep);
      tails.add(RuntimeEvent{"textDelta", json::Value(std::string(4 * 1024 * 1024, 'x'))});
      if (published) {
        hub.publish_all(task, runtime_a, tails, true);
      } else {
        tails.clear();
      }
      EXPECT_TRUE(tails.empty());
      EXPECT_EQ(tails.holds_large_buffer(), keep) << published;
      EXPECT_EQ(tails.text().capacity() > 1024 * 1024, keep) << published;
      tails.release();
      EXPECT_FALSE(tails.holds_large_buffer());
      EXPECT_LE(tails.text().capacity(), 1024u * 1024u);
    }
  }
}

TEST_F(HubTest, EventsPublishedTogetherTravelAsOneItemAndReplayFromInsideTheBatch) {
  hub.claim_session(task, runtime_a);
  auto live = Inbox::make();
  hub.subscribe({}, live.sender);
  const std::vector<std::string> payloads{"a", std::string(200, 'b'), "c", std::string(70000, 'd'), "e"};
  std::vector<RuntimeEvent> events;
  for (const auto& p : payloads) events.push_back(text(p));
  hub.publish_all(task, runtime_a, events, true);
  EXPECT_TRUE(events.empty());

  std::string expected;
  for (std::uint64_t n = 1; n <= payloads.size(); ++n) {
    expected += net::websocket::encode_frame(
        net::websocket::Opcode::text,
        *encode_server_message(ServerMessage{Event{task, runtime_a, epoch, n, text(payloads[n - 1])}}),
        net::websocket::Role::server);
  }
  auto item = live.receiver.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item->frames(), expected);
  EXPECT_FALSE(live.receiver.try_recv()) << "one item for the whole batch";

  // A replay from inside the batch hands over its rest as one item again; a later batch
  // is another.
  publish_n(1);
  auto resumed = Inbox::make();
  hub.subscribe({ReplayCursor{task, runtime_a, epoch, 2}}, resumed.sender);
  auto first = resumed.receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->texts()->size(), 3u);
  EXPECT_EQ(member(std::string(first->texts()->at(0)), "sequence").as_u64(), 3u);
  EXPECT_EQ(resumed.sequences(), range(6, 6));

  // The replay limit cuts into the oldest batch that is still kept.
  RuntimeEventHub fresh(epoch);
  fresh.claim_session(task, runtime_a);
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<RuntimeEvent> thousand(1000, text("e"));
    fresh.publish_all(task, runtime_a, thousand, true);
  }
  auto replay = Inbox::make();
  fresh.subscribe({ReplayCursor{task, runtime_a, epoch, 1500}}, replay.sender);
  std::vector<std::size_t> items;
  std::vector<std::uint64_t> sequences;
  while (auto m = replay.receiver.try_recv()) {
    auto texts = m->texts();
    items.push_back(texts->size());
    for (std::string_view t : *texts) sequences.push_back(member(std::string(t), "sequence").as_u64());
  }
  EXPECT_EQ(items, (std::vector<std::size_t>{500, 1000, 1000, 1000}));
  EXPECT_EQ(sequences, range(1501, 5000));
  auto everything = Inbox::make();
  fresh.subscribe({}, everything.sender);
  EXPECT_EQ(everything.sequences(), range(905, 5000));
}

TEST_F(HubTest, KeepsTheNewest4096AndNumbersButDoesNotKeepTerminalEvents) {
  hub.claim_session(task, runtime_a);
  publish_n(4999);
  publish_n(1, /*retain=*/false);  // 5000: sent live, numbered, not kept
  publish_n(1);                    // 5001
  auto box = Inbox::make();
  hub.subscribe({}, box.sender);
  auto expected = range(905, 4999);
  expected.push_back(5001);
  EXPECT_EQ(box.sequences(), expected);

  RuntimeEventHub fresh(epoch);
  fresh.claim_session(task, runtime_a);
  for (int i = 0; i < 5000; ++i) fresh.publish(task, runtime_a, text("e"), true);
  auto replay = Inbox::make();
  fresh.subscribe({}, replay.sender);
  EXPECT_EQ(replay.sequences(), range(905, 5000));
}

TEST_F(HubTest, OwnershipDecidesWhichEventsCountAndClaimsRestartStreams) {
  auto box = Inbox::make();
  EXPECT_EQ(hub.subscribe({}, box.sender), 0u);
  publish_n(1);  // never claimed: dropped unnumbered
  EXPECT_TRUE(box.drain().empty());

  hub.claim_session(task, runtime_a);
  publish_n(3);
  EXPECT_EQ(box.sequences(), range(1, 3));

  hub.claim_session(task, runtime_b);
  publish_n(2, true, runtime_a);  // the old runtime's driver is still talking: dropped
  publish_n(2, true, runtime_b);
  EXPECT_EQ(box.sequences(), range(1, 2));
  auto late = Inbox::make();
  EXPECT_EQ(hub.subscribe({}, late.sender), 1u);
  auto replayed = late.drain();
  ASSERT_EQ(replayed.size(), 2u);  // only B's stream survived the claim
  EXPECT_EQ(member(replayed[0], "runtimeId"), json::Value(runtime_b.to_string()));

  hub.release_session(task, /*only_if_owner=*/true, runtime_a);  // not the owner: nothing changes
  publish_n(1, true, runtime_b);
  EXPECT_EQ(box.sequences(), range(3, 3));
  hub.release_session(task, true, runtime_b);
  publish_n(1, true, runtime_b);
  EXPECT_TRUE(box.drain().empty());
  auto after_release = Inbox::make();
  hub.subscribe({}, after_release.sender);
  EXPECT_TRUE(after_release.drain().empty());
}

TEST_F(HubTest, ClosedQueuesAreDroppedAndUnsubscribeStopsDelivery) {
  hub.claim_session(task, runtime_a);
  auto kept = Inbox::make();
  auto closed = Inbox::make();
  auto left = Inbox::make();
  hub.subscribe({}, kept.sender);
  hub.subscribe({}, closed.sender);
  auto left_id = hub.subscribe({}, left.sender);
  EXPECT_EQ(hub.subscriber_count(), 3u);
  closed.receiver.close();
  hub.unsubscribe(left_id);
  publish_n(1);
  EXPECT_EQ(hub.subscriber_count(), 1u);
  EXPECT_EQ(kept.sequences(), range(1, 1));
  EXPECT_TRUE(left.drain().empty());
}

// Replay and registration happen under the lock every publish takes: whatever a producer
// publishes meanwhile arrives once, in order, with no gap after the cursor.
TEST_F(HubTest, SubscribingDuringPublishingLosesAndRepeatsNothing) {
  hub.claim_session(task, runtime_a);
  publish_n(100);
  constexpr std::uint64_t total = 100 + 20000;
  std::atomic<bool> started = false;
  std::thread producer([&] {
    started = true;
    for (int i = 0; i < 20000; ++i) hub.publish(task, runtime_a, text("e"), true);
  });
  while (!started) std::this_thread::yield();
  std::vector<Inbox> boxes;
  for (int i = 0; i < 50; ++i) {
    boxes.push_back(Inbox::make());
    hub.subscribe({ReplayCursor{task, runtime_a, epoch, 100}}, boxes.back().sender);
  }
  producer.join();
  for (auto& box : boxes) {
    auto seqs = box.sequences();
    ASSERT_FALSE(seqs.empty());
    // Everything after the cursor that was still retained, then every later one.
    EXPECT_GE(seqs.front(), 101u);
    EXPECT_EQ(seqs.back(), total);
    for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
  }
}

TEST_F(HubTest, RemembersTheNewest2048Outcomes) {
  hub.remember_response(id(1), Outcome(ResponsePayload{payload::Ack{}}));
  hub.remember_response(id(2), Outcome(std::unexpected(RpcError{"first"})));
  hub.remember_response(id(2), Outcome(std::unexpected(RpcError{"second"})));
  EXPECT_TRUE(hub.recall_response(id(1)).has_value());
  EXPECT_EQ(hub.recall_response(id(2))->error().message, "second");  // the newest wins
  EXPECT_FALSE(hub.recall_response(id(3)).has_value());
  for (int i = 0; i < 2047; ++i) hub.remember_response(Uuid::new_v4(), Outcome(ResponsePayload{payload::Ack{}}));
  EXPECT_FALSE(hub.recall_response(id(1)).has_value());
  EXPECT_TRUE(hub.recall_response(id(2)).has_value());
}

TEST(HubLimitsTest, RememberedOutcomesStayWithinTheirByteBudgetLargeOnesFirst) {
  HubLimits limits;
  limits.response_bytes = 1u << 20;
  RuntimeEventHub hub(Uuid::new_v4(), limits);
  const auto ack = [] { return Outcome(ResponsePayload{payload::Ack{}}); };
  hub.remember_response(id(1), ack(), 100);
  hub.remember_response(id(2), ack(), 600u << 10);
  hub.remember_response(id(3), ack(), 100);
  hub.remember_response(id(4), ack(), 600u << 10);  // over the budget: the older large one goes
  EXPECT_TRUE(hub.recall_response(id(1)));
  EXPECT_FALSE(hub.recall_response(id(2)));
  EXPECT_TRUE(hub.recall_response(id(3)));
  EXPECT_TRUE(hub.recall_response(id(4)));
  hub.remember_response(id(5), ack(), (1u << 20) + 1);  // larger than the whole budget
  EXPECT_FALSE(hub.recall_response(id(5)));
  EXPECT_TRUE(hub.recall_response(id(4)));
  // Small ones alone over the budget: the oldest go.
  for (std::uint8_t n = 10; n < 30; ++n) hub.remember_response(id(n), ack(), 60u << 10);
  EXPECT_FALSE(hub.recall_response(id(4)));
  EXPECT_FALSE(hub.recall_response(id(1)));
  EXPECT_FALSE(hub.recall_response(id(10)));
  EXPECT_TRUE(hub.recall_response(id(29)));
}

TEST(HubLimitsTest, ReplayBuffersStayWithinTheirByteBudgetsOldestFirst) {
  HubLimits limits;
  limits.replay_stream_bytes = 64u << 10;
  limits.replay_total_bytes = 96u << 10;
  RuntimeEventHub hub(Uuid::new_v4(), limits);
  const Uuid a = id(1), b = id(2), runtime = id(10);
  hub.claim_session(a, runtime);
  hub.claim_session(b, runtime);
  const std::string kib(1000, 'x');
  // About 1 KiB an event: a stream keeps about 64 of 200.
  for (int i = 0; i < 200; ++i) hub.publish(a, runtime, text(kib), true);
  auto first = Inbox::make();
  (void)hub.subscribe({}, first.sender);
  auto kept = first.sequences();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept, range(kept.front(), 200));
  EXPECT_GT(kept.size(), 40u);
  EXPECT_LE(kept.size(), 64u);
  const std::size_t a_kept = kept.size();

  // A second stream pushes the total over its budget: the first stream's oldest go.
  for (int i = 0; i < 50; ++i) hub.publish(b, runtime, text(kib), true);
  auto second = Inbox::make();
  (void)hub.subscribe({}, second.sender);
  std::size_t from_a = 0, from_b = 0;
  for (auto& m : second.drain()) (member(m, "sessionId").as_string() == a.to_string() ? from_a : from_b)++;
  EXPECT_EQ(from_b, 50u);
  EXPECT_LT(from_a, a_kept);
  EXPECT_LE((from_a + from_b) * 1100, 96u << 10);
  // A cursor older than everything kept gets all that is kept.
  auto resumed = Inbox::make();
  (void)hub.subscribe({ReplayCursor{b, runtime, hub.epoch(), 0}}, resumed.sender);
  EXPECT_EQ(resumed.drain().size(), from_a + from_b);
}

// The budget counts the memory the kept events hold: a large event's block is laid out
// in steps of 64 KiB, so an event of 66 KiB holds 128 KiB.
TEST(HubLimitsTest, ReplayBudgetsCountTheMemoryOfTheBlocks) {
  HubLimits limits;
  limits.replay_stream_bytes = 512u << 10;
  RuntimeEventHub hub(Uuid::new_v4(), limits);
  const Uuid a = id(1), runtime = id(10);
  hub.claim_session(a, runtime);
  for (int i = 0; i < 20; ++i) hub.publish(a, runtime, text(std::string(66u << 10, 'x')), true);
  auto inbox = Inbox::make();
  (void)hub.subscribe({}, inbox.sender);
  const auto kept = inbox.sequences();
  EXPECT_EQ(kept, range(17, 20));
}

TEST(OutboxLimitTest, ABacklogOverItsByteLimitClosesTheOutboxAndDropsIt) {
  auto box = make_outbox<OutboundMessage>(4096);
  auto& [sender, receiver] = *box;
  const OutboundMessage message(Result<std::string>(std::string(1000, 'x')));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sender.send_deferred(message).queued, true);
  EXPECT_FALSE(receiver.overflowed());
  std::vector<OutboundMessage> taken;
  EXPECT_TRUE(receiver.drain(taken));  // what was taken no longer counts
  for (int i = 0; i < 4; ++i) (void)sender.send(message);
  EXPECT_FALSE(receiver.overflowed());
  (void)sender.send(message);  // the fifth waiting one is one too many
  EXPECT_TRUE(receiver.overflowed());
  EXPECT_TRUE(sender.is_closed());
  taken.clear();
  EXPECT_FALSE(receiver.drain(taken)) << "what it held was dropped";
  EXPECT_FALSE(sender.send_deferred(message).queued);
}

AgentSession session(std::uint8_t n, std::string title) {
  AgentSession s;
  s.id = id(n);
  s.title = std::move(title);
  s.created_at = 5;
  s.updated_at = 6;
  return s;
}

TEST_F(HubTest, AnnouncesOnlyCatalogueChangesAndSkipsTheRequester) {
  auto requester = Inbox::make();
  auto other = Inbox::make();
  auto requester_id = hub.subscribe({}, requester.sender);
  hub.subscribe({}, other.sender);
  auto revisions = [&] {
    std::vector<std::uint64_t> out;
    for (auto& m : other.drain()) {
      EXPECT_EQ(member(m, "type"), json::Value("taskStateChanged"));
      out.push_back(member(m, "revision").as_u64());
    }
    return out;
  };

  Project project{id(50), "App", "/work/app", 1};
  hub.record_saved_task_state({project}, {session(1, "A")}, requester_id);
  EXPECT_EQ(revisions(), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(requester.drain().empty());

  AgentSession touched = session(1, "A");
  touched.updated_at = 99;
  touched.messages.resize(1);
  Project same_path = project;
  same_path.path = "/work//app/";
  hub.record_saved_task_state({same_path}, {touched}, requester_id);
  EXPECT_TRUE(revisions().empty());

  hub.record_saved_task_state({}, {session(1, "Renamed")}, requester_id);
  EXPECT_EQ(revisions(), std::vector<std::uint64_t>{2});

  // A load replaces the catalogue silently; the next save compares against it.
  hub.rebuild_task_catalog({}, {session(1, "Loaded")});
  EXPECT_TRUE(revisions().empty());
  hub.record_saved_task_state({}, {session(1, "Loaded")}, requester_id);
  EXPECT_TRUE(revisions().empty());
  hub.announce_task_state_changed(requester_id);
  EXPECT_EQ(revisions(), std::vector<std::uint64_t>{3});

  // A load that no longer lists a task forgets it: saving it again is news.
  hub.record_saved_task_state({}, {session(2, "B")}, requester_id);
  EXPECT_EQ(revisions(), std::vector<std::uint64_t>{4});
  hub.rebuild_task_catalog({}, {session(1, "Loaded")});
  hub.record_saved_task_state({}, {session(1, "Loaded")}, requester_id);
  EXPECT_TRUE(revisions().empty());
  hub.record_saved_task_state({}, {session(2, "B")}, requester_id);
  EXPECT_EQ(revisions(), std::vector<std::uint64_t>{5});
}

// The catalogue is compared in the order it was listed; lists in another order, shorter
// or longer, must be compared by task all the same.
TEST_F(HubTest, CatalogueComparesTasksWhateverTheirOrder) {
  auto requester = Inbox::make();
  auto other = Inbox::make();
  auto requester_id = hub.subscribe({}, requester.sender);
  hub.subscribe({}, other.sender);
  auto announced = [&] { return !other.drain().empty(); };

  hub.rebuild_task_catalog({}, {session(1, "A"), session(2, "B"), session(3, "C")});
  struct Case {
    const char* what;
    std::vector<AgentSession> saved;
    bool news;
  };
  const std::vector<Case> cases = {
      {"in order, unchanged", {session(1, "A"), session(2, "B"), session(3, "C")}, false},
      {"reversed, unchanged", {session(3, "C"), session(2, "B"), session(1, "A")}, false},
      {"a subset from the middle", {session(2, "B"), session(3, "C")}, false},
      {"reversed, the first renamed", {session(3, "C"), session(1, "A2")}, true},
      {"a new task between known ones", {session(1, "A2"), session(4, "D"), session(2, "B")}, true},
      {"the new task again, out of order", {session(4, "D"), session(1, "A2")}, false},
  };
  for (const Case& c : cases) {
    hub.record_saved_task_state({}, c.saved, requester_id);
    EXPECT_EQ(announced(), c.news) << c.what;
  }

  // A load in another order that drops task 2: 2 is news again, the others are not.
  hub.rebuild_task_catalog({}, {session(4, "D"), session(3, "C"), session(1, "A2")});
  EXPECT_FALSE(announced());
  hub.record_saved_task_state({}, {session(1, "A2"), session(3, "C"), session(4, "D")}, requester_id);
  EXPECT_FALSE(announced());
  hub.record_saved_task_state({}, {session(2, "B")}, requester_id);
  EXPECT_TRUE(announced());
}

}  // namespace
}  // namespace orvo::server
