/*
 * Checks two halves of the metrics code: turning a snapshot into exposition text, and gathering
 * the process-wide counters into a snapshot. The rendering tests fill a Snapshot by hand and call
 * no hooks, so their expected text depends on nothing that ran earlier in the process. The
 * collecting tests call the hooks, take snapshots with Collect and compare differences, because
 * the totals carry over from one test to the next. Time is passed to Collect as an argument, which
 * lets a test look seconds or hours ahead without sleeping.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace corvane::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The arrays are filled by position, and the expected text fixes what each position means. For
// dropped, 4 is not_connected, 5 buffer_full, 6 too_long, 7 too_old and 8 other; for starts, 1 to
// 4 are start, prompt, new_session and restart. Reordering either enum therefore shows up as a
// wrong label in ExactText.
Snapshot Sample() {
  Snapshot s;
  s.version = "0.1.0";
  s.sent_messages = 3;
  s.sent_bytes = 120;
  s.received_messages = 2;
  s.received_bytes = 45;
  s.dropped = {4, 5, 6, 7, 8};
  s.gap_notices = 9;
  s.dials_connected = 1;
  s.dials_failed = 10;
  s.connected = true;
  // This is 61.023456789 s, and the expected text is 61.023, so one value covers both the leading
  // zero of the fraction and the digits cut off after the milliseconds.
  s.connected_time = 61s + 23456789ns;
  s.starts = {1, 2, 3, 4};
  s.exits_stopped = 5;
  s.exits_by_itself = 6;
  s.recent_restarts = 7;
  s.send_queue_bytes = 4096;
  return s;
}

// Every value of the sample is distinct, so a field written under another
// metric's name or label shows.
TEST(RenderTest, ExactText) {
  // The whole output is compared, so the order of the metrics, their HELP and TYPE lines and the
  // final newline are all fixed. Adjacent string literals are joined by the compiler: a HELP text
  // split over several source lines is still one output line, since only \n ends it.
  const std::string want =
      "# HELP corvane_agent_build_info The daemon's version, as a label; the value is always 1.\n"
      "# TYPE corvane_agent_build_info gauge\n"
      "corvane_agent_build_info{version=\"0.1.0\"} 1\n"
      "# HELP corvane_agent_api_sent_messages_total Messages written to the API: agent lines and "
      "the daemon's "
      "own messages.\n"
      "# TYPE corvane_agent_api_sent_messages_total counter\n"
      "corvane_agent_api_sent_messages_total 3\n"
      "# HELP corvane_agent_api_sent_bytes_total Bytes of the messages written to the API, without "
      "WebSocket "
      "framing.\n"
      "# TYPE corvane_agent_api_sent_bytes_total counter\n"
      "corvane_agent_api_sent_bytes_total 120\n"
      "# HELP corvane_agent_api_received_messages_total Messages read from the API.\n"
      "# TYPE corvane_agent_api_received_messages_total counter\n"
      "corvane_agent_api_received_messages_total 2\n"
      "# HELP corvane_agent_api_received_bytes_total Bytes of the messages read from the API, "
      "without "
      "WebSocket framing.\n"
      "# TYPE corvane_agent_api_received_bytes_total counter\n"
      "corvane_agent_api_received_bytes_total 45\n"
      "# HELP corvane_agent_dropped_lines_total Agent output lines not sent to the API, by cause.\n"
      "# TYPE corvane_agent_dropped_lines_total counter\n"
      "corvane_agent_dropped_lines_total{cause=\"not_connected\"} 4\n"
      "corvane_agent_dropped_lines_total{cause=\"buffer_full\"} 5\n"
      "corvane_agent_dropped_lines_total{cause=\"too_long\"} 6\n"
      "corvane_agent_dropped_lines_total{cause=\"too_old\"} 7\n"
      "corvane_agent_dropped_lines_total{cause=\"other\"} 8\n"
      "# HELP corvane_agent_gap_notices_total Notices of dropped lines queued for the API, one per "
      "cause of "
      "each gap.\n"
      "# TYPE corvane_agent_gap_notices_total counter\n"
      "corvane_agent_gap_notices_total 9\n"
      "# HELP corvane_agent_api_dials_total Dials of the API, by outcome.\n"
      "# TYPE corvane_agent_api_dials_total counter\n"
      "corvane_agent_api_dials_total{outcome=\"connected\"} 1\n"
      "corvane_agent_api_dials_total{outcome=\"failed\"} 10\n"
      "# HELP corvane_agent_api_connected 1 while the connection to the API is up, else 0.\n"
      "# TYPE corvane_agent_api_connected gauge\n"
      "corvane_agent_api_connected 1\n"
      "# HELP corvane_agent_api_connected_seconds_total Seconds the connection to the API has been "
      "up, over "
      "all connections.\n"
      "# TYPE corvane_agent_api_connected_seconds_total counter\n"
      "corvane_agent_api_connected_seconds_total 61.023\n"
      "# HELP corvane_agent_pi_starts_total Starts of the agent CLI, by cause.\n"
      "# TYPE corvane_agent_pi_starts_total counter\n"
      "corvane_agent_pi_starts_total{cause=\"start\"} 1\n"
      "corvane_agent_pi_starts_total{cause=\"prompt\"} 2\n"
      "corvane_agent_pi_starts_total{cause=\"new_session\"} 3\n"
      "corvane_agent_pi_starts_total{cause=\"restart\"} 4\n"
      "# HELP corvane_agent_pi_exits_total Exits of the agent CLI: stopped=\"true\" when the "
      "daemon asked it "
      "to end, \"false\" when it ended by itself.\n"
      "# TYPE corvane_agent_pi_exits_total counter\n"
      "corvane_agent_pi_exits_total{stopped=\"true\"} 5\n"
      "corvane_agent_pi_exits_total{stopped=\"false\"} 6\n"
      "# HELP corvane_agent_pi_recent_restarts Starts of the agent CLI other than the daemon's "
      "first (cause "
      "other than \"start\") in the last 10 minutes.\n"
      "# TYPE corvane_agent_pi_recent_restarts gauge\n"
      "corvane_agent_pi_recent_restarts 7\n"
      "# HELP corvane_agent_send_queue_bytes Bytes held by the send queue: messages waiting or "
      "being "
      "written, with their bookkeeping.\n"
      "# TYPE corvane_agent_send_queue_bytes gauge\n"
      "corvane_agent_send_queue_bytes 4096\n";
  EXPECT_EQ(Render(Sample()), want);
}

TEST(RenderTest, ConnectedSecondsKeepLeadingZerosOfTheFraction) {
  // With 5ms there are no whole seconds and the 5 must be padded to three digits, giving 0.005.
  // The last case is 400 days, 9600 hours or 34560000 seconds, which must be written in full and
  // not in exponent form.
  const struct {
    std::chrono::nanoseconds time;
    const char* text;
  } cases[] = {
      {0ns, "0.000"},         {5ms, "0.005"},  // not 0.5
      {999999ns, "0.000"},                     // truncated to whole milliseconds
      {10s + 50ms, "10.050"}, {std::chrono::hours(24 * 400), "34560000.000"},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.connected_time = c.time;
    // The leading newline ties the match to the start of a line, so the HELP and TYPE lines, which
    // also contain the name, cannot match. The trailing newline rejects extra digits, such as
    // 0.0050 for 0.005.
    const std::string line =
        std::string("\ncorvane_agent_api_connected_seconds_total ") + c.text + "\n";
    EXPECT_NE(Render(s).find(line), std::string::npos) << c.text;
  }
}

TEST(RenderTest, LabelValuesAreEscaped) {
  // The literals are escaped once more for C++. The fifth input is three characters, a backslash,
  // a quote and a line feed, and its output is six: each becomes a backslash followed by a second
  // character. A backslash added for the quote or the line feed must not itself be escaped again.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0.1.0", "0.1.0"}, {"a\"b", "a\\\"b"},        {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},  {"\\\"\n", "\\\\\\\"\\n"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;

  // The same escaping has to be applied by Render. A raw line feed in the version would split the
  // sample line in two, and a raw quote would end the label value early.
  Snapshot s;
  s.version = "1.0\"\n\\x";
  EXPECT_NE(Render(s).find("\ncorvane_agent_build_info{version=\"1.0\\\"\\n\\\\x\"} 1\n"),
            std::string::npos);
}

// The counters are process-wide: each case compares with a snapshot taken
// before it.
TEST(CollectTest, HooksCountWhereTheyAreCalled) {
  const Clock::time_point now = Clock::now();
  const Snapshot before = Collect(now);
  // The argument is the size in bytes, while each call counts one message: 10 and 5 give 2
  // messages and 15 bytes.
  MessageSent(10);
  MessageSent(5);
  MessageReceived(7);
  LinesDropped(DropCause::kTooLong, 1);
  LinesDropped(DropCause::kTooLong, 1);
  LinesDropped(DropCause::kTooOld, 1);
  GapNoticesQueued(2);
  // A count of zero must leave the total alone, so the expected difference stays 2.
  GapNoticesQueued(0);
  // The argument tells whether the dial succeeded, so these three calls make two failed and one
  // connected.
  Dialled(false);
  Dialled(false);
  Dialled(true);
  AgentStarted(StartCause::kStart);
  AgentStarted(StartCause::kPrompt);
  AgentStarted(StartCause::kNewSession);
  // True means the daemon asked for the exit, false that the agent ended by itself.
  AgentExited(true);
  AgentExited(false);
  AgentExited(false);
  const Snapshot after = Collect(now);

  EXPECT_EQ(after.sent_messages - before.sent_messages, 2);
  EXPECT_EQ(after.sent_bytes - before.sent_bytes, 15);
  EXPECT_EQ(after.received_messages - before.received_messages, 1);
  EXPECT_EQ(after.received_bytes - before.received_bytes, 7);
  // Indexed by cause: two calls for the third, kTooLong, and one for the fourth, kTooOld. The
  // zeros check that no other cause moved.
  const std::array<std::int64_t, kDropCauses> dropped = {0, 0, 2, 1, 0};
  for (std::size_t i = 0; i < kDropCauses; ++i) {
    EXPECT_EQ(after.dropped[i] - before.dropped[i], dropped[i]) << kDropCauseLabels[i];
  }
  EXPECT_EQ(after.gap_notices - before.gap_notices, 2);
  EXPECT_EQ(after.dials_connected - before.dials_connected, 1);
  EXPECT_EQ(after.dials_failed - before.dials_failed, 2);
  // One start for each of the first three causes and none for the last. restarts() leaves out the
  // first of them, so it grows by 1 + 1 + 0 = 2.
  const std::array<std::int64_t, kStartCauses> starts = {1, 1, 1, 0};
  for (std::size_t i = 0; i < kStartCauses; ++i) {
    EXPECT_EQ(after.starts[i] - before.starts[i], starts[i]) << kStartCauseLabels[i];
  }
  // The daemon's first start is not a restart.
  EXPECT_EQ(after.restarts() - before.restarts(), 2);
  EXPECT_EQ(after.exits_stopped - before.exits_stopped, 1);
  EXPECT_EQ(after.exits_by_itself - before.exits_by_itself, 2);
}

TEST(CollectTest, ConnectedTimeCountsTheOpenConnectionUpToNow) {
  // The connection state is shared by the whole process, so it is put into a known state before
  // the base time is read.
  SetConnected(false);
  const Snapshot idle = Collect(Clock::now());
  EXPECT_FALSE(idle.connected);

  SetConnected(true);
  SetConnected(true);  // no second start: the time is not reset
  // Read after SetConnected, so the connection began no later than t and a snapshot at t + 5s must
  // show at least 5s more. The upper bound of 6s leaves a second for delays between the calls.
  const Clock::time_point t = Clock::now();
  const Snapshot up = Collect(t + 5s);
  EXPECT_TRUE(up.connected);
  EXPECT_GE(up.connected_time - idle.connected_time, 5s);
  EXPECT_LT(up.connected_time - idle.connected_time, 6s);

  SetConnected(false);
  // Were the connection still counted as open, the hour ahead would add 3600 seconds; only the
  // short real time it was up may remain.
  const Snapshot down = Collect(Clock::now() + 1h);  // an ended connection no longer grows
  EXPECT_FALSE(down.connected);
  EXPECT_LT(down.connected_time - idle.connected_time, 1s);
  EXPECT_EQ(Collect(Clock::now() + 2h).connected_time, down.connected_time);
}

TEST(CollectTest, SendQueueBytesAreSummedOverRegisteredSources) {
  // The sum covers the sources of the whole process, so whatever is registered already is taken
  // off as a base.
  const std::int64_t base = Collect(Clock::now()).send_queue_bytes;
  {
    // A source is counted for as long as its SourceRegistration lives, so the inner block decides
    // when the sources go away.
    SourceRegistration a = RegisterSendQueueBytes([] { return std::size_t{100}; });
    SourceRegistration b = RegisterSendQueueBytes([] { return std::size_t{23}; });
    EXPECT_EQ(Collect(Clock::now()).send_queue_bytes - base, 123);
    // A move hands the registration over: the source must be neither lost nor counted twice, and
    // the sum stays 100 + 23 = 123.
    SourceRegistration moved = std::move(b);
    EXPECT_EQ(Collect(Clock::now()).send_queue_bytes - base, 123);
    a = SourceRegistration();  // unregisters the first
    EXPECT_EQ(Collect(Clock::now()).send_queue_bytes - base, 23);
  }
  // The end of the block destroyed the moved-to registration, which removes the remaining 23.
  EXPECT_EQ(Collect(Clock::now()).send_queue_bytes, base);
}

}  // namespace
}  // namespace corvane::metrics
