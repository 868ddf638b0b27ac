#include "agent/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/spawn.hpp"
#include "base/fd.hpp"
#include "base/thread.hpp"
#include "log/log.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// The rounds of KillTree, and the pause between them.
constexpr int kKillRounds = 20;
constexpr auto kKillRoundPause = 5ms;

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pid_t> agents;  // guarded by mu
  std::uint64_t spawns = 0;   // guarded by mu; counts RegisterAgent calls
  bool Has(pid_t pid) const { return std::find(agents.begin(), agents.end(), pid) != agents.end(); }
};

Registry& Agents() {
  static Registry* r = new Registry();  // never destroyed: the reaper uses it to the end
  return *r;
}

std::atomic<bool> subreaper{false};

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
  std::uint64_t start = 0;
};

// Reads /proc/PID/stat: "pid (comm) state ppid ... starttime(22) ...". The
// command name may hold blanks and parentheses: the fields start after the
// last ')'.
bool ReadStat(pid_t pid, ProcStat* out) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return false;
  p += 2;
  out->pid = pid;
  out->state = *p;
  // Fields from 3 (state) on; ppid is 4, starttime 22.
  int field = 3;
  const char* q = p;
  while (field < 22 && *q != '\0') {
    if (*q == ' ') {
      ++field;
      if (field == 4) out->ppid = static_cast<pid_t>(std::strtol(q + 1, nullptr, 10));
      if (field == 22) out->start = std::strtoull(q + 1, nullptr, 10);
    }
    ++q;
  }
  return field == 22;
}

std::vector<ProcStat> ScanProc() {
  std::vector<ProcStat> all;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return all;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcStat s;
    if (ReadStat(static_cast<pid_t>(pid), &s)) all.push_back(s);
  }
  ::closedir(d);
  return all;
}

// The live processes of the tree, parents before their children.
std::vector<ProcStat> Tree(pid_t agent, std::uint64_t start, bool include_agent) {
  const std::vector<ProcStat> all = ScanProc();
  std::unordered_map<pid_t, std::vector<const ProcStat*>> children;
  const ProcStat* root = nullptr;
  for (const ProcStat& s : all) {
    children[s.ppid].push_back(&s);
    if (s.pid == agent && s.start == start) root = &s;
  }
  std::vector<const ProcStat*> queue;
  if (root != nullptr) queue.push_back(root);
  if (subreaper.load(std::memory_order_relaxed)) {
    Registry& r = Agents();
    std::lock_guard lock(r.mu);
    for (const ProcStat* c : children[::getpid()]) {
      if (!r.Has(c->pid)) queue.push_back(c);
    }
  }
  std::vector<ProcStat> out;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const ProcStat* s = queue[i];
    const bool zombie = s->state == 'Z' || s->state == 'X';
    if (!zombie && (s != root || include_agent)) out.push_back(*s);
    for (const ProcStat* c : children[s->pid]) queue.push_back(c);
  }
  return out;
}

int SignalEach(const std::vector<ProcStat>& targets, int sig) {
  int reached = 0;
  for (const ProcStat& t : targets) {
    const base::Fd pidfd(PidfdOpen(t.pid));
    if (!pidfd) continue;  // gone already
    // The pidfd holds the process it was opened for: if that is still the
    // one scanned, the signal cannot reach another.
    ProcStat now;
    if (!ReadStat(t.pid, &now) || now.start != t.start) continue;
    if (PidfdSendSignal(pidfd.get(), sig) == 0) ++reached;
  }
  return reached;
}

// The reaper thread: a pass whenever a child has ended. An agent's exit
// belongs to its own watch: the pass waits for that one to be reaped rather
// than take it.
void ReapOrphans() {
  Registry& r = Agents();
  for (;;) {
    if (!ReapOrphansNow()) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) < 0 && errno == ECHILD) {
      std::unique_lock lock(r.mu);
      const std::uint64_t seen = r.spawns;
      // No child at all: the next one can only come from a spawn.
      r.cv.wait_for(lock, 1s, [&] { return r.spawns != seen; });
    }
  }
}

}  // namespace

bool ReapOrphansNow() {
  Registry& r = Agents();
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | WNOHANG) < 0) {
      if (errno == EINTR) continue;
      return true;  // no child at all
    }
    const pid_t pid = info.si_pid;
    if (pid <= 0) return true;  // none has ended
    {
      std::unique_lock lock(r.mu);
      // An agent's exit belongs to its own watch: the others wait behind it.
      if (r.Has(pid)) return false;
    }
    siginfo_t reaped;
    std::memset(&reaped, 0, sizeof reaped);
    if (::waitid(P_PID, static_cast<id_t>(pid), &reaped, WEXITED | WNOHANG) == 0 && reaped.si_pid == pid) {
      const base::Error how = ExitError(reaped);
      log::Debug("Reaped an orphaned process", {{"pid", static_cast<std::int64_t>(pid)},
                                                {"status", how.ok() ? "exit status 0" : how.text()}});
    }
  }
}

base::Error BecomeSubreaper(Reaper reaper_kind) {
  static std::once_flag once;
  static base::Error result;
  std::call_once(once, [reaper_kind] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      result = ErrnoError("prctl(PR_SET_CHILD_SUBREAPER)", errno);
      return;
    }
    if (reaper_kind == Reaper::kCaller) {
      subreaper.store(true, std::memory_order_relaxed);
      return;
    }
    // Without its reaper a subreaper would gather zombies: give the role up.
    base::Result<std::thread> reaper = base::StartThread(ReapOrphans);
    if (!reaper.ok()) {
      ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
      result = reaper.error();
      return;
    }
    reaper.value().detach();
    subreaper.store(true, std::memory_order_relaxed);
  });
  return result;
}

bool IsSubreaper() { return subreaper.load(std::memory_order_relaxed); }

std::uint64_t StartTime(pid_t pid) {
  ProcStat s;
  return ReadStat(pid, &s) ? s.start : 0;
}

std::unique_lock<std::mutex> LockSpawns() { return std::unique_lock(Agents().mu); }

void RegisterAgent(pid_t pid) {
  Registry& r = Agents();
  r.agents.push_back(pid);
  ++r.spawns;
  r.cv.notify_all();
}

void UnregisterAgent(pid_t pid) {
  Registry& r = Agents();
  std::lock_guard lock(r.mu);
  r.agents.erase(std::remove(r.agents.begin(), r.agents.end(), pid), r.agents.end());
  r.cv.notify_all();
}

int SignalTree(pid_t pid, std::uint64_t start, int sig, bool include_agent) {
  return SignalEach(Tree(pid, start, include_agent), sig);
}

int KillTree(pid_t pid, std::uint64_t start, bool include_agent) {
  // A process killed in one round may still be dying in the next: each one
  // is counted once.
  std::vector<std::pair<pid_t, std::uint64_t>> killed;
  for (int round = 0; round < kKillRounds; ++round) {
    const std::vector<ProcStat> targets = Tree(pid, start, include_agent);
    if (targets.empty()) break;
    SignalEach(targets, SIGKILL);
    for (const ProcStat& t : targets) {
      const std::pair<pid_t, std::uint64_t> id{t.pid, t.start};
      if (std::find(killed.begin(), killed.end(), id) == killed.end()) killed.push_back(id);
    }
    std::this_thread::sleep_for(kKillRoundPause);
  }
  return static_cast<int>(killed.size());
}

}  // namespace corvane::agent
