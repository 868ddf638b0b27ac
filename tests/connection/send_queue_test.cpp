// The send queue on its own: the byte budget, batches handed back after a
// failed write, and the accounting of dropped agent lines.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection/send_queue.hpp"
#include "metrics/metrics.hpp"
#include "log/log.hpp"
#include "ws_test_util.hpp"

namespace corvane::connection {
namespace {

using namespace std::chrono_literals;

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

  // A run of puts wakes the consumer once, at the first.
  TakeAll(q);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.PutLine(m = "s"));
  EXPECT_EQ(wakes, 4);
}

std::string Notice(int n, std::string_view reason) {
  return EncodeAgentErrorPayload(kAgentError, DropNoticeText(n, reason));
}

// Time as the test says: the queue's clock.
struct FakeClock {
  SendQueue::Clock::time_point t = SendQueue::Clock::now();
  SendQueueOptions Options(std::chrono::milliseconds hold = 0ms) {
    SendQueueOptions o;
    o.hold = hold;
    o.now = [this] { return t; };
    return o;
  }
  void Advance(std::chrono::milliseconds d) { t += d; }
};

// The "Dropped agent output lines" log lines so far, as (count, reason).
std::vector<std::pair<std::int64_t, std::string>> DropLogs(testutil::LogCapture& logs) {
  static int marks = 0;
  const std::string mark = "log mark " + std::to_string(++marks);
  log::Warn(mark);
  EXPECT_TRUE(logs.lines().WaitFor(mark));
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const std::string& l : logs.lines().Matching("msg=\"Dropped agent output lines\"")) {
    const std::size_t c = l.find(" count=");
    const std::size_t r = l.find(" reason=\"");
    out.emplace_back(std::stoll(l.substr(c + 7)), l.substr(r + 9, l.find('"', r + 9) - r - 9));
  }
  return out;
}

// Drops are reported at most once a second, each report with the counts
// since the last: the caller logs a first drop only when no report came
// within the period, the API's notice goes with a line or on the timer once
// the period has passed, and the log's summary follows the same rule.
TEST(SendQueueTest, DropReportsComeAtMostOncePerPeriodWithTheCountsSinceTheLast) {
  testutil::LogCapture logs;
  FakeClock clock;
  SendQueue q(1u << 20, clock.Options());
  // Not connected: counted, nothing queued until a connection is up.
  EXPECT_TRUE(q.NoteDropped(kDropNotConnected));
  EXPECT_FALSE(q.NoteDropped(kDropNotConnected));
  EXPECT_FALSE(q.NoteDropped(kDropNotConnected));
  EXPECT_EQ(q.size(), 0u);
  q.SetOpen(true);
  std::string m;
  ASSERT_TRUE(q.PutLine(m = "a"));  // the gap's notice goes before it
  // Within the period: no log line of the caller's, no notice of its own.
  clock.Advance(100ms);
  EXPECT_FALSE(q.NoteDropped(kDropLineTooLong));
  ASSERT_TRUE(q.PutLine(m = "b"));
  clock.Advance(400ms);
  EXPECT_FALSE(q.NoteDropped(kDropLineTooLong));
  ASSERT_TRUE(q.PutLine(m = "c"));
  EXPECT_TRUE(DropLogs(logs).empty()) << "the first drop was logged by the caller at 0 s";
  // Both the notice and the log are due a period after the last of each.
  const auto due = q.NoticeDue();
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, clock.t + 500ms);
  q.FlushQuietNotices(*due - 1ms);
  EXPECT_EQ(q.size(), 4u);
  clock.Advance(500ms);
  q.FlushQuietNotices(clock.t);
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{Notice(3, "not connected"), "a", "b", "c",
                                                  Notice(2, "line too long")}));
  EXPECT_EQ(DropLogs(logs), (std::vector<std::pair<std::int64_t, std::string>>{
                                {3, "not connected"}, {2, "line too long"}}));
  EXPECT_FALSE(q.NoticeDue());
  // A report just came: the next drop is counted, not logged by the caller;
  // a period later a new cause is.
  clock.Advance(200ms);
  EXPECT_FALSE(q.NoteDropped(kDropQueueFull));
  clock.Advance(1000ms);
  EXPECT_TRUE(q.NoteDropped(kDropLineTooLong));
  EXPECT_FALSE(q.NoteDropped(kDropQueueFull));
  ASSERT_TRUE(q.PutLine(m = "d"));
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{Notice(2, "send buffer full"), Notice(1, "line too long"), "d"}))
      << "one notice per cause, in the order the causes came";
  clock.Advance(1000ms);
  q.FlushQuietNotices(clock.t);
  EXPECT_EQ(DropLogs(logs), (std::vector<std::pair<std::int64_t, std::string>>{
                                {3, "not connected"}, {2, "line too long"}, {2, "send buffer full"},
                                {1, "line too long"}}));
}

// The count in a notice "dropped N agent output lines: <reason>".
std::int64_t NoticeCount(const std::string& m) {
  const std::size_t at = m.find("dropped ");
  return at == std::string::npos ? -1 : std::stoll(m.substr(at + 8));
}

// Whatever the pattern of drops, every dropped line is counted once by the
// API's notices and once by the log, with at most one notice and one log
// line per cause a second.
TEST(SendQueueTest, EveryDropIsReportedOnceAndAtMostOnceASecond) {
  const struct {
    const char* name;
    const char* pattern;  // one step per letter: D a drop, L a line queued
    int repeat;
    std::chrono::milliseconds step;
  } cases[] = {
      {"a stall", "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDL",
       40, 5ms},
      {"a slow reader", "DDDL", 4000, 5ms},  // 20 s of drops between lines
      {"a flood", "DLDDLDDDDL", 3000, 1ms},
      {"drops far apart", "DL", 20, 1500ms},
  };
  for (const auto& c : cases) {
    testutil::LogCapture logs;
    FakeClock clock;
    SendQueue q(1u << 30, clock.Options());
    q.SetOpen(true);
    const auto start = clock.t;
    std::int64_t drops = 0;
    std::int64_t caller_logs = 0;
    std::string m;
    for (int r = 0; r < c.repeat; ++r) {
      for (const char* p = c.pattern; *p != '\0'; ++p) {
        if (*p == 'D') {
          ++drops;
          caller_logs += q.NoteDropped(kDropQueueFull) ? 1 : 0;
        } else {
          ASSERT_TRUE(q.PutLine(m = "line"));
        }
        if (const auto due = q.NoticeDue(); due && *due <= clock.t) q.FlushQuietNotices(clock.t);
        clock.Advance(c.step);
      }
    }
    clock.Advance(2000ms);
    q.FlushQuietNotices(clock.t);
    const double seconds = std::chrono::duration<double>(clock.t - start).count();
    std::int64_t noticed = 0;
    int notices = 0;
    for (const std::string& sent : TakeAll(q)) {
      if (sent == "line") continue;
      ++notices;
      noticed += NoticeCount(sent);
    }
    EXPECT_EQ(noticed, drops) << c.name;
    EXPECT_LE(notices, seconds + 1) << c.name;
    std::int64_t logged = 0;
    const auto summaries = DropLogs(logs);
    for (const auto& [n, reason] : summaries) logged += n;
    EXPECT_EQ(logged, drops) << c.name;
    EXPECT_LE(static_cast<double>(summaries.size() + caller_logs), 2 * (seconds + 1)) << c.name;
    EXPECT_FALSE(q.NoticeDue()) << c.name << ": nothing left to report";
  }
}

// A gap is reported once, whatever the room: its notices go with the first
// line accepted after it, never alone while lines are still being dropped
// (a notice fits where the line did not), or once the drops have paused.
TEST(SendQueueTest, AGapIsReportedOnceWithTheNextLineOrWhenDropsPause) {
  FakeClock clock;
  const std::size_t line = 1000;
  // Room for eight lines and a notice, not a ninth line.
  SendQueue q(8 * (line + kOverhead) + 200, clock.Options());
  q.SetOpen(true);
  std::string m;
  int queued = 0;
  while (q.PutLine(m = Msg(line, 'a'))) ++queued;
  ASSERT_EQ(queued, 8);
  q.NoteDropped(kDropQueueFull);
  for (int i = 0; i < 99; ++i) {
    std::string_view why;
    ASSERT_FALSE(q.PutLine(m = Msg(line, 'b'), &why));
    EXPECT_EQ(why, kDropQueueFull);
    q.NoteDropped(kDropQueueFull);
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

  // No line follows: the notice is due once the drops pause (and a period
  // after the last), and goes when there is room for it.
  clock.Advance(1000ms);
  q.FlushQuietNotices(clock.t);  // the log of the first gap
  EXPECT_FALSE(q.NoticeDue());
  while (q.PutLine(m = Msg(line, 'c'))) {
  }
  ASSERT_TRUE(q.Put(m = Msg(200 - kOverhead - 1, 'd')));  // the notice's room too
  q.NoteDropped(kDropQueueFull);
  q.NoteDropped(kDropQueueFull);
  const auto due = q.NoticeDue();
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, clock.t + SendQueue::kNoticeQuiet);
  q.FlushQuietNotices(*due - 1ms);
  q.FlushQuietNotices(*due);
  EXPECT_EQ(q.size(), 9u) << "no room for the notice yet";
  clock.t = *due;
  ASSERT_TRUE(q.TakeBatch(batch, 1, 1u << 20));
  q.FinishBatch(batch, 1);
  all = TakeAll(q);
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all.back(), Notice(2, "send buffer full"));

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
  // alone once the drops pause and the notices' period has passed.
  ASSERT_TRUE(q.PutLine(m = "after"));
  q.NoteDropped(kDropQueueFull);
  q.FlushQuietNotices(SendQueue::Clock::now() + SendQueue::kNoticeQuiet + std::chrono::seconds(1));
  EXPECT_EQ(TakeAll(q).size(), 6u);
  EXPECT_EQ(metrics::Collect(now).gap_notices - before.gap_notices, 5);
}

// Held while closed: lines wait for the next connection, each at most the
// hold; older ones leave one "too old" notice where they stood, also when
// they make room for newer lines or come back from a failed write.
TEST(SendQueueTest, LinesHeldWhileClosedGoOutInOrderOrLeaveATooOldNotice) {
  testutil::LogCapture logs;
  FakeClock clock;
  const std::size_t line = 1000;
  SendQueue q(3 * (line + kOverhead), clock.Options(10s));
  ASSERT_TRUE(q.holds());
  std::string m;
  for (const char c : {'a', 'b', 'c'}) ASSERT_TRUE(q.PutLine(m = Msg(line, c))) << c;
  clock.Advance(10s);
  // Full: the lines at their age make room.
  ASSERT_TRUE(q.PutLine(m = Msg(line, 'd')));
  clock.Advance(10s);
  ASSERT_TRUE(q.PutLine(m = Msg(line, 'e')));  // fits: nothing is looked at
  std::string_view why;
  ASSERT_TRUE(q.PutLine(m = Msg(line, 'f'), &why)) << why;  // d makes room
  // Other drops of the outage are told before the next line held.
  q.NoteDropped(kDropLineTooLong);
  EXPECT_FALSE(q.PutLine(m = Msg(line, 'g'), &why)) << "e and f are young";
  EXPECT_EQ(why, kDropQueueFull);
  q.NoteDropped(kDropQueueFull);
  clock.Advance(1s);
  std::string small = "h";  // a string of its own: m still holds g's room
  ASSERT_TRUE(q.PutLine(small));
  q.SetOpen(true);
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{Notice(4, "too old"), Msg(line, 'e'), Msg(line, 'f'),
                                                  Notice(1, "line too long"), Notice(1, "send buffer full"),
                                                  "h"}));

  // A batch that a failed connection hands back keeps its lines' ages.
  q.SetOpen(false);
  ASSERT_TRUE(q.PutLine(m = "i"));
  clock.Advance(5s);
  ASSERT_TRUE(q.PutLine(m = "j"));
  q.SetOpen(true);
  std::vector<std::string> batch;
  ASSERT_TRUE(q.TakeBatch(batch, 10, 1u << 20));
  EXPECT_EQ(batch, (std::vector<std::string>{"i", "j"}));
  q.FinishBatch(batch, 0);
  q.SetOpen(false);
  clock.Advance(6s);
  q.SetOpen(true);
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{Notice(1, "too old"), "j"}));
  clock.Advance(2s);
  q.FlushQuietNotices(clock.t);
  const auto logged = DropLogs(logs);
  std::int64_t too_old = 0;
  for (const auto& [n, reason] : logged) too_old += reason == "too old" ? n : 0;
  EXPECT_EQ(too_old, 5);

  // A hold as long as a duration goes never ends (and does not overflow).
  SendQueueOptions forever = clock.Options();
  forever.hold = SendQueue::Clock::duration::max();
  SendQueue kept(1u << 20, forever);
  ASSERT_TRUE(kept.PutLine(m = "kept"));
  clock.Advance(24h * 365);
  kept.SetOpen(true);
  EXPECT_EQ(TakeAll(kept), (std::vector<std::string>{"kept"}));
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

}  // namespace
}  // namespace corvane::connection
