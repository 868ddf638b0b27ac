// Start-up of the built program: options, usage, configuration faults and the
// lines it logs, and what it tells the service manager over $NOTIFY_SOCKET.
// Every run is a real process; its stderr is a pipe, so the log layout is the
// plain one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "notify_socket.hpp"

// Runs the built agent as a real child process and checks its exit status, standard output and log
// against exact texts. Runs that end by themselves go through a helper that drains both pipes
// until they close and then reaps the child, after which the log is split into lines with their
// timestamps checked and cut off. The tests of the service manager start the program in the
// background instead, with its log in a file, follow it through a notification socket, end it with
// SIGTERM and must reap it themselves. Configuration files, logs and sockets live in a temporary
// directory made afresh for each test, and the child inherits this process's environment, so
// variables must be set or cleared before a run starts.
extern char** environ;

namespace {

const std::string kBinary = CORVANE_BINARY_DIR "/src/corvane-agent";
const std::string kFakePi = CORVANE_BINARY_DIR "/tests/fakes/fake-pi";
// The first line of every run; the version is the project's, from CMake.
const std::string kStartLine = "level=info msg=\"Starting Corvane Agent Wrapper\" version=" CORVANE_VERSION;

// The defaults are also what a failed spawn yields: status -1 and two empty strings. An expected
// status of 0, 1 or 2 therefore never matches a program that did not start.
struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs the program with `args` (argv[0] is kBinary), stdin from /dev/null.
Outcome RunAgent(const std::vector<std::string>& args) {
  // Close-on-exec keeps the original pipe descriptors out of the child. The copies that dup2 makes
  // on 1 and 2 do not carry the flag, so those two are the ones that stay open there.
  int out[2];
  int err[2];
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
  // used in a function that returns one.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // posix_spawn wants writable, null-terminated arrays of char*. The strings behind the pointers
  // must stay alive and unmoved until the call returns, so each pointer is taken only once its
  // string is in its final place.
  std::vector<char*> argv;
  std::string arg0 = kBinary;
  argv.push_back(arg0.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now. While one of them stayed open here, the reads below
  // would never see the end of the pipe, even after the child had exited.
  Outcome run;
  EXPECT_EQ(rc, 0) << "spawn " << kBinary;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }

  // Read both pipes until both reach their end.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Parallel to fds: index 0 is standard output, index 1 is standard error.
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  // Both pipes are drained together. Reading one to its end first could hang: the child would
  // block writing to the other once that was full, and so never close the first.
  while (open_count > 0) {
    // There is no time limit, so a run lasts until both pipes are closed by everyone who holds
    // them. Only use this helper for arguments with which the program ends by itself.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll failed";
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents although only POLLIN was asked for, so the closing of a pipe
      // leads to the read below, which then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor and reports no events for them, so the
        // finished pipe drops out while the other one goes on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  // Waits only after the pipes are drained, when the child can no longer be stuck on a full one. A
  // signal that interrupts the wait just repeats it.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

// True when `s` starts with `time="2006-01-02T15:04:05Z07:00" ` and sets
// `len` to the length of that item and its blank.
bool TimeItem(const std::string& s, std::size_t* len) {
  // d: a digit; the offset is "Z" or "+hh:mm"/"-hh:mm".
  const std::string head = "time=\"dddd-dd-ddTdd:dd:dd";
  // Guards the indexing below, and also makes position head.size() valid for the compare that
  // follows the loop.
  if (s.size() < head.size()) return false;
  // The pattern can use d for a digit because none of its literal characters is a d. All other
  // characters must match exactly.
  for (std::size_t i = 0; i < head.size(); ++i) {
    const bool ok = head[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == head[i];
    if (!ok) return false;
  }
  std::size_t i = head.size();
  // For time="2024-05-06T07:08:09Z" followed by a blank, the head takes 25 characters and this
  // tail 3, so len becomes 28. A shorter rest of the string simply compares unequal.
  if (s.compare(i, 3, "Z\" ") == 0) {
    *len = i + 3;
    return true;
  }
  // The sign was not fixed by the pattern and is tested on its own, which is why the loop starts
  // at 1. With a numeric offset the tail has 8 characters, so len is 25 + 8 = 33.
  const std::string offset = "+dd:dd\" ";
  if (s.size() < i + offset.size() || (s[i] != '+' && s[i] != '-')) return false;
  for (std::size_t k = 1; k < offset.size(); ++k) {
    const char c = s[i + k];
    const bool ok = offset[k] == 'd' ? (c >= '0' && c <= '9') : c == offset[k];
    if (!ok) return false;
  }
  *len = i + offset.size();
  return true;
}

// The log lines with their time item checked and removed:
// time="2006-01-02T15:04:05Z07:00" level=... becomes level=...
std::vector<std::string> LogLines(const std::string& err) {
  // Empty input gives an empty list, which is how the tests state that nothing was logged.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
    // An unfinished last line is reported as a failure but still kept. start then becomes
    // err.size() + 1, which ends the loop.
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    std::size_t len = 0;
    if (TimeItem(line, &len)) {
      lines.push_back(line.substr(len));
    } else {
      ADD_FAILURE() << "no timestamp: " << line;
      // Kept whole, so that later lines keep their positions and the comparison in the test shows
      // the odd line in its place.
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

// The full text expected on standard error. Its first line names the program by kBinary, the same
// string that RunAgent passes as argv[0].
std::string Usage() {
  return "Usage of " + kBinary +
         ":\n"
         "  -check-config\n"
         "    \tLoad and check the configuration file, print \"configuration OK\" and exit\n"
         "  -config string\n"
         "    \tPath to configuration file (default \"/etc/corvane/config.json\")\n"
         "  -debug\n"
         "    \tEnable debug logging\n"
         "  -version\n"
         "    \tPrint the version and exit\n";
}

// Gives each test its own directory. googletest calls TearDown also after a failed ASSERT in the
// test body, so the directory goes away in that case too.
class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/corvane-main-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Runs inherit this environment; the token comes from the files here.
    ::unsetenv("CREDENTIALS_DIRECTORY");
  }
  void TearDown() override {
    ::unsetenv("CREDENTIALS_DIRECTORY");
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Readable by the owner alone, as a file holding the token should be.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes and before a program reads it.
    std::ofstream(path, std::ios::binary) << content;
    // The mode is set explicitly because a newly created file's mode is cut down by the umask,
    // while chmod sets exactly the bits given. The tests that expect mode=0644 or mode=0640 in a
    // warning depend on that.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  // Absolute and without a trailing slash. Tests paste it unescaped into JSON strings and into a
  // quoted shell command, so it must not contain quotes or backslashes.
  std::string dir_;
};

// Standard error is compared as a whole and without LogLines: neither help nor an option fault may
// log anything, not even the start-up line. Help ends with status 0, a fault with 2.
TEST_F(MainTest, HelpAndOptionFaults) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Options are taken from left to right, so -help=1 wins before -bogus is looked at. Names must
  // match in full: -versions is not -version. A boolean accepts 1 but not 2 or yes.
  const Case cases[] = {
      {{"-h"}, 0, Usage()},
      {{"--help"}, 0, Usage()},
      {{"-help=1", "-bogus"}, 0, Usage()},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose\n" + Usage()},
      {{"-versions"}, 2, "flag provided but not defined: -versions\n" + Usage()},
      {{"-version=yes"}, 2, "invalid boolean value \"yes\" for -version: parse error\n" + Usage()},
      {{"-check-config=2"}, 2,
       "invalid boolean value \"2\" for -check-config: parse error\n" + Usage()},
      {{"-checkconfig"}, 2, "flag provided but not defined: -checkconfig\n" + Usage()},
      {{"-config"}, 2, "flag needs an argument: -config\n" + Usage()},
      {{"-debug=yes"}, 2, "invalid boolean value \"yes\" for -debug: parse error\n" + Usage()},
      {{"---x"}, 2, "bad flag syntax: ---x\n" + Usage()},
  };
  for (const auto& c : cases) {
    const Outcome run = RunAgent(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
    EXPECT_EQ(run.out, "") << c.args[0];
  }
}

TEST_F(MainTest, ConfigurationLoaded) {
  // The run that follows start-up ends at once: the agent CLI does not exist.
  // Only the two start-up lines are checked here; what the run logs after
  // them is not start-up's business.
  const std::string cfg = Write(
      "config.json", R"({"api_url":"ws://127.0.0.1:8080","vm_id":"dev-vm",)"
                     R"("agent_token":"dev-token","pi_cli_path":")" + dir_ + R"(/no-such-pi"})");
  // Both spellings of a value occur here: the URL is quoted in the log, while the plain word
  // dev-vm is not.
  const std::vector<std::string> want = {
      kStartLine,
      "level=info msg=\"Configuration loaded\" api_url=\"ws://127.0.0.1:8080\" vm_id=dev-vm"};
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"-config", cfg}},
      {{"--config=" + cfg}},
      {{"-config", cfg, "-debug=false"}},
      {{"-debug", "-config", cfg}},
      // The scan stops at "run": the -debug after it is not an option.
      {{"-config", cfg, "run", "-debug"}},
      {{"-config", cfg, "--", "-nonsense"}},
  };
  for (const auto& c : cases) {
    const Outcome run = RunAgent(c.args);
    const std::vector<std::string> lines = LogLines(run.err);
    // Stops the test before begin() + 2 below could run past the end of a shorter log.
    ASSERT_GE(lines.size(), 2u) << run.err;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), want)
        << c.args.back();
    // Covers the whole log and not just the two lines above, in the case with -debug as well.
    EXPECT_EQ(run.err.find("dev-token"), std::string::npos) << "the token is never logged";
    EXPECT_EQ(run.err.find("flag"), std::string::npos) << "no option fault";
    EXPECT_EQ(run.out, "");
  }
}

// Each fault is fatal at start, and -check-config reports it the same way
// (without the start-up line, since nothing starts) and with the same status.
TEST_F(MainTest, ConfigurationFaultsAreFatal) {
  const std::string missing = dir_ + "/missing.json";
  const std::string empty_object = Write("empty.json", "{}");
  const std::string token_only = Write("token.json", R"({"agent_token":"secret-token"})");
  const std::string small_buffer = Write(
      "small-buffer.json",
      R"({"api_url":"ws://127.0.0.1:1","vm_id":"v","agent_token":"secret-token",)"
      R"("send_buffer_bytes":65536,"max_line_bytes":131072})");
  // Equality is not enough: with max_line_bytes at 131072 the buffer needs at least 131072 + 64 =
  // 131136 bytes.
  const std::string line_sized_buffer = Write(
      "line-sized-buffer.json",
      R"({"api_url":"ws://127.0.0.1:1","vm_id":"v","agent_token":"secret-token",)"
      R"("send_buffer_bytes":131072,"max_line_bytes":131072})");
  // 65616 is 65536 + 80, so a port cut down to 16 bits would pass as 80. The message must quote
  // the number as it was written.
  const std::string bad_port = Write(
      "bad-port.json",
      R"({"api_url":"ws://10.0.0.5:65616","vm_id":"v","agent_token":"secret-token"})");
  // The 5 is the second element, and the message counts from zero: pi_cli_args[1].
  const std::string bad_type = Write(
      "bad-type.json",
      R"({"api_url":"ws://127.0.0.1:1","vm_id":"v","agent_token":"secret-token",)"
      R"("pi_cli_args":["--model",5]})");
  const std::string bad_jitter = Write(
      "bad-jitter.json",
      R"({"api_url":"ws://127.0.0.1:1","vm_id":"v","agent_token":"secret-token",)"
      R"("reconnect_jitter":1.5})");
  const std::string no_token =
      Write("no-token.json", R"({"api_url":"ws://127.0.0.1:1","vm_id":"v"})");
  // The token file does not exist, yet the expected error is about the two keys. The conflict must
  // therefore be found before the file is opened.
  const std::string both_tokens = Write(
      "both.json", R"({"api_url":"ws://127.0.0.1:1","vm_id":"v","agent_token":"secret-token",)"
                   R"("agent_token_file":"/nonexistent"})");
  // In a raw string the escape reaches the file as six characters. Only the JSON parser turns it
  // into a NUL byte in the middle of the URL.
  const std::string nul_url = Write(
      "nul-url.json", R"({"api_url":"ws://127.0.0.1:1\u0000x","vm_id":"v","agent_token":"secret-token"})");
  // No process ever opens this FIFO for writing, so an ordinary blocking open would wait forever,
  // and RunAgent with it.
  const std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit of 1048576. Blanks alone are not valid JSON either, so the expected
  // message also shows that the size is checked before parsing.
  const std::string big = Write("big.json", std::string(1048577, ' '));
  // A misspelt required key: the warning says which key was meant.
  const std::string misspelt = Write(
      "misspelt.json", R"({"api_ulr":"ws://127.0.0.1:1","vm_id":"v","agent_token":"secret-token"})");
  // The text after this prefix is a quoted log value, so quotes inside it are escaped once more:
  // \\\" in the source below stands for \" in the log.
  const std::string fatal = "level=fatal msg=\"Failed to load configuration\" ";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // after the start-up line
  };
  const Case cases[] = {
      {{"-config", missing},
       {fatal + "error=\"failed to read config file: open " + missing +
        ": no such file or directory\""}},
      {{"-config="}, {fatal + "error=\"failed to read config file: open : no such file or directory\""}},
      {{"-config", dir_},
       {fatal + "error=\"failed to read config file: read " + dir_ + ": is a directory\""}},
      {{"-config", empty_object}, {fatal + "error=\"api_url is required\""}},
      {{"-debug", "-config", token_only}, {fatal + "error=\"api_url is required\""}},
      {{"-config", small_buffer},
       {fatal + "error=\"send_buffer_bytes must be at least max_line_bytes + 64\""}},
      {{"-config", line_sized_buffer},
       {fatal + "error=\"send_buffer_bytes must be at least max_line_bytes + 64\""}},
      {{"-config", bad_port},
       {fatal + "error=\"api_url has an invalid port \\\"65616\\\" (must be 1 to 65535)\""}},
      {{"-config", bad_type},
       {fatal + "error=\"failed to parse config file: json: cannot unmarshal number into field "
                "pi_cli_args[1] of type string\""}},
      {{"-config", bad_jitter}, {fatal + "error=\"reconnect_jitter must be between 0 and 1\""}},
      {{"-config", no_token},
       {fatal + "error=\"agent_token is required (set agent_token or agent_token_file in the "
                "configuration file, or pass the credential agent_token with systemd's "
                "LoadCredential=)\""}},
      {{"-config", both_tokens},
       {fatal + "error=\"agent_token and agent_token_file are mutually exclusive\""}},
      {{"-config", nul_url}, {fatal + "error=\"api_url must not contain a NUL byte\""}},
      // Neither blocks nor grows: each is refused before or at the limit.
      {{"-config", fifo},
       {fatal + "error=\"failed to read config file: read " + fifo +
        ": not a regular file (a FIFO)\""}},
      {{"-config", "/dev/zero"},
       {fatal + "error=\"failed to read config file: read /dev/zero: not a regular file (a "
                "character device)\""}},
      {{"-config", big},
       {fatal + "error=\"failed to read config file: read " + big +
        ": larger than 1048576 bytes (1 MiB)\""}},
      {{"-config", misspelt},
       {"level=warning msg=\"Unknown configuration key ignored\" hint=\"did you mean "
        "\\\"api_url\\\"?\" key=api_ulr",
        fatal + "error=\"api_url is required\""}},
  };
  for (const auto& c : cases) {
    // The same expectations hold for both ways of running. They differ only in the start-up line,
    // which is put in front of the wanted lines for a real start.
    for (const bool check : {false, true}) {
      std::vector<std::string> args = c.args;
      if (check) args.insert(args.begin(), "-check-config");
      const Outcome run = RunAgent(args);
      EXPECT_EQ(run.status, 1) << c.args.back() << " check " << check;
      std::vector<std::string> want = c.lines;
      if (!check) want.insert(want.begin(), kStartLine);
      // Compares the complete list, so an additional line after the fatal one fails the test as
      // well.
      EXPECT_EQ(LogLines(run.err), want) << "check " << check;
      EXPECT_EQ(run.err.find("secret-token"), std::string::npos);
      EXPECT_EQ(run.out, "") << "check " << check;
    }
  }
}

TEST_F(MainTest, VersionAndCheckConfig) {
  const std::string version = "corvane-agent " CORVANE_VERSION "\n";
  // The agent CLI does not exist and nothing listens at the API's port: a
  // check that started either would log it.
  const std::string good = Write(
      "good.json", R"({"api_url":"ws://127.0.0.1:1","vm_id":"v","agent_token":"secret-token",)"
                   R"("pi_cli_path":")" + dir_ + R"(/no-such-pi","pi_cli_args":["-x"],)"
                   R"("resume_session":true,"reconnect_jitter":0.5})");
  // Three different unknown keys, with comment given twice. The list below has one warning for
  // each key, in the order of first appearance, and Max_Line_Byte still gets its hint despite the
  // capitals.
  const std::string unknown = Write(
      "unknown.json",
      R"({"api_url":"ws://127.0.0.1:1","vm_id":"v","agent_token":"secret-token",)"
      R"("max_reconect_interval":10,"comment":{"x":1},"Max_Line_Byte":70000,"comment":2})");
  const std::vector<std::string> warnings = {
      "level=warning msg=\"Unknown configuration key ignored\" hint=\"did you mean "
      "\\\"max_reconnect_interval\\\"?\" key=max_reconect_interval",
      "level=warning msg=\"Unknown configuration key ignored\" key=comment",
      "level=warning msg=\"Unknown configuration key ignored\" hint=\"did you mean "
      "\\\"max_line_bytes\\\"?\" key=Max_Line_Byte",
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> lines;
  };
  // -version wins over everything else: the path /nonexistent causes no error, and the file with
  // unknown keys causes no warnings. The empty lists demand an empty log.
  const Case cases[] = {
      {{"-version"}, version, {}},
      {{"--version"}, version, {}},
      {{"-version=true", "-config", "/nonexistent"}, version, {}},
      {{"-version", "-check-config", "-config", unknown}, version, {}},  // the version first
      {{"-check-config", "-config", good}, "configuration OK\n", {}},
      {{"--check-config", "--config=" + good, "-debug"}, "configuration OK\n", {}},
      {{"-check-config", "-config", unknown}, "configuration OK\n", warnings},
  };
  for (const auto& c : cases) {
    const Outcome run = RunAgent(c.args);
    EXPECT_EQ(run.status, 0) << c.args[0];
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(LogLines(run.err), c.lines) << c.args[0];
  }

  // At start the same warnings come before "Configuration loaded", and the
  // start goes on with the defaults.
  const Outcome run = RunAgent({"-config", unknown});
  std::vector<std::string> want = {kStartLine};
  want.insert(want.end(), warnings.begin(), warnings.end());
  want.push_back(
      "level=info msg=\"Configuration loaded\" api_url=\"ws://127.0.0.1:1\" vm_id=v");
  const std::vector<std::string> lines = LogLines(run.err);
  // Only the beginning of the log is compared, since the run goes on after loading. This check
  // keeps begin() + want.size() within the list.
  ASSERT_GE(lines.size(), want.size()) << run.err;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
  EXPECT_EQ(run.out, "");
}

// A token that group or others may read is warned about, at start and by
// -check-config, with the file's mode; the start goes on. The token may come
// from a file of its own or from the service manager's credential.
TEST_F(MainTest, TokenSourcesAndReadableTokenWarning) {
  // Deliberately left without its closing brace: each file below adds its own token key, or
  // nothing, and then closes the object.
  const std::string head = R"({"api_url":"ws://127.0.0.1:1","vm_id":"v",)"
                           R"("pi_cli_path":")" + dir_ + R"(/no-such-pi")";
  const std::string in_file_0644 =
      Write("open.json", head + R"(,"agent_token":"secret-token"})", 0644);
  const std::string in_file_0640 =
      Write("group.json", head + R"(,"agent_token":"secret-token"})", 0640);
  // The two token files end in LF and CR LF. Both must be accepted, so neither line ending may
  // make the token invalid.
  const std::string token_0644 = Write("token-open", "secret-token\n", 0644);
  const std::string token_0600 = Write("token", "secret-token\r\n", 0600);
  // The configuration file may be read by others once the token is elsewhere.
  const std::string uses_open_file =
      Write("uses-open.json", head + R"(,"agent_token_file":")" + token_0644 + R"("})", 0644);
  const std::string uses_file =
      Write("uses.json", head + R"(,"agent_token_file":")" + token_0600 + R"("})", 0644);
  // Names no token at all, so its result depends on CREDENTIALS_DIRECTORY alone: accepted with the
  // variable set, refused at the end of this test without it.
  const std::string uses_credential = Write("credential.json", head + "}", 0644);
  const std::string creds = dir_ + "/credentials";
  ASSERT_EQ(::mkdir(creds.c_str(), 0700), 0);
  // Write does not create directories, so the mkdir above has to come first.
  Write("credentials/agent_token", "secret-token\n", 0400);

  const std::string config_warning =
      "level=warning msg=\"Configuration file holding the token is readable by others\" ";
  const std::string token_warning = "level=warning msg=\"Token file is readable by others\" ";
  struct Case {
    std::string config;
    bool credentials;
    std::vector<std::string> warnings;
  };
  // In the third case both files have mode 0644, but only the token file is warned about, because
  // the configuration file itself holds no token.
  const Case cases[] = {
      {in_file_0644, false, {config_warning + "mode=0644 path=" + in_file_0644}},
      {in_file_0640, false, {config_warning + "mode=0640 path=" + in_file_0640}},
      {uses_open_file, false, {token_warning + "mode=0644 path=" + token_0644}},
      {uses_file, false, {}},
      {uses_credential, true, {}},
  };
  // The variable is changed in this process and reaches the program by inheritance. It is set or
  // cleared in every round, so no case sees the setting of the one before.
  for (const auto& c : cases) {
    if (c.credentials) {
      ::setenv("CREDENTIALS_DIRECTORY", creds.c_str(), 1);
    } else {
      ::unsetenv("CREDENTIALS_DIRECTORY");
    }
    const Outcome check = RunAgent({"-check-config", "-config", c.config});
    EXPECT_EQ(check.status, 0) << c.config << ": " << check.err;
    EXPECT_EQ(check.out, "configuration OK\n") << c.config;
    // The check logs the warnings and nothing else. The real start below has the same warnings
    // between its start-up line and "Configuration loaded".
    EXPECT_EQ(LogLines(check.err), c.warnings) << c.config;

    const Outcome run = RunAgent({"-config", c.config});
    std::vector<std::string> want = {kStartLine};
    want.insert(want.end(), c.warnings.begin(), c.warnings.end());
    want.push_back("level=info msg=\"Configuration loaded\" api_url=\"ws://127.0.0.1:1\" vm_id=v");
    const std::vector<std::string> lines = LogLines(run.err);
    ASSERT_GE(lines.size(), want.size()) << run.err;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want)
        << c.config;
    EXPECT_EQ(run.err.find("secret-token"), std::string::npos) << "the token is never logged";
  }

  // Without the credential the same file has no token.
  ::unsetenv("CREDENTIALS_DIRECTORY");
  const Outcome run = RunAgent({"-check-config", "-config", uses_credential});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("agent_token is required"), std::string::npos) << run.err;
}

TEST_F(MainTest, DefaultPathWithoutArguments) {
  // The expected error needs the default file to be absent. On a machine that has one, the program
  // would load it and could really start.
  if (::access("/etc/corvane/config.json", F_OK) == 0) {
    GTEST_SKIP() << "/etc/corvane/config.json exists on this machine";
  }
  const Outcome run = RunAgent({});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> want = {
      kStartLine,
      "level=fatal msg=\"Failed to load configuration\" error=\"failed to read config file: "
      "open /etc/corvane/config.json: no such file or directory\""};
  EXPECT_EQ(LogLines(run.err), want);
}

// ---- The service manager's view ----

// Starts the program with `env` added to this process's environment, stdin
// from /dev/null and stderr into `log_path`; returns its pid.
pid_t SpawnAgent(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& log_path) {
  // Does not wait for the program; the caller has to reap it with WaitExit. The log goes to a file
  // because nobody reads while the program runs, and an undrained pipe could fill and block it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> strings = {kBinary};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  // The given entries stand before the inherited ones. If a name occurs twice, a lookup such as
  // getenv finds the first entry, so env takes precedence over this process's environment.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status, or -1 for a signal or no exit within ~10 s (then killed).
int WaitExit(pid_t pid) {
  int wstatus = 0;
  // At most 1000 rounds of 10 ms each. With WNOHANG waitpid returns 0 while the child is still
  // running.
  for (int i = 0; i < 1000; ++i) {
    const pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &wstatus, 0);
  // SIGKILL cannot be caught or ignored, so the blocking wait above comes back and leaves no
  // zombie behind.
  return -1;
}

// A file that cannot be opened gives an empty string, which callers use to poll for a file that is
// yet to appear. Reading to the end instead of asking for the size also suits /proc, whose files
// report a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MainTest, NotifiesTheServiceManager) {
  using std::chrono::milliseconds;
  corvane::testutil::NotifySocket sock(dir_ + "/notify.sock");
  // WATCHDOG_USEC is in microseconds: 2000000 is 2 s, and the pings are expected at half of that.
  // The pid of the fake CLI is later read from the path in FAKE_PI_PID_FILE.
  const std::vector<std::string> env = {"NOTIFY_SOCKET=" + sock.name(), "WATCHDOG_USEC=2000000",
                                        "FAKE_PI_PID_FILE=" + dir_ + "/pi.pid"};
  // Nothing listens on the API's port: the daemon is ready all the same.
  const std::string cfg = Write("config.json", R"({"api_url":"ws://127.0.0.1:9","vm_id":"v","agent_token":"t",)"
                                               R"("reconnect_interval":1,"pi_cli_path":")" + kFakePi + R"("})");
  const pid_t pid = SpawnAgent({"-config", cfg}, env, dir_ + "/log");

  std::vector<std::string> before;
  ASSERT_TRUE(sock.ReceiveUntil("READY=1", milliseconds(10000), &before)) << ReadFile(dir_ + "/log");
  // A watchdog ping may come before readiness, but any other message, such as a status or
  // STOPPING=1, fails here.
  for (const std::string& m : before) EXPECT_EQ(m, "WATCHDOG=1") << "before READY=1";
  // Pings every second while healthy.
  EXPECT_TRUE(sock.ReceiveUntil("WATCHDOG=1", milliseconds(5000)));
  // The second ping shows that they repeat and that the first was not a single message sent at
  // start.
  EXPECT_TRUE(sock.ReceiveUntil("WATCHDOG=1", milliseconds(5000)));

  // The agent CLI does not see the service manager's variables.
  std::string pi_pid;
  // The CLI is started independently of READY=1, so its pid file may come later. Waits up to 500
  // times 10 ms, about 5 s, for it to have content.
  for (int i = 0; i < 500 && (pi_pid = ReadFile(dir_ + "/pi.pid")).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(pi_pid.empty());
  while (!pi_pid.empty() && (pi_pid.back() == '\n')) pi_pid.pop_back();
  // This /proc file shows the environment the process was started with, and can only be read while
  // that process exists. The test therefore looks before it sends SIGTERM.
  const std::string pi_env = ReadFile("/proc/" + pi_pid + "/environ");
  // Proves that the environment was really read and inherited. Without it, the two checks for
  // missing names below would also pass on an empty string.
  EXPECT_NE(pi_env.find("FAKE_PI_PID_FILE="), std::string::npos);
  EXPECT_EQ(pi_env.find("NOTIFY_SOCKET="), std::string::npos);
  EXPECT_EQ(pi_env.find("WATCHDOG_"), std::string::npos);

  // A requested stop is a normal end: STOPPING=1 is announced first, then the program exits with
  // status 0.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  std::vector<std::string> stopping;
  EXPECT_TRUE(sock.ReceiveUntil("STOPPING=1", milliseconds(10000), &stopping));
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(dir_ + "/log");
}

TEST_F(MainTest, NotifiesAnAgentExitAndNothingOnAConfigurationFault) {
  using std::chrono::milliseconds;
  corvane::testutil::NotifySocket sock(dir_ + "/notify.sock");
  const std::vector<std::string> env = {"NOTIFY_SOCKET=" + sock.name()};

  // An agent CLI that ends at once.
  const std::string cfg = Write("config.json", R"({"api_url":"ws://127.0.0.1:9","vm_id":"v","agent_token":"t",)"
                                               R"("pi_cli_path":"/bin/true"})");
  const pid_t pid = SpawnAgent({"-config", cfg}, env, dir_ + "/log");
  // The exit may be noted before or after READY=1.
  const std::string exited = "STATUS=agent exited, restarts on the next prompt";
  std::vector<std::string> before;
  ASSERT_TRUE(sock.ReceiveUntil("READY=1", milliseconds(10000), &before));
  // ReceiveUntil has already taken the messages before READY=1 off the socket. If the exit is
  // among them, waiting for it again would only run into the time limit.
  if (std::find(before.begin(), before.end(), exited) == before.end()) {
    EXPECT_TRUE(sock.ReceiveUntil(exited, milliseconds(10000)));
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(sock.ReceiveUntil("STOPPING=1", milliseconds(10000)));
  // Besides checking the status, this makes sure the first program is gone before the next one
  // uses the same socket.
  EXPECT_EQ(WaitExit(pid), 0);

  // A configuration fault ends start-up before anything is sent.
  const pid_t bad = SpawnAgent({"-config", dir_ + "/missing.json"}, env, dir_ + "/log2");
  // Waits for the exit first. Anything the program had sent would then already be queued on the
  // socket, so a short wait of 100 ms is enough to find it empty.
  EXPECT_EQ(WaitExit(bad), 1);
  EXPECT_EQ(sock.Receive(milliseconds(100)), std::nullopt);
}

}  // namespace
