// Start-up of the built program: options, usage, configuration faults and the
// lines it logs, and what it tells the service manager over $NOTIFY_SOCKET.
// Every run is a real process; its stderr is a pipe, so the log layout is the
// plain one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace {

const std::string kBinary = CORVANE_BINARY_DIR "/src/corvane-agent";
const std::string kFakePi = CORVANE_BINARY_DIR "/tests/fakes/fake-pi";
// The first line of every run; the version is the project's, from CMake.
const std::string kStartLine = "level=info msg=\"Starting Corvane Agent Wrapper\" version=" CORVANE_VERSION;

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs the program with `args` (argv[0] is kBinary), stdin from /dev/null.
Outcome RunAgent(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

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
  Outcome run;
  EXPECT_EQ(rc, 0) << "spawn " << kBinary;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }

  // Read both pipes until both reach their end.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll failed";
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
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
  if (s.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const bool ok = head[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == head[i];
    if (!ok) return false;
  }
  std::size_t i = head.size();
  if (s.compare(i, 3, "Z\" ") == 0) {
    *len = i + 3;
    return true;
  }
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
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    std::size_t len = 0;
    if (TimeItem(line, &len)) {
      lines.push_back(line.substr(len));
    } else {
      ADD_FAILURE() << "no timestamp: " << line;
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

std::string Usage() {
  return "Usage of " + kBinary +
         ":\n"
         "  -config string\n"
         "    \tPath to configuration file (default \"/etc/corvane/config.json\")\n"
         "  -debug\n"
         "    \tEnable debug logging\n";
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-main-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(MainTest, HelpAndOptionFaults) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, Usage()},
      {{"--help"}, 0, Usage()},
      {{"-help=1", "-bogus"}, 0, Usage()},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose\n" + Usage()},
      // The version is in the start-up line, not an option.
      {{"-version"}, 2, "flag provided but not defined: -version\n" + Usage()},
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
    ASSERT_GE(lines.size(), 2u) << run.err;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), want)
        << c.args.back();
    EXPECT_EQ(run.err.find("dev-token"), std::string::npos) << "the token is never logged";
    EXPECT_EQ(run.err.find("flag"), std::string::npos) << "no option fault";
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(MainTest, ConfigurationFaultsAreFatal) {
  const std::string missing = dir_ + "/missing.json";
  const std::string empty_object = Write("empty.json", "{}");
  const std::string token_only = Write("token.json", R"({"agent_token":"secret-token"})");
  const std::string small_buffer = Write(
      "small-buffer.json",
      R"({"api_url":"ws://127.0.0.1:1","vm_id":"v","agent_token":"secret-token",)"
      R"("send_buffer_bytes":65536,"max_line_bytes":131072})");
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
  };
  const Case cases[] = {
      {{"-config", missing},
       "level=fatal msg=\"Failed to load configuration\" error=\"failed to read config file: "
       "open " + missing + ": no such file or directory\""},
      {{"-config="},
       "level=fatal msg=\"Failed to load configuration\" error=\"failed to read config file: "
       "open : no such file or directory\""},
      {{"-config", dir_},
       "level=fatal msg=\"Failed to load configuration\" error=\"failed to read config file: "
       "read " + dir_ + ": is a directory\""},
      {{"-config", empty_object},
       "level=fatal msg=\"Failed to load configuration\" error=\"api_url is required\""},
      {{"-debug", "-config", token_only},
       "level=fatal msg=\"Failed to load configuration\" error=\"api_url is required\""},
      {{"-config", small_buffer},
       "level=fatal msg=\"Failed to load configuration\" "
       "error=\"send_buffer_bytes must be at least max_line_bytes + 64\""},
  };
  for (const auto& c : cases) {
    const Outcome run = RunAgent(c.args);
    EXPECT_EQ(run.status, 1) << c.args.back();
    const std::vector<std::string> want = {kStartLine, c.fatal};
    EXPECT_EQ(LogLines(run.err), want);
    EXPECT_EQ(run.err.find("secret-token"), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(MainTest, DefaultPathWithoutArguments) {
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
  for (int i = 0; i < 1000; ++i) {
    const pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &wstatus, 0);
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MainTest, NotifiesTheServiceManager) {
  using std::chrono::milliseconds;
  corvane::testutil::NotifySocket sock(dir_ + "/notify.sock");
  const std::vector<std::string> env = {"NOTIFY_SOCKET=" + sock.name(), "WATCHDOG_USEC=2000000",
                                        "FAKE_PI_PID_FILE=" + dir_ + "/pi.pid"};
  // Nothing listens on the API's port: the daemon is ready all the same.
  const std::string cfg = Write("config.json", R"({"api_url":"ws://127.0.0.1:9","vm_id":"v","agent_token":"t",)"
                                               R"("reconnect_interval":1,"pi_cli_path":")" + kFakePi + R"("})");
  const pid_t pid = SpawnAgent({"-config", cfg}, env, dir_ + "/log");

  std::vector<std::string> before;
  ASSERT_TRUE(sock.ReceiveUntil("READY=1", milliseconds(10000), &before)) << ReadFile(dir_ + "/log");
  for (const std::string& m : before) EXPECT_EQ(m, "WATCHDOG=1") << "before READY=1";
  // Pings every second while healthy.
  EXPECT_TRUE(sock.ReceiveUntil("WATCHDOG=1", milliseconds(5000)));
  EXPECT_TRUE(sock.ReceiveUntil("WATCHDOG=1", milliseconds(5000)));

  // The agent CLI does not see the service manager's variables.
  std::string pi_pid;
  for (int i = 0; i < 500 && (pi_pid = ReadFile(dir_ + "/pi.pid")).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(pi_pid.empty());
  while (!pi_pid.empty() && (pi_pid.back() == '\n')) pi_pid.pop_back();
  const std::string pi_env = ReadFile("/proc/" + pi_pid + "/environ");
  EXPECT_NE(pi_env.find("FAKE_PI_PID_FILE="), std::string::npos);
  EXPECT_EQ(pi_env.find("NOTIFY_SOCKET="), std::string::npos);
  EXPECT_EQ(pi_env.find("WATCHDOG_"), std::string::npos);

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
  if (std::find(before.begin(), before.end(), exited) == before.end()) {
    EXPECT_TRUE(sock.ReceiveUntil(exited, milliseconds(10000)));
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(sock.ReceiveUntil("STOPPING=1", milliseconds(10000)));
  EXPECT_EQ(WaitExit(pid), 0);

  // A configuration fault ends start-up before anything is sent.
  const pid_t bad = SpawnAgent({"-config", dir_ + "/missing.json"}, env, dir_ + "/log2");
  EXPECT_EQ(WaitExit(bad), 1);
  EXPECT_EQ(sock.Receive(milliseconds(100)), std::nullopt);
}

}  // namespace
