// The agent process supervisor against real children: sh one-liners and
// fake-pi, real pipes and real signals. Log lines are captured through the
// logger's output seam and awaited as events.
#include "agent/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/input.hpp"
#include "loop/loop.hpp"
#include "agent/tree.hpp"
#include "base/fd.hpp"
#include "base/thread.hpp"
#include "log/log.hpp"
#include "sync/sync.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kEventWait = 20s;  // generous: sanitizer builds on a busy machine
const std::string kFakePi = CORVANE_BINARY_DIR "/tests/fakes/fake-pi";

std::string Prompt(std::string_view message) {
  return EncodePiRPCMessage({"prompt", std::string(message), ""});
}

// `msg="<text>"` as the plain layout writes a message with blanks.
std::string Msg(std::string_view text) { return "msg=\"" + std::string(text) + "\""; }

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}
int CountFds() { return CountEntries("/proc/self/fd") - 1; }  // minus the directory's own
int CountThreads() { return CountEntries("/proc/self/task"); }

// State letter and parent of a process from /proc/PID/stat; state 0 when
// there is no such process (a reaped one).
struct ProcState {
  char state = 0;
  int ppid = 0;
};
ProcState StateOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t paren = line.rfind(')');
  ProcState st;
  if (paren == std::string::npos || paren + 4 >= line.size()) return st;
  st.state = line[paren + 2];
  st.ppid = std::atoi(line.c_str() + paren + 4);
  return st;
}
// Alive: there, and not a zombie.
bool Alive(int pid) {
  const char state = StateOf(pid).state;
  return state != 0 && state != 'Z' && state != 'X';
}
bool WaitGone(int pid) {
  for (auto deadline = std::chrono::steady_clock::now() + kEventWait; std::chrono::steady_clock::now() < deadline;) {
    if (StateOf(pid).state == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Every test runs as the daemon does: a child subreaper, whose orphans are
// reaped as they end.
class SubreaperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(BecomeSubreaper().ok()); }
};
const auto* const kSubreaper = ::testing::AddGlobalTestEnvironment(new SubreaperEnvironment);

// Collects the logger's lines through a pipe and lets a test wait for them.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    log::SetLevel(log::Level::kDebug);
    log::testing::SetOutputFd(fds_[1]);
    reader_ = std::thread([this] { Read(); });
  }
  ~LogCapture() {
    log::testing::SetOutputFd(2);
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    log::SetLevel(log::Level::kInfo);
  }

  // Lines that contain every one of `parts`.
  int Count(std::initializer_list<std::string_view> parts, std::size_t from = 0) {
    std::lock_guard lock(mu_);
    return CountLocked(parts, from);
  }
  // Waits until at least `n` lines contain every one of `parts`.
  bool WaitFor(std::initializer_list<std::string_view> parts, int n = 1, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventWait, [&] { return CountLocked(parts, from) >= n; });
  }
  // Waits until at least `n` lines match `a` or `b` (each: every one of its parts).
  bool WaitForEither(std::initializer_list<std::string_view> a, std::initializer_list<std::string_view> b,
                     int n = 1, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventWait,
                        [&] { return CountLocked(a, from) + CountLocked(b, from) >= n; });
  }
  // Waits until every line that this thread's earlier events caused has been
  // read: a marker line logged now comes after them in the pipe.
  void Sync() {
    const std::string marker = "sync-" + std::to_string(++syncs_);
    log::Info(marker);
    EXPECT_TRUE(WaitFor({"msg=" + marker}));
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The values of `key=` in the lines that contain `part`, in order.
  std::vector<std::string> Fields(std::string_view part, std::string_view key) {
    std::lock_guard lock(mu_);
    std::vector<std::string> values;
    for (const std::string& line : lines_) {
      if (line.find(part) == std::string::npos) continue;
      std::string k(1, ' ');  // built by appends: `" " + key` trips g++ 12's -Wrestrict
      k.append(key).append(1, '=');
      std::size_t at = line.find(k);
      if (at == std::string::npos) continue;
      at += k.size();
      std::size_t end = line.find(' ', at);
      if (line[at] == '"') {  // a quoted value runs to its closing quote
        end = at + 1;
        while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
        end = std::min(end + 1, line.size());
      }
      values.push_back(line.substr(at, end - at));
    }
    return values;
  }
  std::string Field(std::string_view part, std::string_view key) {
    auto values = Fields(part, key);
    return values.empty() ? "" : values.front();
  }

 private:
  int CountLocked(std::initializer_list<std::string_view> parts, std::size_t from) {
    int n = 0;
    for (std::size_t i = from; i < lines_.size(); ++i) {
      bool all = true;
      for (std::string_view p : parts) all = all && lines_[i].find(p) != std::string::npos;
      n += all;
    }
    return n;
  }

  void Read() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t lf;
      std::lock_guard lock(mu_);
      while ((lf = pending.find('\n')) != std::string::npos) {
        lines_.push_back(pending.substr(0, lf));
        pending.erase(0, lf + 1);
      }
      cv_.notify_all();
    }
  }

  int fds_[2] = {-1, -1};
  int syncs_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The output handler of the tests: records every line it gets.
class Output {
 public:
  // `result` decides what the handler returns for a line (no error by default).
  OutputHandler Handler(std::function<base::Error(const std::string&)> result = nullptr) {
    return [this, result](std::string line) {
      base::Error e = result ? result(line) : base::Error();
      {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
      }
      cv_.notify_all();
      return e;
    };
  }
  bool WaitForLine(std::string_view line) {
    return WaitUntil([&](const std::vector<std::string>& lines) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  bool WaitForPrefix(std::string_view prefix) {
    return WaitUntil([&](const std::vector<std::string>& lines) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    });
  }
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventWait, [&] { return pred(lines_); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string FirstWithPrefix(std::string_view prefix) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class ProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<Process> Sh(const std::string& script, OutputHandler handler = nullptr) {
    return NewProcess("/bin/sh", {"-c", script}, handler ? handler : out.Handler());
  }
  std::unique_ptr<Process> FakePi(std::vector<std::string> env = {}) {
    if (env.empty()) return NewProcess(kFakePi, {"--mode", "rpc"}, out.Handler());
    env.push_back(kFakePi);
    env.push_back("--mode");
    env.push_back("rpc");
    return NewProcess("/usr/bin/env", env, out.Handler());
  }
  // Waits until a run started with `p` has ended and both readers finished.
  void WaitForRunEnd(std::size_t from, const char* exit_msg = "Process exited normally") {
    ASSERT_TRUE(logs.WaitFor({Msg(exit_msg)}, 1, from));
    ASSERT_TRUE(logs.WaitFor({Msg("Output reader finished"), "source=stdout"}, 1, from));
    ASSERT_TRUE(logs.WaitFor({Msg("Output reader finished"), "source=stderr"}, 1, from));
  }

  sync::ContextPtr root = sync::Context::Background();
  LogCapture logs;  // declared first: outlives every Process of a test
  Output out;
};

// ---- Command lines ----

TEST(EncodePiRPCMessageTest, KeysInOrderAndEmptyStreamingBehaviorLeftOut) {
  struct Case {
    PiRPCMessage m;
    std::string want;
  } cases[] = {
      {{"prompt", "hello", ""}, R"({"type":"prompt","message":"hello"})"},
      {{"prompt", "", ""}, R"({"type":"prompt","message":""})"},  // message kept when empty
      {{"prompt", "x", "steer"}, R"({"type":"prompt","message":"x","streamingBehavior":"steer"})"},
      {{"prompt", "a\"b\\\n<&>", "followUp"},
       R"({"type":"prompt","message":"a\"b\\\n\u003c\u0026\u003e","streamingBehavior":"followUp"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodePiRPCMessage(c.m), c.want);
  EXPECT_EQ(kAbortCommand.size(), 16u);
  EXPECT_EQ(kAbortBashCommand.size(), 21u);
  EXPECT_EQ(kNewSessionCommand.size(), 22u);
}

// ---- Start, Send, Stop ----

TEST_F(ProcessTest, StartSendStopWithFakePi) {
  auto p = FakePi();
  EXPECT_FALSE(p->IsRunning());
  ASSERT_TRUE(p->Start(root).ok());
  EXPECT_TRUE(p->IsRunning());
  ASSERT_TRUE(logs.WaitFor({"level=info", Msg("Started pi CLI process"), "pid="}));

  base::Error again = p->Start(root);
  EXPECT_EQ(again.text(), "process already running");
  logs.Sync();
  EXPECT_EQ(logs.Count({Msg("Started pi CLI process")}), 1);
  EXPECT_TRUE(p->IsRunning());

  ASSERT_TRUE(p->Send(Prompt("hello")).ok());
  ASSERT_TRUE(p->Send(kNewSessionCommand).ok());
  ASSERT_TRUE(out.WaitForLine(R"({"type":"response","command":"new_session","success":true})"));
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{
                             R"({"type":"agent_start"})",
                             R"({"type":"message_update","message":"hello"})",
                             R"({"type":"agent_end"})",
                             R"({"type":"response","command":"new_session","success":true})"}));

  const std::size_t mark = logs.Size();
  EXPECT_TRUE(p->Stop().ok());
  // Stop returned after the exit was noted.
  EXPECT_FALSE(p->IsRunning());
  // SIGTERM first, which fake-pi does not handle; an exit the daemon asked
  // for is no error.
  ASSERT_TRUE(logs.WaitFor({"level=info", Msg("Process exited after stop"), "status=\"signal: terminated\""},
                           1, mark));
  ASSERT_TRUE(logs.WaitFor({"level=info", Msg("Process exited gracefully")}, 1, mark));
  logs.Sync();
  EXPECT_EQ(logs.Count({Msg("Process exited with error")}, mark), 0);
  EXPECT_EQ(logs.Count({"level=info", Msg("Stopping pi CLI process")}, mark), 1);
  EXPECT_EQ(logs.Count({"level=info", Msg("Process exited gracefully")}, mark), 1);
  EXPECT_EQ(logs.Count({Msg("Process did not exit gracefully, killing")}), 0);

  // The input is closed: no write reaches a stopped child.
  EXPECT_EQ(p->Send("x").text(), "process not running");
}

TEST_F(ProcessTest, SendWritesTheLineAndOneLineFeed) {
  struct Case {
    std::string line;
    std::string want;  // the bytes the child read, in hex
  } cases[] = {
      {"", "0a"},                       // a lone LF
      {"ab", "61 62 0a"},
      {"a\nb", "61 0a 62 0a"},          // the caller's bytes are not changed
      {std::string("\0z", 2), "00 7a 0a"},
  };
  for (const Case& c : cases) {
    out.Clear();
    const std::size_t mark = logs.Size();
    auto p = Sh("head -c " + std::to_string(c.line.size() + 1) + " | od -An -tx1");
    ASSERT_TRUE(p->Start(root).ok());
    ASSERT_TRUE(p->Send(c.line).ok());
    WaitForRunEnd(mark);
    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].find_first_not_of(' ')), c.want);
  }
}

TEST_F(ProcessTest, SendFailures) {
  auto idle = FakePi();
  EXPECT_EQ(idle->Send("x").text(), "process not running");
  EXPECT_EQ(idle->Interrupt().text(), "process not running");

  // A child that closed its input but runs on: the write meets a pipe
  // without a reader. SIGPIPE keeps its default (fatal) disposition here, so
  // the test process would die if the write raised it.
  struct sigaction dfl = {}, old = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  auto closed = Sh("exec 0<&-; echo ready; exec sleep 30");
  ASSERT_TRUE(closed->Start(root).ok());
  ASSERT_TRUE(out.WaitForLine("ready"));
  EXPECT_EQ(closed->Send("x").text(), "failed to write to stdin: write |1: broken pipe");
  EXPECT_EQ(closed->Send(std::string(1 << 20, 'y')).text(),
            "failed to write to stdin: write |1: broken pipe");
  EXPECT_TRUE(closed->IsRunning());
  EXPECT_TRUE(closed->Stop().ok());
  sigaction(SIGPIPE, &old, nullptr);

  // A child that has ended by itself.
  const std::size_t mark = logs.Size();
  auto ended = Sh("exit 0");
  ASSERT_TRUE(ended->Start(root).ok());
  ASSERT_TRUE(logs.WaitFor({Msg("Process exited normally")}, 1, mark));
  EXPECT_FALSE(ended->IsRunning());
  EXPECT_EQ(ended->Send("x").text(), "process not running");
  EXPECT_EQ(ended->Interrupt().text(), "process not running");
}

TEST_F(ProcessTest, StartFailuresLeaveNothingBehind) {
  char dir_template[] = "/tmp/corvane-agent-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string not_exec = dir + "/not-exec";
  std::ofstream(not_exec) << "#!/bin/sh\necho no\n";
  ::chmod(not_exec.c_str(), 0644);

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/nonexistent/corvane-pi",
       "failed to start process: fork/exec /nonexistent/corvane-pi: no such file or directory"},
      {"corvane-no-such-pi",
       "failed to start process: exec: \"corvane-no-such-pi\": executable file not found in $PATH"},
      {not_exec, "failed to start process: fork/exec " + not_exec + ": permission denied"},
      {dir, "failed to start process: fork/exec " + dir + ": permission denied"},  // a directory
  };
  for (const Case& c : cases) {
    const int fds = CountFds();
    const int threads = CountThreads();
    auto p = NewProcess(c.path, {"--mode", "rpc"}, out.Handler());
    // The first start also starts the process's own loop (its thread and
    // descriptors, which go with the process); the next one adds nothing.
    EXPECT_EQ(p->Start(root).text(), c.want);
    const int fds_with_process = CountFds();
    const int threads_with_process = CountThreads();
    EXPECT_LE(threads_with_process, threads + 1) << c.path;
    EXPECT_EQ(p->Start(root).text(), c.want);
    EXPECT_FALSE(p->IsRunning());
    EXPECT_EQ(CountFds(), fds_with_process) << c.path;
    // Threads of earlier tests may still be ending; none may be added.
    EXPECT_LE(CountThreads(), threads_with_process) << c.path;
    // A failed start can be followed by a Stop that has nothing to do.
    EXPECT_TRUE(p->Stop().ok());
    p.reset();
    EXPECT_EQ(CountFds(), fds) << c.path;
  }
  logs.Sync();
  EXPECT_EQ(logs.Count({Msg("Started pi CLI process")}), 0);
  EXPECT_EQ(logs.Count({Msg("Stopping pi CLI process")}), 0);
  ::unlink(not_exec.c_str());
  ::rmdir(dir.c_str());
}

// The children of this process, alive or not yet reaped.
std::vector<int> Children() {
  std::vector<int> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (struct dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid > 0 && StateOf(pid).ppid == ::getpid()) pids.push_back(pid);
    }
    ::closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Waits, polling, until `pred` holds; false when it never does.
bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A process on a loop of its own needs that loop's thread at its first
// start: without it the start fails as any start does (no child, nothing
// logged as started), and the next start works. Once the loop runs, a run
// needs no thread of its own: starts go on while no thread can be made.
TEST_F(ProcessTest, OnlyTheLoopNeedsAThread) {
  auto p = FakePi();
  const std::vector<int> children = Children();
  base::testing::FailNthThreadStart(1);
  EXPECT_EQ(p->Start(root).text(), "failed to start process: thread: resource temporarily unavailable");
  base::testing::FailNthThreadStart(0);
  EXPECT_FALSE(p->IsRunning());
  EXPECT_EQ(Children(), children);
  EXPECT_TRUE(p->Stop().ok());  // nothing to stop
  logs.Sync();
  EXPECT_EQ(logs.Count({Msg("Started pi CLI process")}), 0);

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(p->Start(root).ok());
    const int threads = CountThreads();
    base::testing::FailNthThreadStart(1);
    ASSERT_TRUE(p->Restart(root).ok()) << "a restart made no thread";
    base::testing::FailNthThreadStart(0);
    EXPECT_EQ(CountThreads(), threads);
    ASSERT_TRUE(p->Send(Prompt("after")).ok());
    ASSERT_TRUE(out.WaitForLine(R"({"type":"message_update","message":"after"})"));
    EXPECT_TRUE(p->Stop().ok());
  }
}

TEST_F(ProcessTest, StartWithCancelledContextFails) {
  auto ctx = sync::Context::WithCancel(root);
  ctx->Cancel();
  auto p = FakePi();
  base::Error e = p->Start(ctx);
  EXPECT_EQ(e.text(), "failed to start process: context canceled");
  EXPECT_FALSE(p->IsRunning());
  logs.Sync();
  EXPECT_EQ(logs.Count({Msg("Started pi CLI process")}), 0);
}

// The name is looked up along PATH at each start, in order; a hit through an
// empty or relative entry is refused.
TEST_F(ProcessTest, PathLookup) {
  char base_template[] = "/tmp/corvane-path-XXXXXX";
  ASSERT_NE(::mkdtemp(base_template), nullptr);
  const std::string base = base_template;
  const std::string name = "corvane-test-cli";
  auto dir = [&](const char* d) { return base + "/" + d; };
  for (const char* d : {"a", "b", "c", "d"}) ::mkdir(dir(d).c_str(), 0755);
  std::ofstream(dir("a") + "/" + name) << "#!/bin/sh\necho a\n";  // not executable
  ::mkdir((dir("b") + "/" + name).c_str(), 0755);                  // a directory
  for (const char* d : {"c", "d"}) {
    const std::string f = dir(d) + "/" + name;
    std::ofstream(f) << "#!/bin/sh\necho " << d << "\n";
    ::chmod(f.c_str(), 0755);
  }
  char cwd_buf[4096];
  ASSERT_NE(::getcwd(cwd_buf, sizeof cwd_buf), nullptr);
  const std::string cwd = cwd_buf;
  // A relative spelling of dir("c") from the current directory.
  std::string rel_c;
  for (char ch : cwd) rel_c += ch == '/' ? "../" : "";
  rel_c += dir("c").substr(1);
  const char* old_path_env = std::getenv("PATH");
  const std::string old_path = old_path_env ? old_path_env : "";

  const std::string relative =
      "failed to start process: exec: \"" + name +
      "\": cannot run executable found relative to current directory";
  const std::string not_found =
      "failed to start process: exec: \"" + name + "\": executable file not found in $PATH";
  struct Case {
    std::string path;
    std::string chdir_to;  // empty: stay
    std::string want_line;  // the child's output, or empty when the start fails
    std::string want_error;
  } cases[] = {
      {dir("a") + ":" + dir("b") + ":" + dir("c") + ":" + dir("d"), "", "c", ""},
      {dir("d") + ":" + dir("c"), "", "d", ""},  // resolved anew at each start
      {dir("a") + ":" + rel_c + ":" + dir("d"), "", "", relative},
      {":" + dir("d"), dir("c"), "", relative},  // the empty entry is the current directory
      {dir("d") + ":", dir("c"), "d", ""},
      {dir("a") + ":" + dir("b"), "", "", not_found},
      {"", "", "", not_found},
  };
  auto p = NewProcess(name, {}, out.Handler());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    out.Clear();
    ::setenv("PATH", c.path.c_str(), 1);
    if (!c.chdir_to.empty()) {
      ASSERT_EQ(::chdir(c.chdir_to.c_str()), 0);
    }
    const std::size_t mark = logs.Size();
    base::Error e = p->Start(root);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(e.text(), c.want_error);
    if (e.ok()) {
      WaitForRunEnd(mark);
      EXPECT_EQ(out.Lines(), std::vector<std::string>{c.want_line});
    }
    EXPECT_FALSE(p->IsRunning());
  }
  p.reset();
  for (const char* d : {"a", "c", "d"}) ::unlink((dir(d) + "/" + name).c_str());
  ::rmdir((dir("b") + "/" + name).c_str());
  for (const char* d : {"a", "b", "c", "d"}) ::rmdir(dir(d).c_str());
  ::rmdir(base.c_str());
}

TEST_F(ProcessTest, StopWhenIdleLogsNothing) {
  auto p = FakePi();
  EXPECT_TRUE(p->Stop().ok());  // never started

  auto ended = Sh("exit 0");
  ASSERT_TRUE(ended->Start(root).ok());
  WaitForRunEnd(0);
  const std::size_t mark = logs.Size();
  EXPECT_TRUE(ended->Stop().ok());  // its child has ended by itself
  EXPECT_TRUE(p->Stop().ok());
  log::Info("marker");
  ASSERT_TRUE(logs.WaitFor({"msg=marker"}, 1, mark));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), mark + 1);
  EXPECT_NE(lines.back().find("msg=marker"), std::string::npos);
}

// Several Stops at once: each that finds the child running logs, closes
// nothing twice and returns once the exit is noted.
TEST_F(ProcessTest, ConcurrentStops) {
  auto p = FakePi();
  for (int round = 0; round < 5; ++round) {
    const std::size_t mark = logs.Size();
    ASSERT_TRUE(p->Start(root).ok());
    std::atomic<int> ready{0};
    std::vector<std::thread> stops;
    for (int i = 0; i < 3; ++i) {
      stops.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 3) std::this_thread::yield();
        EXPECT_TRUE(p->Stop().ok());
        EXPECT_FALSE(p->IsRunning());
      });
    }
    for (auto& t : stops) t.join();
    // One SIGTERM, one exit noted, one stop reported: the other callers
    // wait for the same end quietly.
    ASSERT_TRUE(logs.WaitFor({Msg("Process exited after stop")}, 1, mark));
    logs.Sync();
    EXPECT_EQ(logs.Count({Msg("Stopping pi CLI process")}, mark), 1);
    EXPECT_EQ(logs.Count({Msg("Process exited gracefully")}, mark), 1);
    EXPECT_EQ(logs.Count({Msg("Process exited after stop")}, mark), 1);
    EXPECT_EQ(logs.Count({Msg("Process exited with error")}, mark), 0);
    EXPECT_EQ(logs.Count({Msg("Process did not exit gracefully, killing")}, mark), 0);
  }
  // The pipe ends of every round were closed once: a fresh run still works.
  ASSERT_TRUE(p->Start(root).ok());
  ASSERT_TRUE(p->Send(Prompt("again")).ok());
  ASSERT_TRUE(out.WaitForLine(R"({"type":"message_update","message":"again"})"));
}

TEST_F(ProcessTest, CancellingTheStartContextStopsTheChild) {
  auto ctx = sync::Context::WithCancel(root);
  auto p = FakePi();
  ASSERT_TRUE(p->Start(ctx).ok());
  ctx->Cancel();
  ASSERT_TRUE(logs.WaitFor({Msg("Process exited after stop"), "status=\"signal: terminated\""}));
  EXPECT_FALSE(p->IsRunning());
  logs.Sync();
  EXPECT_EQ(logs.Count({Msg("Stopping pi CLI process")}), 0);
  // The parent context is not the run's own: the next start works.
  ASSERT_TRUE(p->Start(root).ok());
  EXPECT_TRUE(p->IsRunning());
}

TEST_F(ProcessTest, ExitStatusesAreReported) {
  struct Case {
    std::string script;
    std::string want;  // the error field; empty for a normal exit
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "error=\"exit status 3\""},
      {"kill -KILL $$", "error=\"signal: killed\""},
      {"kill -TERM $$", "error=\"signal: terminated\""},
      {"kill -INT $$", "error=\"signal: interrupt\""},  // default disposition in the child
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::size_t mark = logs.Size();
    auto p = Sh(c.script);
    ASSERT_TRUE(p->Start(root).ok());
    if (c.want.empty()) {
      ASSERT_TRUE(logs.WaitFor({"level=info", Msg("Process exited normally")}, 1, mark));
    } else {
      ASSERT_TRUE(logs.WaitFor({"level=error", Msg("Process exited with error"), c.want}, 1, mark));
    }
    EXPECT_FALSE(p->IsRunning());
  }
}

TEST_F(ProcessTest, ChildPrintsAndExitsZero) {
  const int fds = CountFds();
  const std::size_t mark = logs.Size();
  auto p = Sh("echo out1; echo err1 >&2; echo out2; printf 'err2' >&2");
  ASSERT_TRUE(p->Start(root).ok());
  WaitForRunEnd(mark);
  auto lines = out.Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"err1", "err2", "out1", "out2"}));
  logs.Sync();
  EXPECT_EQ(logs.Count({"level=debug", Msg("Output reader finished")}, mark), 2);
  EXPECT_EQ(logs.Count({Msg("Started pi CLI process")}, mark), 1);  // nothing restarted
  EXPECT_EQ(logs.Count({"level=error"}, mark), 0);
  EXPECT_FALSE(p->IsRunning());
  p.reset();
  EXPECT_EQ(CountFds(), fds);  // every pipe end closed
}

// ---- Restart ----

TEST_F(ProcessTest, RestartWhenIdlePausesThenStarts) {
  auto p = FakePi();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->Restart(root).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_TRUE(p->IsRunning());
  ASSERT_TRUE(logs.WaitFor({Msg("Started pi CLI process")}));
  EXPECT_EQ(logs.Count({Msg("Stopping pi CLI process")}), 0);
}

TEST_F(ProcessTest, RestartWhileRunningStopsAndStartsAnew) {
  auto p = FakePi();
  ASSERT_TRUE(p->Start(root).ok());
  ASSERT_TRUE(logs.WaitFor({Msg("Started pi CLI process")}));
  const std::string first_pid = logs.Field(Msg("Started pi CLI process"), "pid");
  ASSERT_TRUE(p->Restart(root).ok());
  EXPECT_TRUE(p->IsRunning());
  logs.Sync();
  EXPECT_EQ(logs.Count({Msg("Stopping pi CLI process")}), 1);
  ASSERT_EQ(logs.Count({Msg("Started pi CLI process")}), 2);
  const auto pids = logs.Fields(Msg("Started pi CLI process"), "pid");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(pids[0], first_pid);
  EXPECT_NE(pids[1], first_pid);
  ASSERT_TRUE(p->Send(Prompt("after restart")).ok());
  ASSERT_TRUE(out.WaitForLine(R"({"type":"message_update","message":"after restart"})"));
}

TEST_F(ProcessTest, RestartWithCancelledContextStaysIdle) {
  // Cancelled before the call, and cancelled during the pause.
  for (bool during : {false, true}) {
    SCOPED_TRACE(during ? "during the pause" : "before the call");
    auto ctx = sync::Context::WithCancel(root);
    auto p = FakePi();
    std::thread canceller;
    if (during) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(100ms);  // inside the 500 ms pause
        ctx->Cancel();
      });
    } else {
      ctx->Cancel();
    }
    base::Error e = p->Restart(ctx);
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(e.Is(sync::Canceled())) << e.text();
    EXPECT_FALSE(p->IsRunning());
  }
  logs.Sync();
  EXPECT_EQ(logs.Count({Msg("Started pi CLI process")}), 0);
}

// ---- Where the agent stands: the start and exit handlers ----

// What the start and exit handlers and the output handler saw, in one
// sequence: "line:<text>", "started:<pid> <cause> <resumed>",
// "exited:<pid> <status> stopped=<0|1> lost=<0|1>".
class Story {
 public:
  Options Told(Options options = {}) {
    options.OnStarted = [this](const StartInfo& s) {
      Add("started:" + std::to_string(s.pid) + " " + std::string(StartCauseName(s.cause)) +
          (s.resumed ? " resumed" : " fresh"));
    };
    options.OnExited = [this](const ExitInfo& e) {
      Add("exited:" + std::to_string(e.pid) + " " + e.status + " stopped=" + (e.stopped ? "1" : "0") +
          " lost=" + (e.command_lost ? "1" : "0"));
    };
    return options;
  }
  OutputHandler Lines() {
    return [this](std::string line) {
      Add("line:" + line);
      return base::Error();
    };
  }
  // Waits until `n` entries begin with `prefix`.
  bool WaitFor(std::string_view prefix, int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventWait, [&] {
      return std::count_if(entries_.begin(), entries_.end(),
                           [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }) >= n;
    });
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;  // guarded by mu_
};

// Every way a run ends is told once, after the run's last lines, with the
// status as logged and whether the daemon stopped it; "gracefully" is said
// only of an agent that ended on SIGTERM within the grace.
TEST_F(ProcessTest, TheExitIsToldAfterTheLastLines) {
  struct Case {
    const char* name;
    std::string script;
    bool stop;  // the daemon stops it, once "up" is printed
    std::string status;
    bool graceful;  // Stop says "Process exited gracefully"
  } cases[] = {
      {"own exit", "echo up; echo last; exit 3", false, "exit status 3", false},
      {"killed from outside", "echo up; echo last; kill -KILL $$", false, "signal: killed", false},
      {"ends on SIGTERM", "trap 'echo last; exit 0' TERM; echo up; while :; do sleep 0.05; done", true,
       "exit status 0", true},
      {"ignores SIGTERM", "trap 'echo last' TERM; echo up; while :; do sleep 0.05; done", true,
       "signal: killed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = logs.Size();
    Story story;
    Options options = story.Told();
    options.StopGrace = 300ms;
    Process p("/bin/sh", {"-c", c.script}, story.Lines(), options);
    ASSERT_TRUE(p.Start(root).ok());
    ASSERT_TRUE(story.WaitFor("line:up"));
    if (c.stop) {
      EXPECT_TRUE(p.Stop().ok());  // returns once the exit is told
    }
    ASSERT_TRUE(story.WaitFor("exited:"));
    const auto entries = story.Entries();
    const std::string pid = logs.Fields(Msg("Started pi CLI process"), "pid").back();
    const std::vector<std::string> want = {
        "started:" + pid + " start fresh", "line:up", "line:last",
        "exited:" + pid + " " + c.status + " stopped=" + (c.stop ? "1" : "0") + " lost=0"};
    EXPECT_EQ(entries, want);
    logs.Sync();
    EXPECT_EQ(logs.Count({Msg("Process exited gracefully")}, mark), c.graceful ? 1 : 0);
  }
}

// The cause given to Start and Restart reaches the start handler; a restart
// tells of the old run's exit before the new run's start.
TEST_F(ProcessTest, StartsAreToldWithTheirCause) {
  Story story;
  Process p(kFakePi, {"--mode", "rpc"}, story.Lines(), story.Told());
  ASSERT_TRUE(p.Start(root, Resume::kIfEndedByItself, StartCause::kStart).ok());
  ASSERT_TRUE(p.Restart(root, Resume::kNever, StartCause::kNewSession).ok());
  ASSERT_TRUE(p.Send(Prompt("__exit 0")).ok());
  ASSERT_TRUE(story.WaitFor("exited:", 2));
  ASSERT_TRUE(p.Restart(root, Resume::kIfEndedByItself, StartCause::kPrompt).ok());
  ASSERT_TRUE(story.WaitFor("started:", 3));
  std::vector<std::string> told;
  for (const std::string& e : story.Entries()) {
    if (e.rfind("line:", 0) == 0) continue;
    told.push_back(e.substr(0, e.find(':')) + " " + e.substr(e.find(' ') + 1));
  }
  EXPECT_EQ(told, (std::vector<std::string>{"started start fresh", "exited signal: terminated stopped=1 lost=0",
                                            "started new_session fresh", "exited exit status 0 stopped=0 lost=0",
                                            "started prompt fresh"}));
}

// A write that finds the agent's input gone is a lost command when the
// agent ends: CommandLost, logged, and said in the exit's report, whatever
// the write's own error was. An agent that closes its input and lives on
// gets the write's error.
TEST_F(ProcessTest, ACommandWrittenAsTheAgentEndsIsLost) {
  struct Case {
    const char* name;
    std::string script;
    bool lost;
  } cases[] = {
      {"ends after closing its input", "exec 0<&-; echo closed; sleep 0.2; exit 3", true},
      {"closes its input and lives on", "exec 0<&-; echo closed; exec sleep 3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = logs.Size();
    Story story;
    Process p("/bin/sh", {"-c", c.script}, story.Lines(), story.Told());
    ASSERT_TRUE(p.Start(root).ok());
    ASSERT_TRUE(story.WaitFor("line:closed"));
    const base::Error err = p.Send(Prompt("into the void"));
    if (c.lost) {
      EXPECT_TRUE(err.Is(CommandLost())) << err.text();
      EXPECT_EQ(err.text(), "command lost: the agent exited before reading it");
      EXPECT_TRUE(logs.WaitFor({"level=warning", Msg("Command lost: the agent exited before reading it"),
                                "broken pipe"}, 1, mark));
      ASSERT_TRUE(story.WaitFor("exited:"));
      EXPECT_NE(story.Entries().back().find("exit status 3 stopped=0 lost=1"), std::string::npos)
          << story.Entries().back();
      // Once the exit is noted the agent is not running: no write is tried.
      EXPECT_EQ(p.Send("late").text(), "process not running");
    } else {
      EXPECT_FALSE(err.Is(CommandLost()));
      EXPECT_NE(err.text().find("failed to write to stdin: "), std::string::npos) << err.text();
      EXPECT_NE(err.text().find("broken pipe"), std::string::npos) << err.text();
    }
  }
}

// ---- Interrupt ----

// The agent CLI ends on SIGINT: an interrupt reaches what it runs, never the
// agent itself, which hears of the abort through its command line.
TEST_F(ProcessTest, InterruptReachesTheAgentsDescendantsNotTheAgent) {
  auto p = FakePi();
  ASSERT_TRUE(p->Start(root).ok());
  ASSERT_TRUE(logs.WaitFor({Msg("Started pi CLI process")}));
  const std::string pid = logs.Field(Msg("Started pi CLI process"), "pid");

  // Nothing running under the agent: nothing to interrupt, and no error.
  ASSERT_TRUE(p->Interrupt().ok());
  ASSERT_TRUE(logs.WaitFor({"level=info", Msg("Interrupting the agent's work"), "pid=" + pid, "signalled=0"}));

  ASSERT_TRUE(p->Send(Prompt("__fork")).ok());
  ASSERT_TRUE(out.WaitForPrefix(R"({"type":"forked","pid":)"));
  ASSERT_TRUE(p->Interrupt().ok());
  ASSERT_TRUE(out.WaitForLine(R"({"type":"grandchild_interrupted"})"));
  ASSERT_TRUE(logs.WaitFor({"level=info", Msg("Interrupting the agent's work"), "pid=" + pid, "signalled=1"}));
  ASSERT_TRUE(p->Send(kAbortCommand).ok());
  ASSERT_TRUE(out.WaitForLine(R"({"type":"response","command":"abort","success":true})"));
  // fake-pi reports a SIGINT of its own before it reads on.
  const std::vector<std::string> lines = out.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"type":"interrupted"})"), 0);
  EXPECT_TRUE(p->IsRunning());
}

// Between noting the exit and reaping the child, the run is already over
// for Interrupt (nothing is signalled) while the child is still a zombie, so
// its pid and group cannot have been handed to another process yet.
TEST_F(ProcessTest, InterruptAfterTheExitSignalsNothingWhileTheChildIsUnreaped) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_gap = false;
  bool release = false;
  Process* self = nullptr;
  std::string zombie_state;
  std::string interrupt_error = "not called";
  Options options;
  options.BeforeReapForTesting = [&](int pid) {
    // The child's state as the kernel reports it: "Z" while unreaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    std::unique_lock lock(mu);
    if (paren != std::string::npos && paren + 2 < line.size()) zombie_state = line.substr(paren + 2, 1);
    interrupt_error = self->Interrupt().text();
    in_gap = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Process p("/bin/sh", {"-c", "exit 0"}, out.Handler(), options);
  self = &p;
  ASSERT_TRUE(p.Start(root).ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kEventWait, [&] { return in_gap; }));
    EXPECT_EQ(zombie_state, "Z");
    EXPECT_EQ(interrupt_error, "process not running");
    EXPECT_FALSE(p.IsRunning());
    release = true;
    cv.notify_all();
  }
  logs.Sync();
  EXPECT_EQ(logs.Count({Msg("Interrupting the agent's work")}), 0);
}

// The child holds only 0, 1 and 2, leads its own group, and starts with an
// empty signal mask and SIGINT/SIGTERM/SIGPIPE at their defaults, although
// this thread blocks SIGINT and SIGTERM and the process ignores SIGPIPE, as
// the daemon does.
TEST_F(ProcessTest, ChildStartState) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ign = {}, old_pipe = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  // A descriptor opened without O_CLOEXEC is not passed on either.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);

  auto p = FakePi();
  ASSERT_TRUE(p->Start(root).ok());
  ASSERT_TRUE(p->Send(Prompt("__fds")).ok());
  ASSERT_TRUE(p->Send(Prompt("__sigstate")).ok());
  ASSERT_TRUE(p->Send(Prompt("__ids")).ok());
  ASSERT_TRUE(out.WaitForPrefix(R"({"type":"ids")"));
  ::close(leaky);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  EXPECT_EQ(out.FirstWithPrefix(R"({"type":"fds")"), R"({"type":"fds","fds":"0,1,2"})");
  const std::string sig = out.FirstWithPrefix(R"({"type":"sigstate")");
  const std::string blocked_key = R"("blocked":")", ignored_key = R"("ignored":")";
  const auto blocked_at = sig.find(blocked_key), ignored_at = sig.find(ignored_key);
  ASSERT_NE(blocked_at, std::string::npos) << sig;
  ASSERT_NE(ignored_at, std::string::npos) << sig;
  const auto blocked = std::stoull(sig.substr(blocked_at + blocked_key.size(), 16), nullptr, 16);
  const auto ignored = std::stoull(sig.substr(ignored_at + ignored_key.size(), 16), nullptr, 16);
  EXPECT_EQ(blocked, 0u) << sig;
  for (int s : {SIGINT, SIGTERM, SIGPIPE}) {
    EXPECT_EQ(ignored & (1ull << (s - 1)), 0u) << "signal " << s << " ignored: " << sig;
  }
  ASSERT_TRUE(logs.WaitFor({Msg("Started pi CLI process")}));
  const std::string pid = logs.Field(Msg("Started pi CLI process"), "pid");
  EXPECT_EQ(out.FirstWithPrefix(R"({"type":"ids")"),
            R"({"type":"ids","pid":)" + pid + R"(,"pgid":)" + pid + "}");
}

// ---- Line reading ----

TEST_F(ProcessTest, LineEndsAndEmptyLines) {
  struct Case {
    const char* script;  // printf format of what the child writes
    std::vector<std::string> want;
  } cases[] = {
      {"printf 'a\\r\\n\\nb'", {"a", "b"}},         // CR LF, empty line, last line without LF
      {"printf '\\r\\n'", {}},                      // a line of only a CR
      {"printf 'a\\n\\r'", {"a"}},                  // a final unterminated CR
      {"printf 'a\\r'", {"a"}},                     // trailing CR of the final line dropped
      {"printf 'x\\ry\\n\\r\\r\\n'", {"x\ry", "\r"}},  // only the CR right before LF goes
      {"printf '\\n\\n\\nz\\n\\n'", {"z"}},
      {"printf 'e1\\r\\ne2' >&2", {"e1", "e2"}},    // stderr alike
      {"printf ''", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    out.Clear();
    const std::size_t mark = logs.Size();
    auto p = Sh(c.script);
    ASSERT_TRUE(p->Start(root).ok());
    WaitForRunEnd(mark);
    EXPECT_EQ(out.Lines(), c.want);
  }
}

// `n` bytes of `ch` on stdout, without a line end.
Options WithMaxLine(std::size_t max) {
  Options options;
  options.MaxLineBytes = max;
  return options;
}

std::string Fill(std::size_t n, char ch) {
  return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' " + ch;
}

constexpr std::size_t kSmallLimit = 100000;

TEST_F(ProcessTest, LongLines) {
  const std::size_t max = kSmallLimit;
  struct Case {
    std::string script;
    std::vector<std::size_t> want_sizes;  // the sizes of the lines delivered
    int errors;                           // "Error reading process output" lines
  } cases[] = {
      // The longest line, delivered whole.
      {"echo first; " + Fill(max, 'x') + "; echo; echo last", {5, max, 4}, 0},
      // Its CR is not counted.
      {"echo first; " + Fill(max, 'x') + "; printf '\\r\\n'; echo last", {5, max, 4}, 0},
      // A line that fills the first 64 KiB with its CR as the last byte.
      {Fill(65535, 'x') + "; printf '\r\n'; echo last", {65535, 4}, 0},
      // Long lines in a row.
      {Fill(70000, 'a') + "; echo; " + Fill(max, 'b') + "; echo; " + Fill(65536, 'c') +
           "; echo; echo last",
       {70000, max, 65536, 4}, 0},
      // One byte more: that line alone is lost.
      {"echo first; " + Fill(max + 1, 'x') + "; echo; echo last", {5, 4}, 1},
      {"echo first; " + Fill(max + 1, 'x') + "; printf '\\r\\n'; echo last", {5, 4}, 1},
      // Several MB between two normal lines.
      {"echo first; " + Fill(3 * 1048576, 'y') + "; echo; echo last", {5, 4}, 1},
      // Two over-long lines in a row, then one that fits.
      {Fill(2 * max, 'y') + "; echo; " + Fill(max + 2, 'z') + "; echo; echo ok", {2}, 2},
      // The longest line as the last one, without LF; and one byte more.
      {"echo first; " + Fill(max, 'y'), {5, max}, 0},
      {"echo first; " + Fill(max + 1, 'y'), {5}, 1},
      {"echo first; " + Fill(3 * 1048576, 'y'), {5}, 1},
      // On stderr too.
      {"(echo first; " + Fill(3 * 1048576, 'y') + "; echo; echo last) >&2", {5, 4}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    out.Clear();
    const std::size_t mark = logs.Size();
    auto p = NewProcess("/bin/sh", {"-c", c.script}, out.Handler(), WithMaxLine(max));
    ASSERT_TRUE(p->Start(root).ok());
    WaitForRunEnd(mark);
    std::vector<std::size_t> sizes;
    for (const std::string& l : out.Lines()) sizes.push_back(l.size());
    EXPECT_EQ(sizes, c.want_sizes);
    EXPECT_EQ(logs.Count({"level=error", Msg("Error reading process output"), "source=",
                          "error=\"line too long: "},
                         mark),
              c.errors);
  }
  // The content of a line at the limit arrives unchanged, wherever it
  // starts in the buffer.
  out.Clear();
  const std::size_t mark = logs.Size();
  auto p = NewProcess(
      "/bin/sh",
      {"-c", "echo first; printf 'ab'; " + Fill(max - 4, 'q') + "; printf 'yz\\r\\n'"},
      out.Handler(), WithMaxLine(max));
  ASSERT_TRUE(p->Start(root).ok());
  WaitForRunEnd(mark);
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ab" + std::string(max - 4, 'q') + "yz");
}

// With the default options a typed line of several MB passes whole, in its
// place among the others.
TEST_F(ProcessTest, MultiMegabyteLineWithDefaultOptions) {
  constexpr std::size_t kSize = 9'000'000;
  auto p = FakePi();
  ASSERT_TRUE(p->Start(root).ok());
  ASSERT_TRUE(p->Send(Prompt("before")).ok());
  ASSERT_TRUE(p->Send(Prompt("__emit 1 " + std::to_string(kSize) + " typed")).ok());
  ASSERT_TRUE(p->Send(Prompt("after")).ok());
  ASSERT_TRUE(out.WaitForLine(R"({"type":"message_update","message":"after"})"));
  ASSERT_TRUE(out.WaitForLine(R"({"type":"agent_end"})"));
  const std::string head = R"({"type":"emit","data":")", tail = R"("})";
  const std::string big = head + std::string(kSize - head.size() - tail.size(), 'x') + tail;
  const std::vector<std::string> want = {
      R"({"type":"agent_start"})", R"({"type":"message_update","message":"before"})",
      R"({"type":"agent_end"})", big, R"({"type":"emit_done"})", R"({"type":"agent_start"})",
      R"({"type":"message_update","message":"after"})", R"({"type":"agent_end"})"};
  ASSERT_TRUE(out.WaitUntil(
      [&](const std::vector<std::string>& l) { return l.size() >= want.size(); }));
  const auto lines = out.Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(lines[i] == want[i]) << "line " << i << ": " << lines[i].size() << " bytes, want "
                                     << want[i].size();
  }
  logs.Sync();
  EXPECT_EQ(logs.Count({Msg("Error reading process output")}), 0);
}

// The drop handler hears of every skipped line, and its answer decides
// whether the reader logs the skip.
TEST_F(ProcessTest, DropHandlerDecidesWhetherTheSkipIsLogged) {
  for (bool log_it : {true, false}) {
    SCOPED_TRACE(log_it ? "handler returns true" : "handler returns false");
    out.Clear();
    const std::size_t mark = logs.Size();
    std::mutex mu;
    std::vector<std::string> reasons;
    Options options = WithMaxLine(kSmallLimit);
    options.OnLineDropped = [&](std::string_view reason) {
      std::lock_guard lock(mu);
      reasons.emplace_back(reason);
      return log_it;
    };
    // Two skipped lines on stdout (one at the end of the stream), one on stderr.
    auto p = NewProcess("/bin/sh",
                        {"-c", "echo a; " + Fill(kSmallLimit + 1, 'x') + "; echo; echo b; " +
                                   "(" + Fill(2 * kSmallLimit, 'e') + "; echo; echo c) >&2; " +
                                   Fill(3 * kSmallLimit, 'z')},
                        out.Handler(), options);
    ASSERT_TRUE(p->Start(root).ok());
    WaitForRunEnd(mark);
    auto lines = out.Lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(reasons, std::vector<std::string>(3, "line too long"));
    }
    EXPECT_EQ(logs.Count({"level=error", Msg("Error reading process output"),
                          "error=\"line too long: "},
                         mark),
              log_it ? 3 : 0);
  }
}

// A reader holds a big buffer only while lines need it: after a long line
// is delivered it is back at the start size once a shorter line has followed
// (even while more keep coming) or the child has gone quiet; after a line
// found too long, at once.
TEST_F(ProcessTest, ReaderBufferShrinksAfterALongLine) {
  constexpr std::size_t kStart = 64 * 1024;    // each reader's buffer between lines
  constexpr std::size_t kPartial = 9'000'000;  // a line's bytes before its LF
  struct Case {
    const char* why;
    std::size_t max_line;
    bool delivered;
    int ticks;  // short lines printed without a pause after the long line's LF
  } cases[] = {
      {"long line delivered, short ones follow", 16 * 1024 * 1024, true, 200000},
      {"long line delivered, then quiet", 16 * 1024 * 1024, true, 0},
      {"long line skipped", kSmallLimit, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    out.Clear();
    const std::size_t mark = logs.Size();
    // The child writes the start of a line, says so on stderr, and waits for
    // a line on stdin before it ends that line and prints the ticks; then
    // waits again to exit.
    auto p = NewProcess(
        "/bin/sh",
        {"-c", "echo first; " + Fill(kPartial, 'x') + "; echo waiting >&2; read go; echo; i=0; " +
                   "while [ $i -lt " + std::to_string(c.ticks) +
                   " ]; do echo tick; i=$((i+1)); done; read done"},
        out.Handler(), WithMaxLine(c.max_line));
    ASSERT_TRUE(p->Start(root).ok());
    ASSERT_TRUE(out.WaitForLine("first"));
    ASSERT_TRUE(out.WaitForLine("waiting"));  // all but a pipe's worth of the line is read
    if (c.delivered) {
      // The reader holds the whole unfinished line, and not much more.
      ASSERT_TRUE(
          Eventually([&] { return p->ReaderBufferBytesForTesting() >= kStart + kPartial; }));
      EXPECT_LE(p->ReaderBufferBytesForTesting(), kStart + c.max_line + 2);
    } else {
      // Found too long early on: nothing big is kept while the rest of it
      // is skipped.
      ASSERT_TRUE(logs.WaitFor({Msg("Error reading process output")}, 1, mark));
      EXPECT_EQ(p->ReaderBufferBytesForTesting(), 2 * kStart);
    }
    ASSERT_TRUE(p->Send("go").ok());
    const auto ticks = [&] {
      const auto lines = out.Lines();
      return std::count(lines.begin(), lines.end(), "tick");
    };
    EXPECT_TRUE(Eventually([&] { return p->ReaderBufferBytesForTesting() == 2 * kStart; }))
        << p->ReaderBufferBytesForTesting();
    if (c.ticks > 1) {
      // Given back on a short line, not after the ticks ended.
      EXPECT_LT(ticks(), c.ticks);
    }
    ASSERT_TRUE(Eventually([&] { return ticks() == c.ticks; }));
    std::vector<std::size_t> sizes;
    for (const std::string& l : out.Lines()) {
      if (l != "tick") sizes.push_back(l.size());
    }
    std::sort(sizes.begin(), sizes.end());
    std::vector<std::size_t> want = {5, 7};  // "first", "waiting"
    if (c.delivered) want.push_back(kPartial);
    EXPECT_EQ(sizes, want);
    ASSERT_TRUE(p->Send("done").ok());
    WaitForRunEnd(mark);
    EXPECT_EQ(p->ReaderBufferBytesForTesting(), 0u);  // both readers have ended
  }
}

TEST_F(ProcessTest, FailingHandlerGetsEveryLine) {
  const std::size_t mark = logs.Size();
  auto p = Sh("echo one; echo two; echo three >&2",
              out.Handler([](const std::string&) { return base::Error("handler refused"); }));
  ASSERT_TRUE(p->Start(root).ok());
  WaitForRunEnd(mark);
  auto lines = out.Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_EQ(logs.Count({"level=error", Msg("Output handler error"), "source=stdout",
                        "error=\"handler refused\""}, mark),
            2);
  EXPECT_EQ(logs.Count({"level=error", Msg("Output handler error"), "source=stderr",
                        "error=\"handler refused\""}, mark),
            1);
}

// ---- Lifetime ----

// Processes destroyed while their children run, and one whose stdout a
// stray grandchild keeps open: destruction stops the child and waits for the
// run's threads without hanging.
TEST_F(ProcessTest, DestructionWhileRunning) {
  const int fds = CountFds();
  for (int i = 0; i < 10; ++i) {
    auto p = FakePi();
    ASSERT_TRUE(p->Start(root).ok());
    ASSERT_TRUE(p->Send(Prompt("__emit 1000 100 typed")).ok());
  }
  auto p = Sh("sleep 30 & echo $!; exec sleep 30");
  ASSERT_TRUE(p->Start(root).ok());
  ASSERT_TRUE(out.WaitUntil([](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return !l.empty() && std::all_of(l.begin(), l.end(), ::isdigit);
    });
  }));
  pid_t stray = 0;
  for (const std::string& l : out.Lines()) {
    if (!l.empty() && std::all_of(l.begin(), l.end(), ::isdigit)) stray = std::stoi(l);
  }
  p.reset();
  ASSERT_GT(stray, 0);
  ::kill(stray, SIGKILL);
  EXPECT_EQ(CountFds(), fds);
}


// ---- The agent's process tree ----

// The pids a script printed, one per line, in order.
std::vector<int> PidLines(Output& out, std::size_t n) {
  std::vector<int> pids;
  out.WaitUntil([&](const std::vector<std::string>& lines) {
    pids.clear();
    for (const std::string& l : lines) {
      if (!l.empty() && std::all_of(l.begin(), l.end(), ::isdigit)) pids.push_back(std::stoi(l));
    }
    return pids.size() >= n;
  });
  return pids;
}

// A tool in a session of its own, as the agent CLI runs them, is no longer
// in the agent's group: only the tree reaches it.
TEST_F(ProcessTest, StopEndsToolsInOtherGroupsAndAnAgentThatIgnoresSIGTERM) {
  struct Case {
    const char* name;
    std::string script;
    bool ignores_term;
  } cases[] = {
      // Ends on SIGTERM but leaves its tool behind.
      {"plain", "setsid sleep 60 & echo $!; exec sleep 60", false},
      // Ignores SIGTERM: killed with its tool after the grace.
      {"ignores", "trap '' TERM; setsid sleep 60 & echo $!; sleep 60; sleep 60", true},
  };
  for (const Case& c : cases) {
    out.Clear();
    const std::size_t mark = logs.Size();
    Options options;
    options.StopGrace = 300ms;
    Process p("/bin/sh", {"-c", c.script}, out.Handler(), options);
    ASSERT_TRUE(p.Start(root).ok());
    const std::vector<int> pids = PidLines(out, 1);
    ASSERT_EQ(pids.size(), 1u) << c.name;
    const int tool = pids[0];
    ASSERT_TRUE(Alive(tool));
    for (int i = 0; i < 200 && ::getpgid(tool) != tool; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(::getpgid(tool), tool) << c.name;  // a group of its own

    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.Stop().ok());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(p.IsRunning());
    EXPECT_TRUE(WaitGone(tool)) << c.name;
    if (c.ignores_term) {
      EXPECT_GE(took, 300ms) << c.name;
      ASSERT_TRUE(logs.WaitFor({"level=warning", Msg("Agent did not end on SIGTERM, killed")}, 1, mark));
      EXPECT_TRUE(logs.WaitFor({Msg("Process exited after stop"), "status=\"signal: killed\""}, 1, mark));
    } else {
      EXPECT_TRUE(logs.WaitFor({Msg("Process exited after stop"), "status=\"signal: terminated\""}, 1, mark));
      EXPECT_TRUE(logs.WaitFor({Msg("Killed processes the agent left behind"), "count=1"}, 1, mark));
    }
    logs.Sync();
    EXPECT_EQ(logs.Count({"level=error"}, mark), 0) << c.name;
  }
}

// The agent ends by itself: what it left running goes with it, and an
// orphan that ends on its own is reaped by the daemon, not left a zombie.
TEST_F(ProcessTest, OrphansAreReapedAndLeftoversKilled) {
  const std::size_t mark = logs.Size();
  auto p = Sh("(setsid sleep 0.3 & echo $!); setsid sleep 60 & echo $!; read x; exit 3");
  ASSERT_TRUE(p->Start(root).ok());
  const std::vector<int> pids = PidLines(out, 2);
  ASSERT_EQ(pids.size(), 2u);
  const int orphan = pids[0];
  const int tool = pids[1];
  // Its parent subshell is gone: the orphan came to this process.
  for (int i = 0; i < 100 && StateOf(orphan).ppid != ::getpid() && Alive(orphan); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  if (Alive(orphan)) {
    EXPECT_EQ(StateOf(orphan).ppid, ::getpid());
  }
  EXPECT_TRUE(WaitGone(orphan));  // reaped once it ended

  ASSERT_TRUE(p->Send("go").ok());
  ASSERT_TRUE(logs.WaitFor({Msg("Process exited with error"), "error=\"exit status 3\""}, 1, mark));
  EXPECT_TRUE(WaitGone(tool));
  EXPECT_TRUE(logs.WaitFor({Msg("Killed processes the agent left behind"), "count=1"}, 1, mark));
}

TEST_F(ProcessTest, ResumeAfterAnExitByItselfOnly) {
  Options options;
  options.ResumeSession = true;
  Process p("/bin/sh", {"-c", "printf 'args[%s]\\n' \"$*\"; read x; exit 3", "sh", "a b", ""}, out.Handler(),
            options);
  auto started_with = [&](std::size_t n) {
    std::vector<std::string> args;
    out.WaitUntil([&](const std::vector<std::string>& lines) {
      args.clear();
      for (const std::string& l : lines) {
        if (l.rfind("args[", 0) == 0) args.push_back(l);
      }
      return args.size() >= n;
    });
    return args.size() >= n ? args[n - 1] : "";
  };
  auto end_by_itself = [&] {
    const std::size_t mark = logs.Size();
    ASSERT_TRUE(p.Send("x").ok());
    ASSERT_TRUE(logs.WaitFor({Msg("Process exited with error")}, 1, mark));
  };

  ASSERT_TRUE(p.Start(root).ok());
  EXPECT_EQ(started_with(1), "args[a b ]");  // the first start
  end_by_itself();
  ASSERT_TRUE(p.Restart(root).ok());
  EXPECT_EQ(started_with(2), "args[a b  --continue]");
  ASSERT_TRUE(logs.WaitFor({Msg("Started pi CLI process"), "resume=true"}));
  end_by_itself();
  ASSERT_TRUE(p.Restart(root, Resume::kNever).ok());  // a new conversation
  EXPECT_EQ(started_with(3), "args[a b ]");
  ASSERT_TRUE(p.Restart(root).ok());  // after the daemon's own stop
  EXPECT_EQ(started_with(4), "args[a b ]");
  EXPECT_TRUE(p.Stop().ok());
}

// A reload hands the next start a new command: the running child keeps
// its own (it is not restarted, its input still reaches it), and the
// setting of resume follows the new command too.
TEST_F(ProcessTest, SetCommandTakesEffectAtTheNextStart) {
  Process p("/bin/sh", {"-c", "printf 'old[%s]\\n' \"$*\"; read x; exit 3", "sh", "a"}, out.Handler());
  ASSERT_TRUE(p.Start(root).ok());
  ASSERT_TRUE(out.WaitForLine("old[a]"));
  const std::string pid = logs.Field(Msg("Started pi CLI process"), "pid");

  p.SetCommand("/usr/bin/env", {"sh", "-c", "printf 'new[%s]\\n' \"$*\"; read x; exit 3", "sh", "b"},
               /*resume_session=*/true);
  EXPECT_TRUE(p.IsRunning());
  // Still the old child: it reads this line and ends by itself.
  const std::size_t mark = logs.Size();
  ASSERT_TRUE(p.Send("x").ok());
  ASSERT_TRUE(logs.WaitFor({Msg("Process exited with error"), "exit status 3"}, 1, mark));
  EXPECT_EQ(logs.Count({Msg("Started pi CLI process")}), 1);

  ASSERT_TRUE(p.Restart(root).ok());
  ASSERT_TRUE(out.WaitForLine("new[b --continue]"));
  ASSERT_TRUE(logs.WaitFor({Msg("Started pi CLI process"), "resume=true"}));
  EXPECT_NE(logs.Fields(Msg("Started pi CLI process"), "pid").back(), pid);
  EXPECT_TRUE(p.Stop().ok());
}

// ---- The agent's input ----

// What the Process tells of the agent's input, as the bridge would pass it on.
class Notices {
 public:
  std::function<void(std::string_view)> Handler() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu_);
      texts_.emplace_back(text);
      cv_.notify_all();
    };
  }
  // Waits for `n` notices, then returns all of them.
  std::vector<std::string> Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kEventWait, [&] { return texts_.size() >= n; });
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;  // guarded by mu_
};

// An agent that never reads: writes never wait, the rest of the Process
// stays usable, the notice comes once, and a full budget is an error.
TEST_F(ProcessTest, AnAgentThatDoesNotReadWedgesNothing) {
  Notices notices;
  Options options;
  options.InputStallNotice = 200ms;
  options.InputBudgetBytes = 1 << 20;
  options.OnNotice = notices.Handler();
  const std::size_t mark = logs.Size();
  Process p("/bin/sh", {"-c", "echo ready; exec sleep 60"}, out.Handler(), options);
  ASSERT_TRUE(p.Start(root).ok());
  ASSERT_TRUE(out.WaitForLine("ready"));

  const std::string big(300 * 1000, 'p');  // more than the pipe holds
  ASSERT_TRUE(p.Send(big).ok());
  ASSERT_TRUE(p.Send(big).ok());
  ASSERT_TRUE(p.Send(big).ok());
  const base::Error full = p.Send(big);
  EXPECT_EQ(full.text().rfind("failed to write to stdin: the agent has not read ", 0), 0u) << full.text();
  EXPECT_TRUE(p.IsRunning());
  EXPECT_TRUE(p.Interrupt().ok());
  ASSERT_TRUE(logs.WaitFor({"level=warning", Msg("Agent has not read its input")}, 1, mark));
  std::this_thread::sleep_for(300ms);  // one notice per stall, not one per period
  EXPECT_EQ(notices.Wait(1), std::vector<std::string>{"agent has not read its input for 200ms"});
  EXPECT_TRUE(p.Stop().ok());
  EXPECT_FALSE(p.IsRunning());
}

// The agent ends while a grandchild holds its stdin open and input waits:
// the exit is noted at once, and the waiting input is counted as unread.
TEST_F(ProcessTest, ExitIsNotedWhileAGrandchildHoldsTheInput) {
  const std::size_t mark = logs.Size();
  Notices notices;
  Options options;
  options.OnNotice = notices.Handler();
  // A job in the background reads /dev/null unless it is given another
  // descriptor for its input.
  Process p("/bin/sh", {"-c", "exec 3<&0; sleep 60 <&3 3<&- & echo $!; exec 3<&-; read x; exit 0"}, out.Handler(),
            options);
  ASSERT_TRUE(p.Start(root).ok());
  const std::vector<int> pids = PidLines(out, 1);
  ASSERT_EQ(pids.size(), 1u);
  // The agent reads the first line and ends; nobody reads the rest.
  ASSERT_TRUE(p.Send("first").ok());
  const std::string big(100 * 1000, 'q');
  int sent = 0;
  for (int i = 0; i < 3; ++i) {
    const base::Error e = p.Send(big);
    if (e.ok()) {
      ++sent;
    } else {
      EXPECT_EQ(e.text(), "process not running");
    }
  }
  ASSERT_TRUE(logs.WaitFor({Msg("Process exited normally")}, 1, mark));
  if (sent > 0) {
    EXPECT_EQ(notices.Wait(1), std::vector<std::string>{"agent exited with " + std::to_string(sent) + " command" +
                                                        (sent == 1 ? "" : "s") + " unread"});
  }
  EXPECT_FALSE(p.IsRunning());
  EXPECT_EQ(p.Send("late").text(), "process not running");
  EXPECT_TRUE(WaitGone(pids[0]));  // the holder went with the agent
}

TEST_F(ProcessTest, CommandsTheAgentNeverReadAreCounted) {
  struct Case {
    int lines;
    std::size_t size;  // small lines stay in the pipe; large ones also wait in the queue
  } cases[] = {{1, 10}, {3, 10}, {4, 40 * 1000}};
  for (const Case& c : cases) {
    Notices notices;
    Options options;
    options.OnNotice = notices.Handler();
    out.Clear();
    const std::size_t mark = logs.Size();
    Process p("/bin/sh", {"-c", "echo $$; exec sleep 60"}, out.Handler(), options);
    ASSERT_TRUE(p.Start(root).ok());
    const std::vector<int> pids = PidLines(out, 1);
    ASSERT_EQ(pids.size(), 1u);
    for (int i = 0; i < c.lines; ++i) ASSERT_TRUE(p.Send(std::string(c.size, 'c')).ok());
    ::kill(pids[0], SIGKILL);  // from outside: the agent ended by itself
    ASSERT_TRUE(logs.WaitFor({"level=warning", Msg("Agent exited with commands unread"),
                              "count=" + std::to_string(c.lines)},
                             1, mark))
        << ::testing::PrintToString(logs.Lines());
    EXPECT_EQ(notices.Wait(1), std::vector<std::string>{"agent exited with " + std::to_string(c.lines) + " command" +
                                                (c.lines == 1 ? "" : "s") + " unread"});
  }
}

// What waits is counted as it is, also while the last piece of a long
// prompt is on its way: the reader stops right then, and a line that fits
// the budget still waits. The test reads the pipe itself, byte-exact.
TEST(InputWriterTest, TheBudgetHoldsWhileALongPromptIsWritten) {
  base::Result<base::Pipe> pipe = base::Pipe::Make();
  ASSERT_TRUE(pipe.ok());
  InputSetup setup;
  setup.budget_bytes = 1 << 20;
  loop::Loop loop;
  ASSERT_TRUE(loop.Start().ok());
  auto input = std::make_shared<InputWriter>(loop.context(), std::move(pipe.value().write), setup);
  const int rd = pipe.value().read.get();
  auto read_exactly = [&](std::size_t n) {
    std::string got(n, '\0');
    std::size_t at = 0;
    while (at < n) {
      struct pollfd p = {rd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;  // what never comes fails the comparison below
      const ssize_t r = ::read(rd, got.data() + at, n - at);
      if (r <= 0) break;
      at += static_cast<std::size_t>(r);
    }
    got.resize(at);
    return got;
  };
  // Pieces are 64 KiB of text, and "<" grows six-fold once escaped: the
  // last piece (20,000 of them) is more than the pipe holds.
  const PiRPCMessage m{"prompt", std::string(65536 + 20 * 1000, '<'), ""};
  const std::string whole = EncodePiRPCMessage(m) + "\n";
  ASSERT_TRUE(loop.Call([&] { return input->WritePrompt(m); }).ok());
  const std::size_t head = EncodePiRPCMessage({"prompt", "", ""}).size() - 2 + 6 * 65536;
  std::string got = read_exactly(head);
  // The writer fills the pipe with the last piece, then waits.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    const base::Error e = loop.Call([&] { return input->Write("line " + std::to_string(i)); });
    EXPECT_TRUE(e.ok()) << e.text();
  }
  got += read_exactly(whole.size() - head + 3 * 7);
  EXPECT_TRUE(got == whole + "line 0\nline 1\nline 2\n");
  EXPECT_EQ(loop.Call([&] { return input->Close(false); }), 0u);
}

// Lines written at once and lines that waited reach the agent whole and in
// order; a long prompt escaped piece by piece equals the one encoded whole,
// whatever falls on a piece's edge.
TEST_F(ProcessTest, InputKeepsOrderAndLongPromptsEncodeAsAWhole) {
  const std::size_t mark = logs.Size();
  auto p = Sh("sleep 0.3; exec cat");
  ASSERT_TRUE(p->Start(root).ok());
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    want.push_back(std::to_string(i) + ":" + std::string(1000, 'a' + i % 26));
    ASSERT_TRUE(p->Send(want.back()).ok());
  }
  std::string text;
  const std::string pieces[] = {"<", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xff", "\xe2\x82",
                                "\x01", "&>"};
  for (std::size_t i = 0; text.size() < 300 * 1000; ++i) text += pieces[i % std::size(pieces)];
  for (const std::string behavior : {"", "steer"}) {
    const PiRPCMessage m{"prompt", text, behavior};
    want.push_back(EncodePiRPCMessage(m));
    ASSERT_TRUE(p->SendPrompt(m).ok());
  }
  ASSERT_TRUE(out.WaitUntil([&](const std::vector<std::string>& lines) { return lines.size() >= want.size(); }));
  EXPECT_TRUE(out.Lines() == want);
  EXPECT_TRUE(p->Stop().ok());
  (void)mark;
}

}  // namespace
}  // namespace corvane::agent
