#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
  std::vector<std::string> pi_args = {};
  bool resume = false;
  double jitter = 0;
  bool compression = false;
  std::vector<std::string> unknown = {};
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
      {"unknown keys are skipped with their values, and named once each",
       "{" + req + R"(,"comment":{"nested":[1,2,{"x":null}]},"other":"x","n":1.5e9,"other":1})",
       {.unknown = {"comment", "other", "n"}}},
      {"a misspelt key is unknown, its field keeps the default",
       "{" + req + R"(,"max_reconect_interval":10})",
       {.unknown = {"max_reconect_interval"}}},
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
           R"(,"send_buffer_bytes":65600,"max_line_bytes":65536,"max_message_bytes":65536})",
       {.send_buffer = 65600, .max_line = 65536, .max_message = 65536}},
      {"send buffer just room for the longest line and its bookkeeping",
       "{" + req + R"(,"send_buffer_bytes":33554496,"max_line_bytes":33554432})",
       {.send_buffer = 33554496, .max_line = 33554432}},
      {"a line limit above the default buffer needs a buffer to match",
       "{" + req + R"(,"send_buffer_bytes":134217728,"max_line_bytes":100000000})",
       {.send_buffer = 134217728, .max_line = 100000000}},
      {"a zero line limit takes 16 MiB, below the buffer given",
       "{" + req + R"(,"send_buffer_bytes":16777280,"max_line_bytes":0})",
       {.send_buffer = 16777280}},
      {"the message limit is not compared with the others",
       "{" + req + R"(,"max_message_bytes":9223372036854775807})",
       {.max_message = 9223372036854775807}},
      {"byte limit keys ignore letter case",
       "{" + req + R"(,"MAX_LINE_BYTES":70000})",
       {.max_line = 70000}},
      // Agent CLI arguments, resume, jitter.
      {"agent arguments as written, blanks and dashes kept",
       "{" + req + R"(,"pi_cli_args":["--model","x y","","-v","\u00e9"]})",
       {.pi_args = {"--model", "x y", "", "-v", "\xc3\xa9"}}},
      {"no agent arguments", "{" + req + R"(,"pi_cli_args":[]})", {}},
      {"null agent arguments", "{" + req + R"(,"pi_cli_args":null})", {}},
      {"the last list wins whole",
       "{" + req + R"(,"pi_cli_args":["a","b"],"PI_CLI_ARGS":["c"]})",
       {.pi_args = {"c"}}},
      {"resume on", "{" + req + R"(,"resume_session":true})", {.resume = true}},
      {"resume off", "{" + req + R"(,"resume_session":false})", {}},
      {"resume null", "{" + req + R"(,"resume_session":null})", {}},
      {"jitter 0", "{" + req + R"(,"reconnect_jitter":0})", {}},
      {"jitter 1", "{" + req + R"(,"reconnect_jitter":1})", {.jitter = 1}},
      {"jitter a fraction", "{" + req + R"(,"reconnect_jitter":0.25})", {.jitter = 0.25}},
      {"jitter with an exponent", "{" + req + R"(,"reconnect_jitter":5e-1})", {.jitter = 0.5}},
      {"jitter negative zero", "{" + req + R"(,"reconnect_jitter":-0.0})", {}},
      {"compression on", "{" + req + R"(,"compression":true})", {.compression = true}},
      {"compression off", "{" + req + R"(,"compression":false})", {}},
      {"compression null", "{" + req + R"(,"Compression":null})", {}},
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
    EXPECT_EQ(cfg.PiCLIArgs, c.want.pi_args) << c.why;
    EXPECT_EQ(cfg.ResumeSession, c.want.resume) << c.why;
    EXPECT_EQ(cfg.ReconnectJitter, c.want.jitter) << c.why;
    EXPECT_EQ(cfg.Compression, c.want.compression) << c.why;
    EXPECT_EQ(cfg.UnknownKeys, c.want.unknown) << c.why;
  }
}

// `s` as a JSON string (the test URLs hold no byte that needs an escape
// other than a double quote or a backslash).
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// A port written in api_url must be 1 to 65535 in decimal digits; the rest
// of the URL is left to the dial.
TEST_F(ConfigTest, APIURLPort) {
  struct Case {
    std::string url;
    std::string port;  // the port named in the error; empty: accepted
  };
  const Case cases[] = {
      {"ws://10.0.0.5:1", ""},
      {"ws://10.0.0.5:8080", ""},
      {"ws://10.0.0.5:65535", ""},
      {"ws://10.0.0.5:08080", ""},  // leading zeros: the value counts
      {"ws://10.0.0.5", ""},        // no port
      {"wss://api.example/agent", ""},
      {"ws://10.0.0.5:/x", ""},  // empty port: the scheme's default
      {"ws://[::1]:8080/x", ""},
      {"ws://[::1]/x", ""},
      {"ws://user:secret@host/x", ""},  // the colon of the user information
      {"ws://host/a:b?c=d:e#f:g", ""},  // colons after the authority
      {"not a url", ""},                // no "://": left to the dial
      {"ws://10.0.0.5:0", "0"},
      {"ws://10.0.0.5:00000", "00000"},
      {"ws://10.0.0.5:65536", "65536"},
      {"ws://10.0.0.5:65616", "65616"},  // would wrap to 80
      {"ws://10.0.0.5:18446744073709551696", "18446744073709551696"},
      {"ws://10.0.0.5:99999999999999999999/x?token=t", "99999999999999999999"},
      {"ws://host:http", "http"},
      {"ws://host:80a", "80a"},
      {"ws://host:-1", "-1"},
      {"ws://host: 80", " 80"},
      {"ws://[::1]:65536", "65536"},
      {"ws://[::1]:x", "x"},
      {"wss://user@host:70000?x", "70000"},
  };
  for (const auto& c : cases) {
    const base::Result<Config> r =
        Load(Write(R"({"api_url":)" + Quoted(c.url) + R"(,"vm_id":"v","agent_token":"t"})"));
    if (c.port.empty()) {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().text();
      EXPECT_EQ(r.value().APIURL, c.url);
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().text(),
                "api_url has an invalid port \"" + c.port + "\" (must be 1 to 65535)")
          << c.url;
    }
  }
}

TEST(ConfigKeysTest, SuggestsTheKeyOneEditAway) {
  const std::pair<std::string, std::string> cases[] = {
      {"max_reconect_interval", "max_reconnect_interval"},    // one byte missing
      {"max_reconnnect_interval", "max_reconnect_interval"},  // one byte more
      {"vm-id", "vm_id"},                                     // one byte replaced
      {"api_ulr", "api_url"},                                 // two neighbours swapped
      {"pi_cli_arg", "pi_cli_args"},
      {"pi_cli_paths", "pi_cli_path"},
      {"Resume_Sesion", "resume_session"},  // letter case aside
      {"reconnect_jiter", "reconnect_jitter"},
      {"comment", ""},
      {"vm", ""},
      {"max_reconect_intervall", ""},  // two edits
      {"", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(SuggestKey(key), want) << key;
  // Every known key is read: none is reported unknown.
  std::string content = "{";
  for (const std::string_view k : KnownKeys()) {
    if (content.size() > 1) content += ',';
    content += '"';
    content += k;
    content += R"(":null)";
  }
  content += "}";
  char tmpl[] = "/tmp/corvane-config-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/c.json";
  std::ofstream(path) << content;
  const base::Result<Config> r = Load(path);
  ::unlink(path.c_str());
  ::rmdir(tmpl);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "api_url is required");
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
  const std::string room = "send_buffer_bytes must be at least max_line_bytes + 64";
  const std::string args = "pi_cli_args must be an array of strings without NUL bytes";
  const std::string jitter = "reconnect_jitter must be between 0 and 1";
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
       room},
      {"send buffer below the line limit given",
       "{" + req + R"(,"send_buffer_bytes":100000,"max_line_bytes":100001})", room},
      {"send buffer equal to the line limit: no room for the bookkeeping",
       "{" + req + R"(,"send_buffer_bytes":65536,"max_line_bytes":65536})", room},
      {"send buffer one byte short of line and bookkeeping",
       "{" + req + R"(,"send_buffer_bytes":16777279})", room},
      {"line limit above the default send buffer", "{" + req + R"(,"max_line_bytes":67108865})",
       room},
      {"line limit at the top of int64",
       "{" + req +
           R"(,"send_buffer_bytes":9223372036854775807,"max_line_bytes":9223372036854775807})",
       room},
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
      // Agent CLI arguments, resume, jitter; the port of api_url.
      {"a NUL byte in an agent argument", "{" + req + R"(,"pi_cli_args":["a","b\u0000c"]})", args},
      {"agent arguments as one string", "{" + req + R"(,"pi_cli_args":"--model x"})",
       parse + "json: cannot unmarshal string into field pi_cli_args of type []string"},
      {"a number among the agent arguments", "{" + req + R"(,"pi_cli_args":["a",5]})",
       parse + "json: cannot unmarshal number into field pi_cli_args[1] of type string"},
      {"null among the agent arguments", "{" + req + R"(,"pi_cli_args":[null]})",
       parse + "json: cannot unmarshal null into field pi_cli_args[0] of type string"},
      {"nested agent arguments", "{" + req + R"(,"pi_cli_args":[["a"]]})",
       parse + "json: cannot unmarshal array into field pi_cli_args[0] of type string"},
      {"agent arguments cut short", "{" + req + R"(,"pi_cli_args":["a",})", parse, true},
      {"resume as a string", "{" + req + R"(,"resume_session":"true"})",
       parse + "json: cannot unmarshal string into field resume_session of type bool"},
      {"resume as a number", "{" + req + R"(,"resume_session":1})",
       parse + "json: cannot unmarshal number into field resume_session of type bool"},
      {"compression as a string", "{" + req + R"(,"compression":"on"})",
       parse + "json: cannot unmarshal string into field compression of type bool"},
      {"jitter above 1", "{" + req + R"(,"reconnect_jitter":1.0001})", jitter},
      {"jitter below 0", "{" + req + R"(,"reconnect_jitter":-0.1})", jitter},
      {"jitter far out", "{" + req + R"(,"reconnect_jitter":1e300})", jitter},
      {"jitter beyond a double", "{" + req + R"(,"reconnect_jitter":1e400})",
       parse + "json: cannot unmarshal number 1e400 into field reconnect_jitter of type float64"},
      {"jitter as a string", "{" + req + R"(,"reconnect_jitter":"0.5"})",
       parse + "json: cannot unmarshal string into field reconnect_jitter of type float64"},
      {"a bad port comes after the required values", R"({"api_url":"ws://h:0"})",
       "vm_id is required"},
      {"a bad port comes before the byte limits",
       R"({"api_url":"ws://h:0","vm_id":"v","agent_token":"t","max_line_bytes":1})",
       "api_url has an invalid port \"0\" (must be 1 to 65535)"},
      {"byte limits come before the agent arguments",
       "{" + req + R"(,"max_line_bytes":1,"pi_cli_args":["\u0000"],"reconnect_jitter":2})",
       "max_line_bytes must be at least 65536"},
      {"agent arguments come before the jitter",
       "{" + req + R"(,"pi_cli_args":["\u0000"],"reconnect_jitter":2})", args},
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
