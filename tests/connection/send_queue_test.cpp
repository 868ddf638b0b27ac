// The send queue on its own: the byte budget, batches handed back after a
// failed write, and the accounting of dropped agent lines.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "connection/send_queue.hpp"
#include "metrics/metrics.hpp"
#include "ws_test_util.hpp"

namespace corvane::connection {
namespace {

constexpr std::size_t kOverhead = SendQueue::kMessageOverhead;

std::string Msg(std::size_t size, char c = 'x') { return std::string(size, c); }

// Takes everything queued, in batches of up to `max`.
std::vector<std::string> TakeAll(SendQueue& q, std::size_t max = 1000) {
  std::vector<std::string> all, batch;
  while (q.TakeBatch(batch, max, 1u << 30)) {
    all.insert(all.end(), batch.begin(), batch.end());
    q.FinishBatch(batch, batch.size());
  }
  return all;
}

TEST(SendQueueTest, BudgetCountsBytesAndBookkeeping) {
  struct Case {
    const char* name;
    std::size_t budget, size;
    int fits;  // messages of `size` accepted before the first refusal
    std::size_t capacity = 0;  // what each message holds, when more than its size
  } cases[] = {
      {"whole messages", 10 * (100 + kOverhead), 100, 10},
      {"one byte short of the tenth", 10 * (100 + kOverhead) - 1, 100, 9},
      // a flood of empty messages is bounded by their bookkeeping
      {"empty messages", 50 * kOverhead, 0, 50},
      {"larger than the budget", 1000, 2000, 0},
      // a message costs the memory it holds, not its size
      {"capacity counts", 10 * (1000 + kOverhead), 100, 10, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendQueue q(c.budget);
    int accepted = 0;
    for (int i = 0; i < 1000; ++i) {
      std::string m = Msg(c.size);
      m.reserve(c.capacity);
      if (!q.PutLine(m)) {
        EXPECT_EQ(m.size(), c.size) << "a refused message is left to the caller";
        break;
      }
      ++accepted;
    }
    EXPECT_EQ(accepted, c.fits);
    EXPECT_LE(q.used_bytes(), c.budget);
  }
}

TEST(SendQueueTest, UnwrittenMessagesGoBackToTheFrontInOrder) {
  SendQueue q(1u << 20);
  for (int i = 0; i < 6; ++i) {
    std::string m = std::to_string(i);
    ASSERT_TRUE(q.PutLine(m));
  }
  std::vector<std::string> batch;
  ASSERT_TRUE(q.TakeBatch(batch, 4, 1u << 20));
  ASSERT_EQ(batch.size(), 4u);
  // While a batch is out, its bytes still count, and no second batch is taken.
  EXPECT_EQ(q.used_bytes(), 6 * (1 + kOverhead));
  std::vector<std::string> other;
  EXPECT_FALSE(q.TakeBatch(other, 4, 1u << 20));
  std::string late = "6";
  ASSERT_TRUE(q.PutLine(late));
  // Two of the four were written; "2" and "3" come first next time.
  q.FinishBatch(batch, 2);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(q.used_bytes(), 5 * (1 + kOverhead));
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{"2", "3", "4", "5", "6"}));
  EXPECT_EQ(q.used_bytes(), 0u);
}

TEST(SendQueueTest, BatchesStopAtTheirByteLimitButTakeAtLeastOne) {
  SendQueue q(1u << 20);
  for (char c : {'a', 'b', 'c'}) {
    std::string m = Msg(1000, c);
    ASSERT_TRUE(q.PutLine(m));
  }
  std::vector<std::string> batch;
  ASSERT_TRUE(q.TakeBatch(batch, 10, 1500));
  EXPECT_EQ(batch.size(), 1u);
  q.FinishBatch(batch, 1);
  ASSERT_TRUE(q.TakeBatch(batch, 10, 10));
  EXPECT_EQ(batch.size(), 1u) << "a message larger than the limit still goes";
  q.FinishBatch(batch, 1);
}

TEST(SendQueueTest, WakesTheConsumerOncePerRun) {
  SendQueue q(1u << 20);
  int wakes = 0;
  q.SetWake([&] { ++wakes; });
  for (int i = 0; i < 3; ++i) {
    std::string m = "m";
    ASSERT_TRUE(q.PutLine(m));
  }
  EXPECT_EQ(wakes, 1);
  std::vector<std::string> batch;
  ASSERT_TRUE(q.TakeBatch(batch, 10, 1u << 20));
  std::string m = "during";
  ASSERT_TRUE(q.PutLine(m));
  EXPECT_EQ(wakes, 1) << "the consumer's run is still on";
  q.FinishBatch(batch, batch.size());
  ASSERT_TRUE(q.TakeBatch(batch, 10, 1u << 20));
  q.FinishBatch(batch, batch.size());
  EXPECT_FALSE(q.TakeBatch(batch, 10, 1u << 20));  // the run ends here
  ASSERT_TRUE(q.PutLine(m = "next"));
  EXPECT_EQ(wakes, 2);

  // A batch handed back by a consumer that has gone wakes the next one.
  ASSERT_TRUE(q.TakeBatch(batch, 10, 1u << 20));
  std::vector<std::string> none;
  EXPECT_FALSE(q.TakeBatch(none, 10, 1u << 20));
  q.FinishBatch(batch, 0);
  EXPECT_EQ(wakes, 3);

  // Inside a deferral scope, a run of puts wakes once, at the end.
  TakeAll(q);
  {
    sync::DeferredWakeups scope;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.PutLine(m = "s"));
    EXPECT_EQ(wakes, 3);
  }
  EXPECT_EQ(wakes, 4);
}

std::string Notice(int n, std::string_view reason) {
  return EncodeAgentErrorPayload(kAgentError, DropNoticeText(n, reason));
}

TEST(SendQueueTest, DropsAreLoggedOncePerRunAndReportedAtTheGap) {
  testutil::LogCapture logs;
  SendQueue q(1u << 20);
  // Not connected: counted, nothing queued until a connection is up.
  EXPECT_TRUE(q.NoteDropped(kDropNotConnected));
  EXPECT_FALSE(q.NoteDropped(kDropNotConnected));
  EXPECT_FALSE(q.NoteDropped(kDropNotConnected));
  EXPECT_EQ(q.size(), 0u);
  q.SetOpen(true);
  std::string m = "line";
  ASSERT_TRUE(q.PutLine(m));
  ASSERT_TRUE(logs.lines().WaitFor("msg=\"Dropped agent output lines\" count=3 reason=\"not connected\""));
  // A too-long line while open is reported at once; another cause starts a
  // run of its own.
  EXPECT_TRUE(q.NoteDropped(kDropLineTooLong));
  EXPECT_TRUE(q.NoteDropped(kDropNotConnected));
  EXPECT_FALSE(q.NoteDropped(kDropLineTooLong));
  ASSERT_TRUE(q.PutLine(m = "after"));
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{Notice(3, "not connected"), "line",
                                                  Notice(1, "line too long"), Notice(1, "not connected"),
                                                  Notice(1, "line too long"), "after"}));
  ASSERT_TRUE(logs.lines().WaitFor("msg=\"Dropped agent output lines\" count=2 reason=\"line too long\""));
  ASSERT_TRUE(logs.lines().WaitFor("msg=\"Dropped agent output lines\" count=1 reason=\"not connected\""));
  EXPECT_EQ(logs.lines().Matching("Dropped agent output lines").size(), 3u);
}

// A gap is reported once, whatever the room: its notices go with the first
// line accepted after it, never alone while lines are still being dropped
// (a notice fits where the line did not), or once the drops have paused.
TEST(SendQueueTest, AGapIsReportedOnceWithTheNextLineOrWhenDropsPause) {
  const std::size_t line = 1000;
  // Room for eight lines and a notice, not a ninth line.
  SendQueue q(8 * (line + kOverhead) + 200);
  q.SetOpen(true);
  std::string m;
  int queued = 0;
  while (q.PutLine(m = Msg(line, 'a'))) ++queued;
  ASSERT_EQ(queued, 8);
  EXPECT_TRUE(q.NoteDropped(kDropQueueFull));
  for (int i = 0; i < 99; ++i) {
    std::string_view why;
    ASSERT_FALSE(q.PutLine(m = Msg(line, 'b'), &why));
    EXPECT_EQ(why, kDropQueueFull);
    EXPECT_FALSE(q.NoteDropped(kDropQueueFull));
  }
  EXPECT_EQ(q.size(), 8u) << "no notice while the drops go on";
  // Room again: the next line goes, its gap's one notice before it.
  std::vector<std::string> batch;
  ASSERT_TRUE(q.TakeBatch(batch, 2, 1u << 20));
  q.FinishBatch(batch, 2);
  ASSERT_TRUE(q.PutLine(m = "small"));
  auto all = TakeAll(q);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[6], Notice(100, "send buffer full"));
  EXPECT_EQ(all[7], "small");

  // No line follows: the notice is due once the drops pause, and goes when
  // there is room for it.
  EXPECT_FALSE(q.NoticeDue());
  while (q.PutLine(m = Msg(line, 'c'))) {
  }
  ASSERT_TRUE(q.Put(m = Msg(200 - kOverhead - 1, 'd')));  // the notice's room too
  q.NoteDropped(kDropQueueFull);
  q.NoteDropped(kDropQueueFull);
  const auto due = q.NoticeDue();
  ASSERT_TRUE(due);
  q.FlushQuietNotices(*due - std::chrono::milliseconds(1));
  q.FlushQuietNotices(*due);
  EXPECT_EQ(q.size(), 9u) << "no room for the notice yet";
  std::this_thread::sleep_until(*due);
  ASSERT_TRUE(q.TakeBatch(batch, 1, 1u << 20));
  q.FinishBatch(batch, 1);
  all = TakeAll(q);
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all.back(), Notice(2, "send buffer full"));
  EXPECT_FALSE(q.NoticeDue());

  // A message larger than the whole budget: nothing follows, the notice
  // goes once the drops pause.
  SendQueue small(1000);
  small.SetOpen(true);
  ASSERT_FALSE(small.PutLine(m = Msg(5000)));
  EXPECT_TRUE(small.NoteDropped(kDropLineTooLong));
  small.FlushQuietNotices(SendQueue::Clock::now() + SendQueue::kNoticeQuiet);
  EXPECT_EQ(TakeAll(small), (std::vector<std::string>{Notice(1, "line too long")}));
}

// While the connection is down after a gap, a line is refused as "not
// connected" (it may not overtake the gap's notice), not as a full queue.
TEST(SendQueueTest, AClosedQueueAfterAGapRefusesLinesAsNotConnected) {
  SendQueue q(1u << 20);
  std::string m = "first";
  ASSERT_TRUE(q.PutLine(m));
  q.NoteDropped(kDropNotConnected);
  std::string_view why;
  EXPECT_FALSE(q.PutLine(m = "during", &why));
  EXPECT_EQ(why, kDropNotConnected);
  EXPECT_EQ(q.RefusalReason(), kDropNotConnected);
  q.NoteDropped(kDropNotConnected);
  q.SetOpen(true);
  EXPECT_EQ(q.RefusalReason(), kDropQueueFull);
  ASSERT_TRUE(q.PutLine(m = "after"));
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{"first", Notice(2, "not connected"), "after"}));
}

// The metrics count a message as sent once the connection has written it
// (not when it is taken: a batch handed back is sent later, and counted
// then), each drop under its reason's cause, and every gap notice queued,
// with a line or alone.
TEST(SendQueueTest, FeedsTheMetrics) {
  using metrics::DropCause;
  const auto now = std::chrono::steady_clock::now();
  const metrics::Snapshot before = metrics::Collect(now);
  SendQueue q(1u << 20);
  std::string m;
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(q.PutLine(m = text));
  std::vector<std::string> batch;
  ASSERT_TRUE(q.TakeBatch(batch, 3, 1u << 20));
  q.FinishBatch(batch, 1);  // "one" written, the rest back in the queue
  metrics::Snapshot mid = metrics::Collect(now);
  EXPECT_EQ(mid.sent_messages - before.sent_messages, 1);
  EXPECT_EQ(mid.sent_bytes - before.sent_bytes, 3);
  EXPECT_EQ(TakeAll(q).size(), 2u);
  mid = metrics::Collect(now);
  EXPECT_EQ(mid.sent_messages - before.sent_messages, 3);
  EXPECT_EQ(mid.sent_bytes - before.sent_bytes, 11);

  const struct {
    std::string_view reason;
    DropCause cause;
  } reasons[] = {
      {kDropNotConnected, DropCause::kNotConnected},
      {kDropQueueFull, DropCause::kBufferFull},
      {kDropLineTooLong, DropCause::kTooLong},
      {"failed to marshal event: x", DropCause::kOther},  // a refusal with no cause of its own
  };
  q.SetOpen(true);
  for (const auto& r : reasons) {
    const metrics::Snapshot b = metrics::Collect(now);
    q.NoteDropped(r.reason);
    const metrics::Snapshot a = metrics::Collect(now);
    for (std::size_t i = 0; i < metrics::kDropCauses; ++i) {
      EXPECT_EQ(a.dropped[i] - b.dropped[i], i == static_cast<std::size_t>(r.cause) ? 1 : 0)
          << r.reason << " as " << metrics::kDropCauseLabels[i];
    }
  }
  // Four causes in the gap: four notices with the next line, then one
  // alone once the drops pause.
  ASSERT_TRUE(q.PutLine(m = "after"));
  q.NoteDropped(kDropQueueFull);
  q.FlushQuietNotices(SendQueue::Clock::now() + SendQueue::kNoticeQuiet);
  EXPECT_EQ(TakeAll(q).size(), 6u);
  EXPECT_EQ(metrics::Collect(now).gap_notices - before.gap_notices, 5);
}

// Room held for a message being built counts against the budget until the
// message is queued or the room given back.
TEST(SendQueueTest, ReservedRoomCountsUntilTheMessageIsQueued) {
  SendQueue q(10 * (100 + kOverhead));
  std::string m;
  ASSERT_TRUE(q.Reserve(SendQueue::CostOf(1000)));
  EXPECT_FALSE(q.Reserve(SendQueue::CostOf(1000)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.PutLine(m = Msg(100))) << i;
  EXPECT_FALSE(q.PutLine(m = Msg(100)));
  m = Msg(1000);
  ASSERT_TRUE(q.PutLine(m, nullptr, SendQueue::CostOf(1000)));
  EXPECT_EQ(q.used_bytes(), 3 * (100 + kOverhead) + SendQueue::CostOf(1000));
  ASSERT_TRUE(q.Reserve(50));
  q.Release(50);
  EXPECT_EQ(q.used_bytes(), 3 * (100 + kOverhead) + SendQueue::CostOf(1000));
}

TEST(SendQueueTest, ADrainedBacklogIsReportedOnce) {
  SendQueue q(64u << 20);
  std::string m;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(q.PutLine(m = Msg(1u << 20)));
  EXPECT_FALSE(q.TakeDrainedBacklog());
  TakeAll(q);
  EXPECT_TRUE(q.TakeDrainedBacklog());
  EXPECT_FALSE(q.TakeDrainedBacklog());
  // A small run does not count.
  ASSERT_TRUE(q.PutLine(m = Msg(1000)));
  TakeAll(q);
  EXPECT_FALSE(q.TakeDrainedBacklog());
}

// Written small messages wait, bounded, for the next producer call to free
// them; large, inline and unwritten ones are never held.
TEST(SendQueueTest, WrittenSmallMessagesWaitBoundedForAProducerToFreeThem) {
  SendQueue q(64u << 20);
  std::string m;
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(q.PutLine(m = Msg(200)));
  TakeAll(q);
  EXPECT_GT(q.spent_bytes(), SendQueue::kSpentBytes / 2);
  EXPECT_LE(q.spent_bytes(), SendQueue::kSpentBytes) << "20,000 messages written, at most 1 MiB held";
  // Any producer call frees them, a refused one too.
  std::string huge = Msg(65u << 20);
  ASSERT_FALSE(q.Put(huge));
  EXPECT_EQ(q.spent_bytes(), 0u);

  struct Case {
    const char* name;
    std::size_t size;
    std::size_t written;  // of 10
    bool held;
  } cases[] = {
      {"small, written", 200, 10, true},
      {"small, unwritten: they go back to the queue", 200, 0, false},
      {"inline in the string", 5, 10, false},
      {"larger than a small message", SendQueue::kSpentMessageBytes + 1, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q.PutLine(m = "flush"));  // frees what a case before left
    TakeAll(q);
    ASSERT_TRUE(q.PutLine(m = "flush"));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.PutLine(m = Msg(c.size)));
    std::vector<std::string> batch;
    ASSERT_TRUE(q.TakeBatch(batch, 100, 1u << 20));
    q.FinishBatch(batch, c.written);
    EXPECT_EQ(q.spent_bytes() > 0, c.held);
    TakeAll(q);
  }
}

}  // namespace
}  // namespace corvane::connection
