#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
