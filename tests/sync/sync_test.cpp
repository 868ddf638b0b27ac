#include "sync/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvane::sync {
namespace {

using namespace std::chrono_literals;

TEST(DoneSignalTest, FiresOnceAndWakesEveryWaiter) {
  DoneSignal done;
  EXPECT_FALSE(done.Fired());
  EXPECT_FALSE(done.WaitFor(1ms));

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      done.Wait();
      woken.fetch_add(1);
    });
  }
  std::atomic<int> firers{0};
  std::vector<std::thread> firing;
  for (int i = 0; i < 4; ++i) {
    firing.emplace_back([&] {
      if (done.Fire()) firers.fetch_add(1);
    });
  }
  for (auto& t : firing) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(firers.load(), 1);
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(done.WaitFor(0ms));
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(root);

  EXPECT_TRUE(root->Err().ok());
  child->Cancel();
  EXPECT_TRUE(child->Cancelled());
  EXPECT_TRUE(grandchild->Cancelled());
  EXPECT_FALSE(root->Cancelled());
  EXPECT_FALSE(sibling->Cancelled());

  child->Cancel();  // twice is harmless
  root->Cancel();
  EXPECT_TRUE(sibling->Cancelled());
}

TEST(ContextTest, CancellationErrorIsOneValueComparedByIdentity) {
  auto ctx = Context::Background();
  ctx->Cancel();
  const base::Error err = ctx->Err();
  EXPECT_TRUE(err.Is(Canceled()));
  EXPECT_EQ(err.text(), "context canceled");
  // The same text is not the same error, and neither is a wrapped one.
  EXPECT_FALSE(base::Error("context canceled").Is(Canceled()));
  EXPECT_FALSE(base::Error::Wrap("failed to start process", err).Is(Canceled()));
}

TEST(ContextTest, DerivedFromCancelledParentStartsCancelled) {
  auto root = Context::Background();
  root->Cancel();
  EXPECT_TRUE(Context::WithCancel(root)->Cancelled());
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  // Every child made while another thread cancels the parent must end up
  // cancelled, whichever came first.
  for (int round = 0; round < 50; ++round) {
    auto root = Context::Background();
    std::vector<ContextPtr> kids(64);
    std::thread deriver([&] {
      for (auto& k : kids) k = Context::WithCancel(root);
    });
    std::thread canceller([&] { root->Cancel(); });
    deriver.join();
    canceller.join();
    for (auto& k : kids) EXPECT_TRUE(k->Cancelled());
  }
}

TEST(BoundedQueueTest, FifoAndRefusesWhenFull) {
  BoundedQueue<std::string> q(2);
  EXPECT_TRUE(q.TryPut(std::string("a")));
  EXPECT_TRUE(q.TryPut(std::string("b")));
  std::string c = "c";
  EXPECT_FALSE(q.TryPut(std::move(c)));
  EXPECT_EQ(c, "c");  // a refused value is left to the caller
  EXPECT_EQ(q.TryTake(), "a");
  EXPECT_TRUE(q.TryPut(std::string("c")));
  std::vector<std::string> out;
  EXPECT_EQ(q.TakeUpTo(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

TEST(BoundedQueueTest, ManyProducersOneConsumerKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  BoundedQueue<std::pair<int, int>> q(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        while (!q.TryPut({p, i})) std::this_thread::yield();
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto [p, i] = q.Take();
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
  }
  for (auto& t : producers) t.join();
}

TEST(WaitAnyTest, ReturnsFirstReadyOrTimesOut) {
  DoneSignal a, b;
  BoundedQueue<int> q(1);
  EXPECT_EQ(WaitAny({&a, &b, &q}, 5ms), std::nullopt);

  b.Fire();
  EXPECT_EQ(WaitAny({&a, &b, &q}, 0ms), 1u);
  a.Fire();
  EXPECT_EQ(WaitAny({&a, &b}), 0u);  // lowest index among the ready ones
}

TEST(WaitAnyTest, WakesOnEventsFromOtherThreads) {
  for (int round = 0; round < 100; ++round) {
    auto ctx = Context::Background();
    BoundedQueue<int> q(4);
    DoneSignal never;
    std::thread t;
    if (round % 2 == 0) {
      t = std::thread([&] { ctx->Cancel(); });
      EXPECT_EQ(WaitAny({&never, ctx.get(), &q}), 1u);
    } else {
      t = std::thread([&] { ASSERT_TRUE(q.TryPut(round)); });
      EXPECT_EQ(WaitAny({&never, ctx.get(), &q}), 2u);
      EXPECT_EQ(q.TryTake(), round);
    }
    t.join();
  }
}

TEST(WaitAnyTest, TimeoutIsHonoured) {
  DoneSignal never;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitAny({&never}, 30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(WaitAnyTest, HugeTimeoutWaitsInsteadOfOverflowing) {
  // A timeout of the largest duration must not wrap into the past.
  DoneSignal done;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    done.Fire();
  });
  DoneSignal never;
  EXPECT_EQ(WaitAny({&never, &done}, base::Duration::max()), 1u);
  t.join();
}

}  // namespace
}  // namespace corvane::sync
