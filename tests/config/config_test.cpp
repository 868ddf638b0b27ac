/*
 * Checks how a configuration file becomes a Config, and the exact error text when it does not.
 * Most tests are tables: each case is written to a file in the fixture's temporary directory,
 * passed to Load, and compared with the expected fields or message. Several cases hold two faults
 * on purpose and so fix the order in which Load checks things. The environment variable
 * CREDENTIALS_DIRECTORY belongs to the whole process, so the fixture clears it before and after
 * each of its tests. The last tests cover the suggestion of misspelt keys, the shipped example and
 * the conversion of seconds to durations.
 */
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
  // GoogleTest creates a new fixture object for each test, so each one gets its own directory and
  // a counter that starts at 0.
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The token's third source; the tests that use it set it.
    ::unsetenv("CREDENTIALS_DIRECTORY");
  }
  // Clearing the variable here as well keeps a test that set it from changing the token lookup of
  // later tests in the same process, including those that do not use this fixture.
  void TearDown() override {
    ::unsetenv("CREDENTIALS_DIRECTORY");
    // The path is the template with letters and digits filled in, so it holds no quote that could
    // end the quoting. A recursive removal is needed because some tests make subdirectories and
    // FIFOs.
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Each call takes a new number, so files written earlier in a test stay in place and their paths
  // remain valid. The temporary stream is closed at the end of its statement, before the path is
  // returned, and binary mode keeps the bytes as given.
  std::string Write(const std::string& content) {
    const std::string path = dir_ + "/config-" + std::to_string(++count_) + ".json";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // `content` at dir_/name with exactly `mode` (the umask aside).
  std::string WriteAs(const std::string& name, const std::string& content, mode_t mode) {
    // The name may contain a subdirectory, as in credentials/agent_token, but that directory must
    // exist already, since the stream does not create it.
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    // The mode is set after the content is written, so a read-only mode such as 0400 does not get
    // in the way of writing. EXPECT is used because the fatal ASSERT form works only in functions
    // that return void.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }

  std::string dir_;
  // Shared by Write and by the tests that number their own files, so a name is not used twice
  // within a test as long as they all increment it first.
  int count_ = 0;
};

// Expected when the configuration gives no token, directly or by file, and no credential is found
// either.
constexpr const char* kTokenRequired =
    "agent_token is required (set agent_token or agent_token_file in the configuration file, "
    "or pass the credential agent_token with systemd's LoadCredential=)";

// The members without their braces, so that a case can put more keys behind them. As the last
// occurrence of a key wins, a case can also override one of these by repeating it.
constexpr const char* kRequired =
    R"("api_url":"wss://api.example/x","vm_id":"vm-1","agent_token":"tok")";

// The initial values are what a file with only the required keys must give, so a case names just
// the fields that differ. Some cases fill the leading fields by position and others use designated
// initializers, which must follow declaration order; moving a field can therefore change or break
// cases.
struct Want {
  std::string api_url = "wss://api.example/x";
  std::string vm_id = "vm-1";
  std::string token = "tok";
  // Intervals are whole seconds, as in the file; the conversion to durations is left to the
  // getters of Config.
  std::int64_t reconnect = 5;
  std::int64_t max_reconnect = 60;
  std::string pi = "pi";
  // 64 MiB, that is 64 * 1048576 bytes. The longest line below is 16 MiB and the message limit is
  // 64 MiB again.
  std::int64_t send_buffer = 67108864;
  std::int64_t max_line = 16777216;
  std::int64_t max_message = 67108864;
  std::vector<std::string> pi_args = {};
  bool resume = false;
  double jitter = 0;
  std::string metrics_file = "";
  std::int64_t metrics_interval = 15;
  std::int64_t ping = 30;
  std::int64_t hold = 0;
  bool compression = false;
  // Holds the keys in the order of their first appearance, each once, even if the file repeats
  // one.
  std::vector<std::string> unknown = {};
  std::string proxy = {};
};

struct GoodCase {
  const char* why;
  std::string content;
  Want want;
};

// Zero and null both select a default where one exists, and negative values do so for the
// reconnect and metrics intervals; negative byte limits, ping and hold are errors instead, tested
// in BadFiles. Keys that differ only in letter case count as the same key, so "PI_CLI_ARGS":["c"]
// after "pi_cli_args":["a","b"] leaves just "c".
TEST_F(ConfigTest, GoodFiles) {
  const std::string req = kRequired;
  // The buffer cases sit exactly on the limit: the send buffer must hold the longest line plus 64
  // bytes. A line of 33554432 needs 33554496, and the default line of 16777216 needs 16777280;
  // BadFiles tries one byte less for the latter. The reconnect interval may exceed its maximum, as
  // the two are not compared.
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
      // Keep-alive and holding.
      {"ping and hold as written", "{" + req + R"(,"ping_interval":8,"hold_while_disconnected":120})",
       {.ping = 8, .hold = 120}},
      {"the longest ping, a hold beyond a duration", "{" + req + R"(,"ping_interval":86400,"hold_while_disconnected":9223372036854775807})",
       {.ping = 86400, .hold = 9223372036854775807}},
      {"zero or null ping takes 30 s", "{" + req + R"(,"ping_interval":0,"PING_INTERVAL":null})", {}},
      {"zero hold holds nothing", "{" + req + R"(,"hold_while_disconnected":0})", {}},
      {"jitter 0", "{" + req + R"(,"reconnect_jitter":0})", {}},
      {"jitter 1", "{" + req + R"(,"reconnect_jitter":1})", {.jitter = 1}},
      {"jitter a fraction", "{" + req + R"(,"reconnect_jitter":0.25})", {.jitter = 0.25}},
      {"jitter with an exponent", "{" + req + R"(,"reconnect_jitter":5e-1})", {.jitter = 0.5}},
      {"jitter negative zero", "{" + req + R"(,"reconnect_jitter":-0.0})", {}},
      // The proxy is kept as written; its password is checked, not changed.
      {"proxy direct", "{" + req + R"(,"proxy_url":"direct"})", {.proxy = "direct"}},
      {"proxy with credentials", "{" + req + R"(,"proxy_url":"http://u%40x:p@ss@proxy.corp:3128/"})",
       {.proxy = "http://u%40x:p@ss@proxy.corp:3128/"}},
      {"empty proxy: the environment's", "{" + req + R"(,"proxy_url":""})", {}},
      // The metrics file.
      {"metrics file and interval as written",
       "{" + req + R"(,"metrics_file":"/var/lib/prometheus/node-exporter/corvane-agent.prom","metrics_interval":60})",
       {.metrics_file = "/var/lib/prometheus/node-exporter/corvane-agent.prom", .metrics_interval = 60}},
      {"zero metrics interval takes its default", "{" + req + R"(,"metrics_interval":0})", {}},
      {"negative metrics interval takes its default", "{" + req + R"(,"metrics_interval":-1})", {}},
      {"null metrics file: no file", "{" + req + R"(,"metrics_file":null,"metrics_interval":null})", {}},
      {"compression on", "{" + req + R"(,"compression":true})", {.compression = true}},
      {"compression off", "{" + req + R"(,"compression":false})", {}},
      {"compression null", "{" + req + R"(,"Compression":null})", {}},
  };
  for (const auto& c : cases) {
    const base::Result<Config> r = Load(Write(c.content));
    // A fatal check, since the lines below read a value that a failed load does not have. The text
    // in `why` tells which row of the table failed.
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
    // Exact comparison of doubles is sound here: 0, 0.25, 0.5 and 1 have exact binary forms, and
    // -0.0 compares equal to 0.
    EXPECT_EQ(cfg.ReconnectJitter, c.want.jitter) << c.why;
    EXPECT_EQ(cfg.MetricsFile, c.want.metrics_file) << c.why;
    EXPECT_EQ(cfg.MetricsInterval, c.want.metrics_interval) << c.why;
    // Compares the getter as well as the stored number, so a case of 60 must also come out as a
    // duration of 60 s and a defaulted one as 15 s.
    EXPECT_EQ(cfg.GetMetricsInterval(), std::chrono::seconds(c.want.metrics_interval)) << c.why;
    EXPECT_EQ(cfg.PingInterval, c.want.ping) << c.why;
    EXPECT_EQ(cfg.HoldWhileDisconnected, c.want.hold) << c.why;
    EXPECT_EQ(cfg.Compression, c.want.compression) << c.why;
    // A misspelt key does not make the load fail; this list is where it shows, while the field it
    // was meant for keeps its default.
    EXPECT_EQ(cfg.UnknownKeys, c.want.unknown) << c.why;
    EXPECT_EQ(cfg.ProxyURL, c.want.proxy) << c.why;
  }
}

// `s` as a JSON string (the test URLs hold no byte that needs an escape
// other than a double quote or a backslash).
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // A backslash goes in front of the two bytes that would otherwise end the string or start an
    // escape: a"b becomes "a\"b".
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
  // The large numbers catch a value that wraps: 65616 is 65536 + 80, and 18446744073709551696 is
  // 2^64 + 80, so both would look like port 80 after truncation to 16 or 64 bits. Other rows place
  // colons where they start no port: inside the brackets of an IPv6 address, in the user
  // information, and in the path, query or fragment.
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
    // The other two values are present and valid, so that the port alone decides the outcome.
    const base::Result<Config> r =
        Load(Write(R"({"api_url":)" + Quoted(c.url) + R"(,"vm_id":"v","agent_token":"t"})"));
    if (c.port.empty()) {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().text();
      // An accepted URL is kept byte for byte; the port 08080, for example, keeps its leading
      // zero.
      EXPECT_EQ(r.value().APIURL, c.url);
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      // The message repeats the port as written and not as a number: "00000" keeps its zeros and "
      // 80" its blank.
      EXPECT_EQ(r.error().text(),
                "api_url has an invalid port \"" + c.port + "\" (must be 1 to 65535)")
          << c.url;
    }
  }
}

// One edit is a missing, extra or replaced byte or a swap of two neighbours, and letter case does
// not count. A key further away gets an empty result: "vm" lacks three bytes of "vm_id", and
// "max_reconect_intervall" has both a missing and an extra byte.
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
  // Builds one object from the known keys, each with null. Null is accepted for text, numbers,
  // lists and booleans alike, so no value needs to match its key's type. The size is above 1 from
  // the second key on, which puts the commas only between members.
  for (const std::string_view k : KnownKeys()) {
    if (content.size() > 1) content += ',';
    content += '"';
    content += k;
    content += R"(":null)";
  }
  content += "}";
  char tmpl[] = "/tmp/corvane-config-test-XXXXXX";
  // This test does not use the ConfigTest fixture, so it makes its own directory and removes it,
  // after loading, with the two calls below.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/c.json";
  std::ofstream(path) << content;
  const base::Result<Config> r = Load(path);
  ::unlink(path.c_str());
  ::rmdir(tmpl);
  // All values are null, so the load must get past parsing and then stop at the first required
  // one, api_url.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "api_url is required");
}

// One file that must be refused. With prefix_only the start of the message is fixed and the
// parser's own wording behind it is left open.
struct BadCase {
  const char* why;
  std::string content;
  std::string error;  // exact text, or the prefix when `prefix_only`
  bool prefix_only = false;
};

// Rows with two faults fix the order of the checks, which is that of the code and not of the keys
// in the file. Parsing comes first, then the required values, the port, the byte limits, the agent
// arguments and the jitter; the ping and then the hold follow the jitter, as does the proxy. A
// changed order alters which message a user sees first.
TEST_F(ConfigTest, BadFiles) {
  const std::string req = kRequired;
  const std::string parse = "failed to parse config file: ";
  // Also expected when only one of the two keys is written, because the other then has its
  // default. A buffer of 16777279 is one byte short of 16777216 + 64, and a line limit of 67108865
  // already exceeds the default buffer of 67108864.
  const std::string room = "send_buffer_bytes must be at least max_line_bytes + 64";
  // Covers only the content of the strings; a list of the wrong type fails earlier, while parsing,
  // with a message that names the element, such as pi_cli_args[1].
  const std::string args = "pi_cli_args must be an array of strings without NUL bytes";
  const std::string jitter = "reconnect_jitter must be between 0 and 1";
  // With both limits at 9223372036854775807, adding 64 to the line limit would overflow int64, and
  // the case still expects the refusal for lack of room. For the jitter, 1e300 fits a double and
  // fails the range check, while 1e400 does not fit and fails in parsing. All three byte limits
  // are checked for size before buffer and line are compared, so a message limit of 1 is named
  // ahead of a buffer that is too small.
  const BadCase cases[] = {
      {"no keys at all", "{}", "api_url is required"},
      {"null document", "null", "api_url is required"},
      {"null document with white space", " null\n", "api_url is required"},
      {"only api_url", R"({"api_url":"u"})", "vm_id is required"},
      {"no token", R"({"api_url":"u","vm_id":"v"})", kTokenRequired},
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
      {"negative ping", "{" + req + R"(,"ping_interval":-1})", "ping_interval must not be negative"},
      {"ping over a day", "{" + req + R"(,"ping_interval":86401})", "ping_interval must be at most 86400"},
      {"negative hold", "{" + req + R"(,"hold_while_disconnected":-5})",
       "hold_while_disconnected must not be negative"},
      {"ping as a fraction", "{" + req + R"(,"ping_interval":0.5})",
       parse + "json: cannot unmarshal number 0.5 into field ping_interval of type int64"},
      {"the jitter comes before the ping, the ping before the hold",
       "{" + req + R"(,"hold_while_disconnected":-1,"ping_interval":-1,"reconnect_jitter":2})", jitter},
      {"the ping comes before the hold",
       "{" + req + R"(,"hold_while_disconnected":-1,"ping_interval":-1})", "ping_interval must not be negative"},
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
      {"jitter comes before the proxy", "{" + req + R"(,"reconnect_jitter":2,"proxy_url":"x"})", jitter},
      // The password never shows in the error.
      {"proxy of another scheme", "{" + req + R"(,"proxy_url":"socks5://u:s3cr3t@h:1080"})",
       "invalid proxy_url: unsupported proxy scheme \"socks5\" (only http:// is supported)"},
      {"proxy with a bad port", "{" + req + R"(,"proxy_url":"http://u:s3cr3t@h:99999"})",
       "invalid proxy_url: proxy URL has an invalid port \"99999\" (must be 1 to 65535)"},
      {"proxy as a string of another kind", "{" + req + R"(,"proxy_url":"none"})",
       "invalid proxy_url: proxy URL must be http://[user:password@]host[:port]"},
      {"proxy as a number", "{" + req + R"(,"proxy_url":3128})",
       parse + "json: cannot unmarshal number into field proxy_url of type string"},
  };
  for (const auto& c : cases) {
    const base::Result<Config> r = Load(Write(c.content));
    // Stops the test here on a wrong success, since the next line needs an error to read.
    ASSERT_FALSE(r.ok()) << c.why;
    const std::string& text = r.error().text();
    if (c.prefix_only) {
      // rfind with start position 0 can match only at the beginning, which makes it a test for the
      // prefix.
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.why << ": " << text;
      // The prefix alone would tell the user nothing about the fault, so something must follow it.
      EXPECT_GT(text.size(), c.error.size()) << c.why << ": the JSON fault is named";
    } else {
      EXPECT_EQ(text, c.error) << c.why;
    }
  }
}

// The word after the prefix tells the stage that failed: "open" for a path that cannot be opened,
// "read" for a directory, which opens but cannot be read. An empty path is passed on like others
// and leaves a gap in the message, "open : ".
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
    // The content {} would give "api_url is required" if it were read, so the expected message
    // shows that the load stopped at opening the file.
    const std::string locked = Write("{}");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(Load(locked).error().text(),
              "failed to read config file: open " + locked + ": permission denied");
  }
}

// Only a regular file is read, and at most 1 MiB of it: anything else is
// refused before a read, so neither a FIFO without a writer (which would
// block) nor an endless device (which would grow without bound) is read. A
// hang here shows as the test's time-out.
TEST_F(ConfigTest, FileKindsAndSize) {
  // No process opens this FIFO for writing, so a plain blocking open for reading would wait for
  // ever.
  const std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Valid JSON of exactly `size` bytes: the object, padded with blanks.
  auto padded = [&](std::size_t size) {
    // Starts with blanks only and lays the object over the front; JSON allows white space after
    // the value, so the result still parses. The size must be at least that of the object,
    // otherwise replace would make the string longer than asked.
    std::string content(size, ' ');
    const std::string object = std::string("{") + kRequired + "}";
    content.replace(0, object.size(), object);
    return content;
  };
  // The two files lie on either side of the limit: exactly kMaxFileBytes must load, and one byte
  // more must fail.
  const std::string exact = Write(padded(kMaxFileBytes));
  const std::string over = Write(padded(kMaxFileBytes + 1));
  // A sparse file far larger than memory would allow, were it read whole.
  const std::string huge = dir_ + "/huge.json";
  // Creates the file empty, because truncate works on an existing file only.
  std::ofstream(huge).close();
  // 64 GiB; the LL suffix makes the shift 64 bits wide, as the result does not fit a 32-bit int.
  // The file system need not store the hole, so the test costs hardly any disk space.
  ASSERT_EQ(::truncate(huge.c_str(), 64LL << 30), 0);
  const std::string read = "failed to read config file: read ";
  struct Case {
    std::string path;
    std::string error;  // empty: loads
  };
  // /dev/null would end at once if read, yet it is refused like /dev/zero: the kind of file
  // decides, not what it yields. The message names the kind, and a directory keeps the system's
  // own wording.
  const Case cases[] = {
      {exact, ""},
      {over, read + over + ": larger than 1048576 bytes (1 MiB)"},
      {huge, read + huge + ": larger than 1048576 bytes (1 MiB)"},
      {fifo, read + fifo + ": not a regular file (a FIFO)"},
      {"/dev/zero", read + "/dev/zero: not a regular file (a character device)"},
      {"/dev/null", read + "/dev/null: not a regular file (a character device)"},
      {dir_, read + dir_ + ": is a directory"},
  };
  for (const auto& c : cases) {
    const base::Result<Config> r = Load(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text();
      // The token shows that the padded file was really read and parsed, not just let through.
      EXPECT_EQ(r.value().AgentToken, "tok");
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// A NUL byte in any text value is refused by its key's name (matched as
// keys are, letter case aside), before any other check.
TEST_F(ConfigTest, NulByteInATextValue) {
  // The keys whose value is a single text and which this check covers by name. Any of them written
  // with a NUL byte must be refused under the lower-case key name.
  const std::vector<std::string> keys = {"api_url", "vm_id", "agent_token", "agent_token_file",
                                         "pi_cli_path"};
  for (const std::string& key : keys) {
    // The byte sits in the middle, alone and at the end. Treated as C strings these would pass for
    // "a", for an empty value and for "ab", so a check that stops at the first NUL would miss
    // them.
    for (const char* value : {R"(a\u0000b)", R"(\u0000)", R"(ab\u0000)"}) {
      // The key last, so that its value wins over kRequired's.
      const std::string content =
          std::string("{") + kRequired + ",\"" + key + "\":\"" + value + "\"}";
      const base::Result<Config> r = Load(Write(content));
      ASSERT_FALSE(r.ok()) << key << " " << value;
      // Even api_url, which is otherwise checked for presence first, gets this message and not the
      // one for a missing value.
      EXPECT_EQ(r.error().text(), key + " must not contain a NUL byte") << value;
    }
  }
  struct Case {
    const char* why;
    std::string content;
    std::string error;
  };
  // The third row sets both agent_token and agent_token_file, which is a fault of its own; the NUL
  // message must win over it. In the last row the NUL belongs to a key that is not known, so the
  // file loads.
  const Case cases[] = {
      {"the key as matched", R"({"API_URL":"ws://h\u0000x"})", "api_url must not contain a NUL byte"},
      {"before the required values", R"({"vm_id":"\u0000"})", "vm_id must not contain a NUL byte"},
      {"before the token's sources",
       R"({"api_url":"u","vm_id":"v","agent_token":"t","agent_token_file":"/x\u0000y"})",
       "agent_token_file must not contain a NUL byte"},
      {"an unknown key's value is not looked at",
       std::string("{") + kRequired + R"(,"note":"\u0000"})", ""},
  };
  for (const auto& c : cases) {
    const base::Result<Config> r = Load(Write(c.content));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.why << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.why;
      EXPECT_EQ(r.error().text(), c.error) << c.why;
    }
  }
  // A NUL byte written raw, not escaped, is no JSON string at all.
  const base::Result<Config> raw =
      Load(Write(std::string(R"({"api_url":"u","vm_id":"v","agent_token":"t)") + '\0' + "\"}"));
  // The raw byte was appended as a char to a std::string, because a string literal passed as a C
  // string would end at it. The parser has to refuse it, so the message is the parse error and not
  // the NUL message above.
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().text().rfind("failed to parse config file: ", 0), 0u) << raw.error().text();
}

// The token from exactly one of: the file's agent_token, agent_token_file,
// or the credential in $CREDENTIALS_DIRECTORY.
TEST_F(ConfigTest, TokenSources) {
  const std::string creds = dir_ + "/credentials";
  ASSERT_EQ(::mkdir(creds.c_str(), 0700), 0);
  // Left without its closing brace, so that each case can add its token keys and then close the
  // object.
  const std::string head = R"({"api_url":"u","vm_id":"v")";
  // Writes a numbered token file and returns its path. The calls stand inside the table, so these
  // files exist as soon as the table is built.
  auto token_file = [&](const std::string& content) {
    return WriteAs("token-" + std::to_string(++count_), content, 0600);
  };
  auto with_file = [&](const std::string& path) {
    return head + R"(,"agent_token_file":)" + Quoted(path) + "}";
  };
  const std::string fifo = dir_ + "/token-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Never created. It serves the missing-file case and also the one with both keys, where the
  // expected message shows that the conflict is reported without the file being read.
  const std::string missing = dir_ + "/no-token";
  // The loop rewrites this one path for each case that has a credential.
  const std::string credential = creds + "/agent_token";

  // A row expects either a token or an error, and an empty error means success. The credential's
  // content and the variable are separate, so a row can set the directory without the file in it,
  // or have the file without a usable directory.
  struct Case {
    const char* why;
    std::string content;
    const char* credential = nullptr;  // content of $CREDENTIALS_DIRECTORY/agent_token
    // Only null and "-" are told apart; with another value, such as the empty string used in the
    // table, the variable points to the credentials directory.
    const char* env = nullptr;         // $CREDENTIALS_DIRECTORY; null: unset
    std::string token = "";            // empty: `error`
    std::string error = "";
  };
  // At most one line end is taken off, and blanks stay: " s t \n" gives " s t ", and "secret\r\n"
  // gives "secret". After that, "a\n\n" still holds a line end and is refused as more than one
  // line, while "\n" leaves nothing and counts as empty. A token in the configuration or its token
  // file wins over the credential, but giving both of those is an error.
  std::vector<Case> cases = {
      {"in the file", head + R"(,"agent_token":"t"})", nullptr, nullptr, "t"},
      {"a file with LF", with_file(token_file("secret\n")), nullptr, nullptr, "secret"},
      {"a file with CRLF", with_file(token_file("secret\r\n")), nullptr, nullptr, "secret"},
      {"a file without a line end", with_file(token_file("secret")), nullptr, nullptr, "secret"},
      {"blanks are kept", with_file(token_file(" s t \n")), nullptr, nullptr, " s t "},
      {"an empty agent_token counts as absent",
       head + R"(,"agent_token":"","agent_token_file":)" + Quoted(token_file("f\n")) + "}",
       nullptr, nullptr, "f"},
      {"the credential", head + "}", "cred\n", "", "cred"},
      {"the credential with CRLF", head + "}", "cred\r\n", "", "cred"},
      {"the file's token before the credential", head + R"(,"agent_token":"t"})", "cred\n", "",
       "t"},
      {"the token file before the credential", with_file(token_file("f")), "cred\n", "", "f"},

      {"both keys, whatever the file holds",
       head + R"(,"agent_token":"t","agent_token_file":)" + Quoted(missing) + "}", nullptr,
       nullptr, "", "agent_token and agent_token_file are mutually exclusive"},
      {"neither", head + "}", nullptr, nullptr, "", kTokenRequired},
      {"neither, and the service has no such credential", head + "}", nullptr, "", "",
       kTokenRequired},
      {"an empty $CREDENTIALS_DIRECTORY is no directory", head + "}", "cred", "-", "",
       kTokenRequired},
      {"an empty token file", with_file(dir_ + "/token-empty"), nullptr, nullptr, "",
       "agent_token_file " + dir_ + "/token-empty is empty"},
      {"a token file of one line end", with_file(dir_ + "/token-lf"), nullptr, nullptr, "",
       "agent_token_file " + dir_ + "/token-lf is empty"},
      {"two lines", with_file(dir_ + "/token-two"), nullptr, nullptr, "",
       "agent_token_file " + dir_ + "/token-two must hold one line"},
      {"a blank line after the token", with_file(dir_ + "/token-blank"), nullptr, nullptr, "",
       "agent_token_file " + dir_ + "/token-blank must hold one line"},
      {"a NUL byte in the token", with_file(dir_ + "/token-nul"), nullptr, nullptr, "",
       "agent_token_file " + dir_ + "/token-nul must not contain a NUL byte"},
      {"a missing token file", with_file(missing), nullptr, nullptr, "",
       "failed to read agent_token_file: open " + missing + ": no such file or directory"},
      {"a token FIFO", with_file(fifo), nullptr, nullptr, "",
       "failed to read agent_token_file: read " + fifo + ": not a regular file (a FIFO)"},
      {"a token device", with_file("/dev/zero"), nullptr, nullptr, "",
       "failed to read agent_token_file: read /dev/zero: not a regular file (a character device)"},
      {"a token file over 1 MiB", with_file(dir_ + "/token-big"), nullptr, nullptr, "",
       "failed to read agent_token_file: read " + dir_ +
           "/token-big: larger than 1048576 bytes (1 MiB)"},
      {"an empty credential", head + "}", "", "", "", "credential " + credential + " is empty"},
      {"a credential of two lines", head + "}", "a\nb\n", "", "",
       "credential " + credential + " must hold one line"},
      {"the required values come first", R"({"api_url":"u"})", nullptr, nullptr, "",
       "vm_id is required"},
  };
  // The table above refers to these files by name only, so they can be written after it, but they
  // must exist before the loop starts.
  WriteAs("token-empty", "", 0600);
  WriteAs("token-lf", "\n", 0600);
  WriteAs("token-two", "a\nb\n", 0600);
  WriteAs("token-blank", "a\n\n", 0600);
  // The length is given because the constructor would otherwise stop at the NUL and leave just
  // "a". The four bytes are a, NUL, b and LF.
  WriteAs("token-nul", std::string("a\0b\n", 4), 0600);
  // One byte over the limit once the line end is added, so the size is refused before the one-line
  // rule matters.
  WriteAs("token-big", std::string(kMaxFileBytes, 'x') + "\n", 0600);

  for (const auto& c : cases) {
    ::unlink(credential.c_str());
    // Null leaves the credential absent, which is no fault in itself, whereas "" creates an empty
    // file, which is. The unlink above makes sure that no row sees the credential of the row
    // before.
    if (c.credential != nullptr) {
      std::ofstream(credential, std::ios::binary) << c.credential;
    }
    if (c.env == nullptr) {
      ::unsetenv("CREDENTIALS_DIRECTORY");
    } else {
      // "-" stands for the variable set but empty.
      ::setenv("CREDENTIALS_DIRECTORY", std::string(c.env) == "-" ? "" : creds.c_str(), 1);
    }
    // The environment must be set up before this call, as Load looks for the credential while it
    // runs.
    const base::Result<Config> r = Load(Write(c.content));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.why << ": " << r.error().text();
      EXPECT_EQ(r.value().AgentToken, c.token) << c.why;
    } else {
      ASSERT_FALSE(r.ok()) << c.why;
      EXPECT_EQ(r.error().text(), c.error) << c.why;
    }
  }

  // A credential that cannot be read, other than a missing one, is a fault.
  ::unlink(credential.c_str());
  // A directory takes the credential's place, which fails at reading and not as a missing file.
  // This holds for root too, unlike a file without read permission.
  ASSERT_EQ(::mkdir(credential.c_str(), 0700), 0);
  ::setenv("CREDENTIALS_DIRECTORY", creds.c_str(), 1);
  // The configuration names no token, so the lookup goes on to the credential.
  const base::Result<Config> r = Load(Write(head + "}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "failed to read credential agent_token: read " + credential + ": is a directory");
}

// The file that holds the token is named, with its mode, when group or
// others may read it; one without the token is not.
TEST_F(ConfigTest, TokenReadableByOthers) {
  // The token stands in the configuration file itself here, so the mode of that file is the one
  // that counts.
  const std::string with_token = std::string("{") + kRequired + "}";
  const std::string head = R"({"api_url":"u","vm_id":"v")";
  const std::string creds = dir_ + "/credentials";
  ASSERT_EQ(::mkdir(creds.c_str(), 0700), 0);
  // Readable by everyone, and still no warning is expected: files in the credentials directory are
  // left to the service manager.
  WriteAs("credentials/agent_token", "cred\n", 0644);
  // Describes the files to write and the warning to expect. The last three fields stay at false
  // and 0 for rows without a warning.
  struct Case {
    const char* why;
    // Mode of the configuration file. It matters only if that file holds the token itself; with a
    // separate token file, 0644 here gives no warning.
    mode_t config_mode;
    std::string content;
    std::string token_file;  // a token file of this name, 0600 unless `token_mode`
    mode_t token_mode = 0600;
    bool credentials = false;
    bool warned = false;
    // Tells which of the two files the warning must name: the token file if true, the
    // configuration file if false.
    bool is_token_file = false;
    unsigned mode = 0;
  };
  // Only the read bits of group and others matter: 0620 lets the group write and gives no warning,
  // while 0640 and 0604 each set one read bit and do. In the row for t-3 the configuration is 0644
  // and the token file 0640, and the token file is the one named.
  const Case cases[] = {
      {"owner only", 0600, with_token, ""},
      {"owner read only", 0400, with_token, ""},
      {"group may write but not read", 0620, with_token, ""},
      {"group may read", 0640, with_token, "", 0600, false, true, false, 0640},
      {"everyone may read", 0644, with_token, "", 0600, false, true, false, 0644},
      {"others may read", 0604, with_token, "", 0600, false, true, false, 0604},
      {"no token in the file", 0644, head + R"(,"agent_token_file":"TOKEN"})", "t-1"},
      {"a token file everyone may read", 0600, head + R"(,"agent_token_file":"TOKEN"})", "t-2",
       0644, false, true, true, 0644},
      {"a token file the group may read", 0644, head + R"(,"agent_token_file":"TOKEN"})", "t-3",
       0640, false, true, true, 0640},
      {"the credential is the service manager's", 0644, head + "}", "", 0600, true},
  };
  for (const auto& c : cases) {
    std::string content = c.content;
    std::string token_path;
    if (!c.token_file.empty()) {
      token_path = WriteAs(c.token_file, "secret\n", c.token_mode);
      // TOKEN marks where the path goes, and 5 is its length. The quotes are already in the text,
      // and the path needs no escape, being made of the fixture's directory and a plain name.
      content.replace(content.find("TOKEN"), 5, token_path);
    }
    if (c.credentials) {
      ::setenv("CREDENTIALS_DIRECTORY", creds.c_str(), 1);
    } else {
      ::unsetenv("CREDENTIALS_DIRECTORY");
    }
    // Written last, once the content holds the real path, and with the mode of the case. All modes
    // in the table let the owner read, so each load succeeds.
    const std::string path = WriteAs("config-" + std::to_string(++count_) + ".json", content,
                                     c.config_mode);
    const base::Result<Config> r = Load(path);
    ASSERT_TRUE(r.ok()) << c.why << ": " << r.error().text();
    const std::optional<Config::ReadableFile>& readable = r.value().ReadableToken;
    // A fatal check in both directions: an unexpected warning fails here as well as a missing one,
    // and the lines after it may rely on the value.
    ASSERT_EQ(readable.has_value(), c.warned) << c.why;
    if (!readable) continue;
    EXPECT_EQ(readable->path, c.is_token_file ? token_path : path) << c.why;
    // The expected mode is only the permission bits, such as 0640, without the bits for the file
    // type.
    EXPECT_EQ(readable->mode, c.mode) << c.why;
    EXPECT_EQ(readable->is_token_file, c.is_token_file) << c.why;
  }
}

TEST(ConfigExampleTest, ShippedExampleLoads) {
  // The two literals are joined by the compiler, so CORVANE_SOURCE_DIR must be defined as a string
  // literal by the build. The file is read from the source tree, which has to be present when the
  // test runs.
  const base::Result<Config> r = Load(CORVANE_SOURCE_DIR "/examples/config.json");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().APIURL, "ws://127.0.0.1:8080");
  EXPECT_EQ(r.value().VMID, "dev-vm");
  EXPECT_EQ(r.value().AgentToken, "dev-token");
  EXPECT_EQ(r.value().PiCLIPath, "pi");
  // The intervals are compared through the getters, so this holds whether the example writes them
  // out or leaves them to their defaults of 5 and 60.
  EXPECT_EQ(r.value().GetReconnectInterval(), 5s);
  EXPECT_EQ(r.value().GetMaxReconnectInterval(), 60s);
}

// A duration counts nanoseconds in 64 bits, so its maximum is about 9223372036.85 s. 9223372036 s
// still fits, as 9223372036000000000 ns, but one second more would overflow in the multiplication
// and must give the maximum instead.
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
    // The fields are set directly, without Load, so its limits do not apply: a ping interval far
    // above the 86400 allowed in a file can be converted here. The same number goes through four
    // getters, which shows that each of them clamps.
    Config cfg;
    cfg.ReconnectInterval = c.seconds;
    cfg.MaxReconnectInterval = c.seconds;
    cfg.PingInterval = c.seconds;
    cfg.HoldWhileDisconnected = c.seconds;
    EXPECT_EQ(cfg.GetReconnectInterval(), c.want) << c.seconds;
    EXPECT_EQ(cfg.GetMaxReconnectInterval(), c.want) << c.seconds;
    EXPECT_EQ(cfg.GetPingInterval(), c.want) << c.seconds;
    EXPECT_EQ(cfg.GetHoldWhileDisconnected(), c.want) << c.seconds;
  }
}

}  // namespace
}  // namespace corvane::config
