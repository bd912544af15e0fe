#include "base/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

TEST(Channel, QueuesInOrderAndDrainsAfterClose) {
  orvo::Channel<std::unique_ptr<int>> ch;
  EXPECT_EQ(ch.try_recv().error(), orvo::TryRecvError::empty);
  EXPECT_EQ(ch.recv_for(1ms).error(), orvo::RecvError::timeout);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ch.send(std::make_unique<int>(i)));
  EXPECT_EQ(**ch.recv(), 0);
  ch.close();
  EXPECT_TRUE(ch.is_closed());

  auto back = ch.send(std::make_unique<int>(42));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, 42);  // the refused item comes back whole

  EXPECT_EQ(**ch.try_recv(), 1);
  EXPECT_EQ(**ch.recv_for(1ms), 2);
  EXPECT_FALSE(ch.recv());
  EXPECT_EQ(ch.recv_for(10s).error(), orvo::RecvError::closed);  // returns at once
  EXPECT_EQ(ch.try_recv().error(), orvo::TryRecvError::closed);
}

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 20000;
  auto [tx, rx] = orvo::make_channel<std::pair<int, int>>();
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] mutable {
      for (int i = 0; i < kItems; ++i) ASSERT_FALSE(tx.send({p, i}));
    });
  }
  tx.reset();  // only the producers' copies keep the channel open now

  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = rx.recv()) {  // ends when the last producer's handle is gone
    auto [p, i] = *item;
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++total;
  }
  EXPECT_EQ(total, kProducers * kItems);
}

TEST(Channel, CloseWakesBlockedReceivers) {
  orvo::Channel<int> ch;
  std::vector<std::jthread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      EXPECT_FALSE(ch.recv());
      ++woke;
    });
  }
  ch.close();
  waiters.clear();  // joins
  EXPECT_EQ(woke.load(), 3);
}

TEST(Channel, TimedReceiveWakesOnSend) {
  orvo::Channel<std::string> ch;
  const auto start = std::chrono::steady_clock::now();
  std::jthread sender([&] { ch.send("hello"); });
  auto got = ch.recv_for(30s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Channel, DroppingTheLastReceiverRefusesSendsAndFreesQueuedItems) {
  auto [tx, rx] = orvo::make_channel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  std::weak_ptr<int> watch = queued;
  EXPECT_FALSE(tx.send(std::move(queued)));

  auto rx2 = rx;  // a second receiver keeps it open
  rx.reset();
  EXPECT_FALSE(tx.is_closed());
  rx2.reset();

  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(watch.expired());
  auto back = tx.send(std::make_shared<int>(7));
  ASSERT_TRUE(back);
  EXPECT_EQ(**back, 7);
}

TEST(Channel, ForwardingThreadEndsWhenTheLastSenderIsDropped) {
  auto [in_tx, in_rx] = orvo::make_channel<int>();
  auto [out_tx, out_rx] = orvo::make_channel<int>();
  std::jthread forwarder([rx = std::move(in_rx), tx = std::move(out_tx)] mutable {
    while (auto v = rx.recv()) tx.send(*v * 10);
  });
  auto second = in_tx;
  in_tx.send(1);
  second.send(2);
  in_tx.reset();
  EXPECT_FALSE(second.is_closed());
  second.reset();  // the forwarder drains, ends and drops its sender in turn

  std::vector<int> got;
  while (auto v = out_rx.recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{10, 20}));
}

TEST(Channel, TheNotifierHearsEveryQueuedItemAndTheCloseButNoRefusedSend) {
  int calls = 0;
  auto [tx, rx] = orvo::make_channel<int>([&calls] { ++calls; });
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(calls, 2);
  tx.reset();  // the last sender: the channel closes for the receiver
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(rx.try_recv().value(), 1);

  auto [tx2, rx2] = orvo::make_channel<int>([&calls] { ++calls; });
  rx2.reset();
  EXPECT_EQ(tx2.send(3), 3);
  EXPECT_EQ(calls, 3);
}

TEST(Channel, MovedFromHandlesAreInert) {
  auto [tx, rx] = orvo::make_channel<int>();
  auto tx2 = std::move(tx);
  auto rx2 = std::move(rx);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(3), 3);
  EXPECT_FALSE(tx2.is_closed());  // the move did not count as a drop
  EXPECT_FALSE(tx2.send(4));
  EXPECT_EQ(rx2.try_recv().value(), 4);
  EXPECT_EQ(rx.try_recv().error(), orvo::TryRecvError::closed);
}

TEST(Channel, ReceiveAllTakesEverythingQueuedInOrderUntilTheEnd) {
  auto [tx, rx] = orvo::make_channel<std::unique_ptr<int>>();
  for (int i = 0; i < 5; ++i) tx.send(std::make_unique<int>(i));
  EXPECT_EQ(**rx.recv(), 0);  // a single receive first, so the batch starts mid-queue

  std::vector<std::unique_ptr<int>> got;
  ASSERT_TRUE(rx.recv_all(got));
  for (int i = 5; i < 8; ++i) tx.send(std::make_unique<int>(i));
  ASSERT_TRUE(rx.recv_all(got));  // appends behind what the caller still holds
  got.clear();
  tx.send(std::make_unique<int>(8));
  ASSERT_TRUE(rx.recv_all(got));

  auto second = tx;
  tx.reset();
  second.send(std::make_unique<int>(9));
  std::vector<std::unique_ptr<int>> last;
  ASSERT_TRUE(rx.recv_all(last));
  second.reset();  // the last sender: what is queued is still delivered, then the end
  EXPECT_FALSE(rx.recv_all(last));
  ASSERT_EQ(last.size(), 1u);  // untouched by the call that found the end
  EXPECT_EQ(*last[0], 9);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], 8);
  EXPECT_EQ(rx.try_recv().error(), orvo::TryRecvError::closed);
}

// The timed form: what is queued, or a timeout while the channel is open, or the end
// at once once it is closed and drained, the caller's items untouched by either.
TEST(Channel, ReceiveAllWithinATimeout) {
  auto [tx, rx] = orvo::make_channel<int>();
  std::vector<int> got{-1};
  EXPECT_EQ(rx.recv_all_for(got, 1ms).error(), orvo::RecvError::timeout);
  tx.send(1);
  tx.send(2);
  ASSERT_TRUE(rx.recv_all_for(got, 10s).has_value());
  std::jthread late([&tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(3);
  });
  ASSERT_TRUE(rx.recv_all_for(got, 10s).has_value());  // woken by the send
  late.join();
  tx.reset();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_all_for(got, 10s).error(), orvo::RecvError::closed);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(got, (std::vector<int>{-1, 1, 2, 3}));
}

TEST(Channel, ReceiveAllSeesEveryItemOfEveryBatchInSendOrder) {
  // Batches of very different sizes, some larger than the buffer the channel keeps.
  auto [tx, rx] = orvo::make_channel<std::string>();
  std::jthread producer([tx = std::move(tx)] mutable {
    int n = 0;
    for (int burst : {1, 3, 10000, 2, 7000, 1, 50}) {
      for (int i = 0; i < burst; ++i) tx.send(std::to_string(n++));
      std::this_thread::yield();
    }
  });
  std::vector<std::string> batch;
  int next = 0;
  while (rx.recv_all(batch)) {
    ASSERT_FALSE(batch.empty());
    for (auto& item : batch) ASSERT_EQ(item, std::to_string(next++));
    batch.clear();
  }
  EXPECT_EQ(next, 1 + 3 + 10000 + 2 + 7000 + 1 + 50);
}

TEST(Channel, ReceiveAllWakesOnSendAndOnClose) {
  orvo::Channel<int> ch;
  std::vector<int> got;
  bool more = false;
  std::jthread receiver([&] { more = ch.recv_all(got); });
  ch.send(5);
  receiver.join();
  EXPECT_TRUE(more);
  EXPECT_EQ(got, std::vector<int>{5});

  got.clear();
  receiver = std::jthread([&] { more = ch.recv_all(got); });
  ch.close();
  receiver.join();
  EXPECT_FALSE(more);
  EXPECT_TRUE(got.empty());
}

// Each producer sends one item and waits until a receiver has it before sending the
// next, so almost every send meets receivers that are falling asleep or asleep: a missed
// wake-up stalls everyone, which the producers notice within their bound. Returns what
// each receiver got; `stalled` says whether a wake-up was missed.
struct PingPongResult {
  std::vector<std::vector<std::pair<int, int>>> got;
  bool stalled = false;
};
PingPongResult ping_pong(int producers, int rounds, bool batch_receiver, bool timed_receiver) {
  auto [tx, rx] = orvo::make_channel<std::pair<int, int>>();
  std::vector<std::atomic<int>> seen(producers);
  std::atomic<bool> stalled = false;
  PingPongResult result;
  result.got.resize(2);

  std::vector<std::jthread> receivers;
  if (batch_receiver) {
    receivers.emplace_back([&, rx = rx] mutable {
      std::vector<std::pair<int, int>> batch;
      while (rx.recv_all(batch)) {
        for (auto item : batch) {
          result.got[0].push_back(item);
          ++seen[item.first];
        }
        batch.clear();
      }
    });
  }
  if (timed_receiver) {
    receivers.emplace_back([&, rx = rx] mutable {
      while (auto item = rx.recv_for(1h)) {
        result.got[1].push_back(*item);
        ++seen[item->first];
      }
    });
  }
  rx.reset();

  std::vector<std::jthread> senders;
  for (int p = 0; p < producers; ++p) {
    senders.emplace_back([&, p, tx = tx] mutable {
      for (int i = 0; i < rounds && !stalled; ++i) {
        tx.send({p, i});
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (seen[p].load() <= i) {
          if (std::chrono::steady_clock::now() > limit) {
            stalled = true;
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  tx.reset();
  senders.clear();    // joins; their handles were the last senders, so the receivers end
  receivers.clear();  // joins
  result.stalled = stalled;
  return result;
}

TEST(Channel, NoWakeUpIsLostWhileProducersAndReceiversRace) {
  constexpr int kProducers = 3;
  constexpr int kRounds = 2000;
  struct Case {
    const char* name;
    bool batch_receiver, timed_receiver;
  };
  for (const Case& c :
       {Case{"batch receiver", true, false}, Case{"timed receiver", false, true}, Case{"both receivers", true, true}}) {
    SCOPED_TRACE(c.name);
    PingPongResult r = ping_pong(kProducers, kRounds, c.batch_receiver, c.timed_receiver);
    ASSERT_FALSE(r.stalled) << "a queued item was left with its receivers asleep";
    for (auto& items : r.got) {
      std::vector<int> last(kProducers, -1);
      for (auto [p, i] : items) {
        EXPECT_GT(i, last[p]);  // each receiver sees a producer's items in order
        last[p] = i;
      }
    }
    EXPECT_EQ(r.got[0].size() + r.got[1].size(), std::size_t{kProducers} * kRounds);
  }
}

}  // namespace

TEST(Channel, ItemsSpanningManySegmentsComeOutInOrderWhicheverWayTheyAreTaken) {
  // Far more items than one segment holds, taken by single receives and by batches that
  // start mid-segment; size() follows every step.
  orvo::Channel<std::unique_ptr<int>> ch;
  constexpr int total = 40000;
  for (int i = 0; i < total; ++i) ch.send(std::make_unique<int>(i));
  int next = 0;
  std::vector<std::unique_ptr<int>> batch;
  while (next < total) {
    ASSERT_EQ(**ch.try_recv(), next++);
    ASSERT_EQ(ch.size(), static_cast<std::size_t>(total - next));
    if (next == total) break;
    ASSERT_TRUE(ch.recv_all(batch));
    for (auto& item : batch) ASSERT_EQ(*item, next++);
    batch.clear();
    ASSERT_EQ(ch.size(), static_cast<std::size_t>(total - next));
  }
  EXPECT_EQ(next, total);
  ch.close();
  EXPECT_FALSE(ch.recv_all(batch));
}

namespace {

std::size_t string_bytes(const std::string& s) { return s.size(); }

}  // namespace

TEST(Channel, ABoundedChannelHoldsItsSenderBackWhileFull) {
  // A producer far ahead of its receiver fills the channel up to the bound and no
  // further than one item past it; every item arrives, in order. An item larger than
  // the whole bound still passes, alone.
  constexpr std::size_t kBound = 1000;
  orvo::Channel<std::string> ch;
  ch.set_bound(kBound, string_bytes);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 300; ++i) sizes.push_back(i == 150 ? 5000 : 1 + (i * 37) % 300);
  std::atomic<std::size_t> sent = 0;
  std::jthread producer([&] {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_FALSE(ch.send(std::string(sizes[i], static_cast<char>('a' + i % 26))));
      ++sent;
    }
  });
  std::size_t next = 0;
  std::vector<std::string> batch;
  while (next < sizes.size()) {
    ASSERT_TRUE(orvo::test_support::eventually([&] { return ch.queued_cost() >= kBound || sent == sizes.size(); }));
    // What is queued now lies among the items counted as sent and the one being sent.
    const std::size_t queued = ch.queued_cost();
    const std::size_t counted = sent;
    std::size_t largest_let_in = 0;
    for (std::size_t i = next; i <= counted && i < sizes.size(); ++i)
      largest_let_in = std::max(largest_let_in, sizes[i]);
    EXPECT_LT(queued, kBound + largest_let_in) << "after " << next << " items";
    // Alternately one item and a batch.
    if (next % 2 == 0) {
      auto item = ch.try_recv();
      ASSERT_TRUE(item);
      batch.assign(1, std::move(*item));
    } else {
      batch.clear();
      ASSERT_TRUE(ch.recv_all(batch));
    }
    for (const std::string& item : batch) {
      ASSERT_EQ(item, std::string(sizes[next], static_cast<char>('a' + next % 26)));
      ++next;
    }
  }
  EXPECT_EQ(ch.queued_cost(), 0u);
}

TEST(Channel, ASenderWaitingOnAFullChannelGetsItsItemBackWhenTheReceiversGo) {
  auto [tx, rx] = orvo::make_bounded_channel<std::string>(4, string_bytes);
  EXPECT_FALSE(tx.send("full"));
  std::optional<std::string> back;
  std::jthread waiting([&, tx = tx]() mutable { back = tx.send("late"); });
  rx.reset();
  waiting.join();
  EXPECT_EQ(back, "late");
}
