// Pure parts of the connection client: token redaction, back-off sequence,
// outbound records, and Send before any connection.
#include <gtest/gtest.h>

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
