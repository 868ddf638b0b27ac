#include "sync/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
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

// A cancellation callback runs once, on the thread that cancels (also for a
// parent's cancellation), or at once when the context is already cancelled.
TEST(ContextTest, OnCancelRunsOnceOnTheCancellingThread) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  int calls = 0;
  std::thread::id ran_on;
  child->OnCancel([&] {
    ++calls;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(calls, 0);
  std::thread canceller([&] { root->Cancel(); });
  const std::thread::id canceller_id = canceller.get_id();
  canceller.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ran_on, canceller_id);
  child->Cancel();
  EXPECT_EQ(calls, 1);

  int late = 0;
  child->OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "already cancelled: at once";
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

// A consumer that waits with WaitAny and drains in batches, as the connection
// writer does, against producers that put runs of values, some inside a
// DeferredWakeups scope: no wake-up may be lost, whether the queue was empty
// at a put or the consumer was busy with the previous batch.
TEST(BoundedQueueTest, BatchConsumerMissesNoWakeUp) {
  constexpr int kProducers = 2;
  constexpr int kEach = 20000;
  BoundedQueue<std::pair<int, int>> q(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      int i = 0;
      for (int run = 0; i < kEach; ++run) {
        std::optional<DeferredWakeups> scope;
        if (run % 3 != 0) scope.emplace();  // every third run wakes at once
        for (int k = 0; k < 1 + run % 40 && i < kEach; ++k, ++i) {
          while (!q.TryPut({p, i})) std::this_thread::yield();
        }
      }
    });
  }
  DoneSignal never;
  std::vector<int> next(kProducers, 0);
  std::vector<std::pair<int, int>> batch;
  int got = 0;
  while (got < kProducers * kEach) {
    ASSERT_EQ(WaitAny({&never, &q}, 10s), 1u) << "a wake-up was lost after " << got << " values";
    batch.clear();
    q.TakeUpTo(batch, 64);
    for (auto [p, i] : batch) {
      ASSERT_EQ(i, next[p]) << "producer " << p;
      ++next[p];
    }
    got += static_cast<int>(batch.size());
  }
  for (auto& t : producers) t.join();
}

// Inside a scope the waiter sleeps on until the scope ends, unless the queue
// fills to a quarter of its capacity; nested scopes hand their wake-ups out.
TEST(BoundedQueueTest, DeferredWakeupsHoldTheWakeUpUntilTheScopeEndsOrTheQueueFills) {
  struct Case {
    const char* name;
    int puts;          // values put inside the scope(s)
    bool nested;       // the puts happen in an inner scope
    bool woken_early;  // the waiter wakes before the outermost scope ends
  };
  const Case cases[] = {
      {"one value", 1, false, false},
      {"below a quarter", 15, false, false},
      {"a quarter", 16, false, true},
      {"inner scope ends inside the outer", 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(64);
    DoneSignal never;
    // WaitAny checks the items once before subscribing and again after it;
    // the probe, listed after the queue, tells when the second check of the
    // queue has found it empty, so the waiter is sure to sleep on it.
    struct Probe final : Waitable {
      mutable std::atomic<int> checks{0};
      mutable DoneSignal subscribed;
      bool Ready() const override {
        if (checks.fetch_add(1) + 1 == 2) subscribed.Fire();
        return false;
      }
    } probe;
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
      EXPECT_EQ(WaitAny({&never, &q, &probe}, 10s), 1u);
      woken = true;
    });
    probe.subscribed.Wait();
    {
      DeferredWakeups outer;
      {
        std::optional<DeferredWakeups> inner;
        if (c.nested) inner.emplace();
        for (int i = 0; i < c.puts; ++i) ASSERT_TRUE(q.TryPut(i));
      }
      if (c.woken_early) {
        for (int i = 0; i < 1000 && !woken; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(woken);
      } else {
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(woken) << "woken before the scope ended";
      }
    }
    waiter.join();
    EXPECT_TRUE(woken);
  }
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
