// Pure parts of the connection client: token redaction, back-off sequence,
// outbound records, and Send before any connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "connection/client.hpp"

namespace corvane::connection {
namespace {

using namespace std::chrono_literals;

TEST(RedactURLTokenTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"wss://api.example/agent/connect?token=abc", "wss://api.example/agent/connect?token=[REDACTED]"},
      {"ws://h/agent/connect?token=abc&x=1", "ws://h/agent/connect?token=[REDACTED]&x=1"},
      // no "?token=": the "&token=" value is redacted
      {"ws://h/p?a=1&token=abc&b=2", "ws://h/p?a=1&token=[REDACTED]&b=2"},
      // only the first token parameter is touched
      {"ws://h/p?token=one&token=two", "ws://h/p?token=[REDACTED]&token=two"},
      // an empty value is replaced as well
      {"ws://h/p?token=&x=1", "ws://h/p?token=[REDACTED]&x=1"},
      {"ws://h/p?token=", "ws://h/p?token=[REDACTED]"},
      // "?token=" wins over an earlier "&token="
      {"ws://h/p&token=a?token=b", "ws://h/p&token=a?token=[REDACTED]"},
      // no token parameter: unchanged
      {"ws://h/agent/connect?tokens=abc", "ws://h/agent/connect?tokens=abc"},
      {"ws://h/agent/connect", "ws://h/agent/connect"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURLToken(c.in), c.want) << c.in;
}

base::Duration NextBackoff(Client& c) { return testing::CalculateBackoff(c); }

TEST(CalculateBackoffTest, DoublesToTheCapWithoutOverflow) {
  Config cfg = DefaultConfig();
  Client c(cfg, nullptr);
  const base::Duration want[] = {5s, 10s, 20s, 40s, 60s, 60s, 60s};
  for (auto w : want) EXPECT_EQ(NextBackoff(c), w);
  // After 31, 64 and 1000 failures in a row the delay is still the cap.
  for (int i = 7; i < 1000; ++i) {
    const base::Duration d = NextBackoff(c);
    ASSERT_EQ(d, 60s) << "failure " << i;
  }
}

TEST(CalculateBackoffTest, LargeIntervalsNeverOverflow) {
  Config cfg = DefaultConfig();
  cfg.ReconnectInterval = base::Duration(std::numeric_limits<std::int64_t>::max() / 3);
  cfg.MaxReconnectInterval = base::Duration(std::numeric_limits<std::int64_t>::max());
  Client c(cfg, nullptr);
  EXPECT_EQ(NextBackoff(c), cfg.ReconnectInterval);
  EXPECT_EQ(NextBackoff(c), cfg.ReconnectInterval * 2);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(NextBackoff(c), cfg.MaxReconnectInterval);
}

TEST(CalculateBackoffTest, IntervalAboveCapGivesCapEveryTime) {
  Config cfg = DefaultConfig();
  cfg.ReconnectInterval = 90s;
  cfg.MaxReconnectInterval = 60s;
  Client c(cfg, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(NextBackoff(c), 60s);
}

// With jitter j each delay lies in [(1 - j) * d, d] of the exact delay d
// at the same step, so the doubling and the cap hold; the draws differ.
TEST(CalculateBackoffJitterTest, EachDelayWithinItsShareOfTheExactOne) {
  struct Case {
    double jitter;
    double share;  // the share of d that may be taken off
  } cases[] = {
      {0.5, 0.5},
      {0.1, 0.1},
      {1.0, 1.0},  // anywhere from 0 to d
      {1.7, 1.0},  // above 1 taken as 1
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.ReconnectJitter = c.jitter;
    Client exact(DefaultConfig(), nullptr);
    Client jittered(cfg, nullptr);
    std::set<std::int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const base::Duration d = NextBackoff(exact);
      const base::Duration got = NextBackoff(jittered);
      const auto lo = static_cast<std::int64_t>(std::ceil((1 - c.share) * static_cast<double>(d.count())));
      ASSERT_LE(got, d) << "jitter " << c.jitter << " step " << i;
      ASSERT_GE(got.count(), lo) << "jitter " << c.jitter << " step " << i;
      ASSERT_LE(got, cfg.MaxReconnectInterval);
      seen.insert(got.count());
    }
    EXPECT_GT(seen.size(), 190u) << "jitter " << c.jitter;
  }
}

TEST(CalculateBackoffJitterTest, NoneZeroOrInvalidGivesExactDelays) {
  for (double j : {0.0, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
    Config cfg = DefaultConfig();
    cfg.ReconnectJitter = j;
    Client c(cfg, nullptr);
    for (auto w : {5s, 10s, 20s, 40s, 60s, 60s}) EXPECT_EQ(NextBackoff(c), w) << "jitter " << j;
  }
}

// Clients seed their own generators: two clients (two VMs) that fail
// together must not draw the same delays.
TEST(CalculateBackoffJitterTest, ClientsDrawApart) {
  Config cfg = DefaultConfig();
  cfg.ReconnectJitter = 0.5;
  Client a(cfg, nullptr);
  Client b(cfg, nullptr);
  int same = 0;
  for (int i = 0; i < 10; ++i) same += NextBackoff(a) == NextBackoff(b);
  EXPECT_LT(same, 10);
}

// The draw is uniform over the range: at the cap with j = 0.5, 4000 draws of
// a fixed seed have their mean near 45s and a quarter in each quarter.
TEST(CalculateBackoffJitterTest, UniformOverTheRange) {
  Config cfg = DefaultConfig();
  cfg.ReconnectInterval = 60s;
  cfg.ReconnectJitter = 0.5;
  Client c(cfg, nullptr);
  testing::SeedJitter(c, 19);
  constexpr int kDraws = 4000;
  double sum = 0;
  int quarters[4] = {};
  for (int i = 0; i < kDraws; ++i) {
    const double s = std::chrono::duration<double>(NextBackoff(c)).count();
    ASSERT_GE(s, 30.0);
    ASSERT_LE(s, 60.0);
    sum += s;
    ++quarters[std::min(3, static_cast<int>((s - 30.0) / 7.5))];
  }
  EXPECT_NEAR(sum / kDraws, 45.0, 0.6);  // standard error 0.14s
  for (int q : quarters) EXPECT_NEAR(q, kDraws / 4, 150) << "quarter counts";
}

TEST(CalculateBackoffJitterTest, LargeIntervalsStayInRange) {
  for (double j : {0.5, 1.0}) {
    Config cfg = DefaultConfig();
    cfg.ReconnectInterval = base::Duration(std::numeric_limits<std::int64_t>::max() / 3);
    cfg.MaxReconnectInterval = base::Duration(std::numeric_limits<std::int64_t>::max());
    cfg.ReconnectJitter = j;
    Client c(cfg, nullptr);
    for (int i = 0; i < 100; ++i) {
      const base::Duration d = NextBackoff(c);
      ASSERT_GE(d.count(), 0) << "jitter " << j << " step " << i;
      ASSERT_LE(d, cfg.MaxReconnectInterval);
      if (i >= 2) {
        ASSERT_GE(static_cast<double>(d.count()),
                  (1 - j) * static_cast<double>(cfg.MaxReconnectInterval.count()) * 0.999);
      }
    }
  }
}

TEST(DefaultConfigTest, Durations) {
  const Config c = DefaultConfig();
  EXPECT_EQ(c.ReconnectInterval, 5s);
  EXPECT_EQ(c.MaxReconnectInterval, 60s);
  EXPECT_EQ(c.PingInterval, 30s);
  EXPECT_EQ(c.PongWait, 60s);
  EXPECT_EQ(c.WriteWait, 10s);
  EXPECT_TRUE(c.URL.empty() && c.VMID.empty() && c.Token.empty());
}

TEST(PayloadTest, AgentEvent) {
  const std::pair<std::string_view, std::string_view> table[] = {{"text", "a<b"}};
  struct Case {
    const char* name;
    EventData data;
    const char* want;
  } cases[] = {
      {"absent data is left out", std::monostate{}, R"({"type":"agent_event","event":"output"})"},
      {"raw data is compacted and escaped", RawJSON{R"( {"a" : [1, "<x>"]} )"},
       R"({"type":"agent_event","event":"output","data":{"a":[1,"\u003cx\u003e"]}})"},
      {"table", json::StringTable(table), R"({"type":"agent_event","event":"output","data":{"text":"a\u003cb"}})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeAgentEventPayload(kAgentEvent, "output", c.data);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value(), c.want) << c.name;
  }
  EXPECT_FALSE(EncodeAgentEventPayload(kAgentEvent, "response", RawJSON{"{not json"}).ok());
}

TEST(PayloadTest, AgentError) {
  EXPECT_EQ(EncodeAgentErrorPayload(kAgentError, "bad \"x\"\n"),
            R"({"type":"agent_error","message":"bad \"x\"\n"})");
}

TEST(SendTest, RefusedWhileNotConnected) {
  Client c(DefaultConfig(), nullptr);
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(c.Send("x").text(), "not connected");
  EXPECT_EQ(c.SendError("boom").text(), "not connected");
  EXPECT_EQ(c.SendEvent("output", std::monostate{}).text(), "not connected");
  // Nothing is built while not connected, not even to find it invalid.
  EXPECT_EQ(c.SendEvent("response", RawJSON{"[1,"}).text(), "not connected");
}

}  // namespace
}  // namespace corvane::connection
