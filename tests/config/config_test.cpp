#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace corvane::config {
namespace {

using namespace std::chrono_literals;

// A temporary directory, removed with its files at the end of the test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Write(const std::string& content) {
    const std::string path = dir_ + "/config-" + std::to_string(++count_) + ".json";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
  int count_ = 0;
};

constexpr const char* kRequired =
    R"("api_url":"wss://api.example/x","vm_id":"vm-1","agent_token":"tok")";

struct Want {
  std::string api_url = "wss://api.example/x";
  std::string vm_id = "vm-1";
  std::string token = "tok";
  std::int64_t reconnect = 5;
  std::int64_t max_reconnect = 60;
  std::string pi = "pi";
  std::int64_t send_buffer = 67108864;
  std::int64_t max_line = 16777216;
  std::int64_t max_message = 67108864;
};

struct GoodCase {
  const char* why;
  std::string content;
  Want want;
};

TEST_F(ConfigTest, GoodFiles) {
  const std::string req = kRequired;
  const GoodCase cases[] = {
      {"only the required keys: defaults", "{" + req + "}", {}},
      {"every key",
       R"({"api_url":"ws://127.0.0.1:8080","vm_id":"dev-vm","agent_token":"dev-token",)"
       R"("reconnect_interval":2,"max_reconnect_interval":30,"pi_cli_path":"/usr/bin/pi"})",
       {"ws://127.0.0.1:8080", "dev-vm", "dev-token", 2, 30, "/usr/bin/pi"}},
      {"zero intervals take their defaults",
       "{" + req + R"(,"reconnect_interval":0,"max_reconnect_interval":0})",
       {}},
      {"negative intervals take their defaults",
       "{" + req + R"(,"reconnect_interval":-3,"max_reconnect_interval":-5})",
       {}},
      {"empty agent CLI path takes its default", "{" + req + R"(,"pi_cli_path":""})", {}},
      {"intervals are not compared",
       "{" + req + R"(,"reconnect_interval":30,"max_reconnect_interval":10})",
       {.reconnect = 30, .max_reconnect = 10}},
      {"a blank is a value, used unchanged",
       R"({"api_url":" ","vm_id":" vm ","agent_token":"\t"})",
       {" ", " vm ", "\t"}},
      {"unknown keys are skipped with their values",
       "{" + req + R"(,"comment":{"nested":[1,2,{"x":null}]},"other":"x","n":1.5e9})",
       {}},
      {"keys match ignoring letter case",
       R"({"API_URL":"u","Vm_Id":"v","AGENT_TOKEN":"t","Reconnect_Interval":7})",
       {"u", "v", "t", 7}},
      {"the last occurrence wins",
       "{" + req + R"(,"vm_id":"second","vm_id":"third"})",
       {.vm_id = "third"}},
      {"null leaves a field empty, so the default applies",
       "{" + req + R"(,"reconnect_interval":null,"pi_cli_path":null})",
       {}},
      {"white space around the value", " \t\r\n{" + req + "}\n\n", {}},
      {"largest interval",
       "{" + req + R"(,"reconnect_interval":9223372036854775807})",
       {.reconnect = 9223372036854775807}},
      {"zero byte limits take their defaults",
       "{" + req + R"(,"send_buffer_bytes":0,"max_line_bytes":0,"max_message_bytes":0})",
       {}},
      {"null byte limits take their defaults",
       "{" + req + R"(,"send_buffer_bytes":null,"max_line_bytes":null,"max_message_bytes":null})",
       {}},
      {"byte limits as written",
       "{" + req +
           R"(,"send_buffer_bytes":1000000,"max_line_bytes":200000,"max_message_bytes":300000})",
       {.send_buffer = 1000000, .max_line = 200000, .max_message = 300000}},
      {"the smallest byte limits",
       "{" + req +
           R"(,"send_buffer_bytes":65536,"max_line_bytes":65536,"max_message_bytes":65536})",
       {.send_buffer = 65536, .max_line = 65536, .max_message = 65536}},
      {"send buffer equal to the longest line",
       "{" + req + R"(,"send_buffer_bytes":33554432,"max_line_bytes":33554432})",
       {.send_buffer = 33554432, .max_line = 33554432}},
      {"a line limit above the default buffer needs a buffer to match",
       "{" + req + R"(,"send_buffer_bytes":134217728,"max_line_bytes":100000000})",
       {.send_buffer = 134217728, .max_line = 100000000}},
      {"a zero line limit takes 16 MiB, below the buffer given",
       "{" + req + R"(,"send_buffer_bytes":16777216,"max_line_bytes":0})",
       {.send_buffer = 16777216}},
      {"the message limit is not compared with the others",
       "{" + req + R"(,"max_message_bytes":9223372036854775807})",
       {.max_message = 9223372036854775807}},
      {"byte limit keys ignore letter case",
       "{" + req + R"(,"MAX_LINE_BYTES":70000})",
       {.max_line = 70000}},
  };
  for (const auto& c : cases) {
    const base::Result<Config> r = Load(Write(c.content));
    ASSERT_TRUE(r.ok()) << c.why << ": " << r.error().text();
    const Config& cfg = r.value();
    EXPECT_EQ(cfg.APIURL, c.want.api_url) << c.why;
    EXPECT_EQ(cfg.VMID, c.want.vm_id) << c.why;
    EXPECT_EQ(cfg.AgentToken, c.want.token) << c.why;
    EXPECT_EQ(cfg.ReconnectInterval, c.want.reconnect) << c.why;
    EXPECT_EQ(cfg.MaxReconnectInterval, c.want.max_reconnect) << c.why;
    EXPECT_EQ(cfg.PiCLIPath, c.want.pi) << c.why;
    EXPECT_EQ(cfg.SendBufferBytes, c.want.send_buffer) << c.why;
    EXPECT_EQ(cfg.MaxLineBytes, c.want.max_line) << c.why;
    EXPECT_EQ(cfg.MaxMessageBytes, c.want.max_message) << c.why;
  }
}

struct BadCase {
  const char* why;
  std::string content;
  std::string error;  // exact text, or the prefix when `prefix_only`
  bool prefix_only = false;
};

TEST_F(ConfigTest, BadFiles) {
  const std::string req = kRequired;
  const std::string parse = "failed to parse config file: ";
  const BadCase cases[] = {
      {"no keys at all", "{}", "api_url is required"},
      {"null document", "null", "api_url is required"},
      {"null document with white space", " null\n", "api_url is required"},
      {"only api_url", R"({"api_url":"u"})", "vm_id is required"},
      {"no token", R"({"api_url":"u","vm_id":"v"})", "agent_token is required"},
      {"empty text counts as missing", R"({"api_url":"","vm_id":"v","agent_token":"t"})",
       "api_url is required"},
      {"only the first missing key is named", R"({"agent_token":"t"})", "api_url is required"},
      {"empty file", "", parse, true},
      {"white space only", " \n", parse, true},
      {"byte order mark", "\xef\xbb\xbf{" + req + "}", parse, true},
      {"text after the value", "{" + req + "} {}", parse, true},
      {"syntax error", "{" + req + ",}", parse, true},
      {"array", "[]", parse, true},
      {"string", R"("x")", parse, true},
      {"number", "5", parse, true},
      {"true", "true", parse, true},
      {"false", "false", parse, true},
      {"interval as a string of digits", "{" + req + R"(,"reconnect_interval":"5"})", parse, true},
      {"interval with a fraction", "{" + req + R"(,"reconnect_interval":2.5})", parse, true},
      {"interval as 5.0", "{" + req + R"(,"reconnect_interval":5.0})", parse, true},
      {"interval with an exponent", "{" + req + R"(,"max_reconnect_interval":1e3})", parse, true},
      {"interval above int64", "{" + req + R"(,"reconnect_interval":9223372036854775808})", parse,
       true},
      {"number for a text field", R"({"api_url":1,"vm_id":"v","agent_token":"t"})", parse, true},
      {"object for a text field", R"({"api_url":{},"vm_id":"v","agent_token":"t"})", parse, true},
      {"bad field fails even when required keys are missing", R"({"pi_cli_path":true})", parse,
       true},
      // Byte limits: checked after the required values, in key order, the
      // first fault alone.
      {"negative send buffer", "{" + req + R"(,"send_buffer_bytes":-1})",
       "send_buffer_bytes must not be negative"},
      {"negative line limit", "{" + req + R"(,"max_line_bytes":-65536})",
       "max_line_bytes must not be negative"},
      {"negative message limit", "{" + req + R"(,"max_message_bytes":-9223372036854775808})",
       "max_message_bytes must not be negative"},
      {"send buffer below 65536", "{" + req + R"(,"send_buffer_bytes":65535})",
       "send_buffer_bytes must be at least 65536"},
      {"line limit of one byte", "{" + req + R"(,"max_line_bytes":1})",
       "max_line_bytes must be at least 65536"},
      {"message limit below 65536", "{" + req + R"(,"max_message_bytes":65535})",
       "max_message_bytes must be at least 65536"},
      {"send buffer below the default line limit", "{" + req + R"(,"send_buffer_bytes":16777215})",
       "send_buffer_bytes must be at least max_line_bytes"},
      {"send buffer below the line limit given",
       "{" + req + R"(,"send_buffer_bytes":100000,"max_line_bytes":100001})",
       "send_buffer_bytes must be at least max_line_bytes"},
      {"line limit above the default send buffer", "{" + req + R"(,"max_line_bytes":67108865})",
       "send_buffer_bytes must be at least max_line_bytes"},
      {"the first key's fault is named first",
       "{" + req + R"(,"max_message_bytes":-1,"max_line_bytes":1,"send_buffer_bytes":-1})",
       "send_buffer_bytes must not be negative"},
      {"a size fault comes before the comparison",
       "{" + req + R"(,"send_buffer_bytes":65536,"max_message_bytes":1})",
       "max_message_bytes must be at least 65536"},
      {"required values are checked before the limits", R"({"max_line_bytes":-1})",
       "api_url is required"},
      {"byte limit as a string of digits", "{" + req + R"(,"max_line_bytes":"100000"})", parse,
       true},
      {"byte limit with a fraction", "{" + req + R"(,"send_buffer_bytes":65536.5})", parse, true},
      {"byte limit above int64", "{" + req + R"(,"max_message_bytes":9223372036854775808})", parse,
       true},
  };
  for (const auto& c : cases) {
    const base::Result<Config> r = Load(Write(c.content));
    ASSERT_FALSE(r.ok()) << c.why;
    const std::string& text = r.error().text();
    if (c.prefix_only) {
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.why << ": " << text;
      EXPECT_GT(text.size(), c.error.size()) << c.why << ": the JSON fault is named";
    } else {
      EXPECT_EQ(text, c.error) << c.why;
    }
  }
}

TEST_F(ConfigTest, FileSystemErrors) {
  const std::string missing = dir_ + "/missing.json";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {missing, "failed to read config file: open " + missing + ": no such file or directory"},
      {dir_, "failed to read config file: read " + dir_ + ": is a directory"},
      {"", "failed to read config file: open : no such file or directory"},
      {dir_ + "/missing/x.json",
       "failed to read config file: open " + dir_ + "/missing/x.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    const base::Result<Config> r = Load(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().text(), c.error);
  }

  if (::geteuid() != 0) {  // root reads whatever the mode says
    const std::string locked = Write("{}");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(Load(locked).error().text(),
              "failed to read config file: open " + locked + ": permission denied");
  }
}

TEST(ConfigExampleTest, ShippedExampleLoads) {
  const base::Result<Config> r = Load(CORVANE_SOURCE_DIR "/examples/config.json");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().APIURL, "ws://127.0.0.1:8080");
  EXPECT_EQ(r.value().VMID, "dev-vm");
  EXPECT_EQ(r.value().AgentToken, "dev-token");
  EXPECT_EQ(r.value().PiCLIPath, "pi");
  EXPECT_EQ(r.value().GetReconnectInterval(), 5s);
  EXPECT_EQ(r.value().GetMaxReconnectInterval(), 60s);
}

TEST(ConfigDurationTest, SecondsBecomeDurations) {
  struct Case {
    std::int64_t seconds;
    base::Duration want;
  };
  const Case cases[] = {
      {5, 5s},
      {60, 60s},
      {2, 2s},
      {9223372036, base::Duration(9223372036000000000)},
      {9223372037, base::Duration::max()},  // clamped
      {9223372036854775807, base::Duration::max()},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ReconnectInterval = c.seconds;
    cfg.MaxReconnectInterval = c.seconds;
    EXPECT_EQ(cfg.GetReconnectInterval(), c.want) << c.seconds;
    EXPECT_EQ(cfg.GetMaxReconnectInterval(), c.want) << c.seconds;
  }
}

}  // namespace
}  // namespace corvane::config
