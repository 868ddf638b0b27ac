#include "agent/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/tree.hpp"
#include "base/signals.hpp"

extern char** environ;

namespace corvane::agent {

base::Error ErrnoError(std::string_view what, int errnum) {
  return base::Error::FromErrno(what, errnum);
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

namespace {

// True when `path` names a regular file that this process may execute.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

// A hit through an empty or relative PATH entry is refused, so that the
// daemon never runs a program from whatever directory it happens to sit in.
base::Result<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  if (!path.empty()) {
    std::size_t begin = 0;
    for (;;) {
      std::size_t end = path.find(':', begin);
      if (end == std::string_view::npos) end = path.size();
      std::string_view dir = path.substr(begin, end - begin);
      if (dir.empty()) dir = ".";
      std::string candidate;
      candidate.reserve(dir.size() + 1 + file.size());
      candidate.append(dir).append(1, '/').append(file);
      if (IsExecutableFile(candidate)) {
        if (candidate.front() != '/') {
          return base::Error("exec: \"" + file +
                             "\": cannot run executable found relative to current directory");
        }
        return candidate;
      }
      if (end == path.size()) break;
      begin = end + 1;
    }
  }
  return base::Error("exec: \"" + file + "\": executable file not found in $PATH");
}

// ---- Exit status ----

// The text of an exit that is not a success: "exit status 3", "signal:
// killed", "signal: aborted (core dumped)". No error for status 0.
base::Error ExitError(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      if (info.si_status == 0) return {};
      return base::Error("exit status " + std::to_string(info.si_status));
    case CLD_KILLED:
      return base::Error("signal: " + base::SignalText(info.si_status));
    case CLD_DUMPED:
      return base::Error("signal: " + base::SignalText(info.si_status) + " (core dumped)");
    default:
      return base::Error("exit: unexpected wait code " + std::to_string(info.si_code));
  }
}


// Starts `exe` in a process group of its own with `in`, `out` and `err` as
// its descriptors 0, 1 and 2 (each above 2) and nothing else open. Sets *pid
// on success.
base::Error Spawn(const std::string& exe, char* const argv[], int in, int out, int err,
                  pid_t* pid) {
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) return ErrnoError("posix_spawn_file_actions_init", rc);
  posix_spawnattr_t attr;
  rc = ::posix_spawnattr_init(&attr);
  if (rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return ErrnoError("posix_spawnattr_init", rc);
  }
  // The first failure, named by its call.
  base::Error failed;
  auto check = [&](const char* what, int result) {
    if (result != 0 && failed.ok()) failed = ErrnoError(what, result);
  };
  check("posix_spawn_file_actions_adddup2", ::posix_spawn_file_actions_adddup2(&actions, in, 0));
  check("posix_spawn_file_actions_adddup2", ::posix_spawn_file_actions_adddup2(&actions, out, 1));
  check("posix_spawn_file_actions_adddup2", ::posix_spawn_file_actions_adddup2(&actions, err, 2));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Even a descriptor that someone opened without O_CLOEXEC stays here.
  check("posix_spawn_file_actions_addclosefrom_np",
        ::posix_spawn_file_actions_addclosefrom_np(&actions, 3));
#endif
  // The daemon blocks SIGINT/SIGTERM and ignores SIGPIPE for itself; the
  // child starts with an empty mask and default dispositions, so that an
  // interrupt reaches it.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  check("posix_spawnattr_setsigmask", ::posix_spawnattr_setsigmask(&attr, &empty));
  check("posix_spawnattr_setsigdefault", ::posix_spawnattr_setsigdefault(&attr, &defaults));
  check("posix_spawnattr_setpgroup", ::posix_spawnattr_setpgroup(&attr, 0));
  check("posix_spawnattr_setflags",
        ::posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  if (failed.ok()) {
    rc = ::posix_spawn(pid, exe.c_str(), &actions, &attr, argv, environ);
    if (rc != 0) {
      *pid = -1;
      failed = base::Error("fork/exec " + exe + ": " + base::ErrnoText(rc));
    }
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return failed;
}


namespace {
constexpr std::string_view kStartFailed = "failed to start process";
}  // namespace

base::Result<Spawned> SpawnAgent(const std::string& cli_path, const std::vector<std::string>& args,
                                 std::string_view extra_arg) {
  base::Result<std::string> resolved = LookPath(cli_path);
  // Every descriptor is close-on-exec; the child gets its three ends through
  // the spawn's dup2 actions only.
  base::Result<base::Pipe> in = base::Pipe::Make();
  if (!in.ok()) return base::Error::Wrap("failed to get stdin pipe", in.error());
  base::Result<base::Pipe> out = base::Pipe::Make();
  if (!out.ok()) return base::Error::Wrap("failed to get stdout pipe", out.error());
  base::Result<base::Pipe> err = base::Pipe::Make();
  if (!err.ok()) return base::Error::Wrap("failed to get stderr pipe", err.error());
  if (!resolved.ok()) return base::Error::Wrap(kStartFailed, resolved.error());
  base::Fd child_ends[3] = {std::move(in.value().read), std::move(out.value().write), std::move(err.value().write)};
  // The child's ends must not sit on 0..2, or one dup2 could overwrite
  // another before it is used.
  for (base::Fd& fd : child_ends) {
    if (fd.get() <= 2) {
      const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return base::Error::Wrap(kStartFailed, ErrnoError("fcntl", errno));
      fd.Reset(moved);
    }
  }
  // Each argument is one element of the vector: no shell sees them.
  std::string extra(extra_arg);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cli_path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (!extra.empty()) argv.push_back(extra.data());
  argv.push_back(nullptr);
  Spawned s;
  {
    // Registered before the reaper can see it end.
    auto spawns = LockSpawns();
    base::Error failed = Spawn(resolved.value(), argv.data(), child_ends[0].get(), child_ends[1].get(),
                               child_ends[2].get(), &s.pid);
    if (!failed.ok()) return base::Error::Wrap(kStartFailed, failed);
    RegisterAgent(s.pid);
  }
  // The child is not reaped by anyone yet, so its pid is still its own.
  s.pidfd.Reset(PidfdOpen(s.pid));
  s.start_time = StartTime(s.pid);
  if (!s.pidfd) {
    const base::Error e = ErrnoError("pidfd_open", errno);
    ::kill(s.pid, SIGKILL);
    while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    UnregisterAgent(s.pid);
    return base::Error::Wrap(kStartFailed, e);
  }
  // Whatever the outcome, the child's ends are not ours to keep (a reader
  // sees the end of its stream only once the child's copy is the last).
  s.in = std::move(in.value().write);
  s.out = std::move(out.value().read);
  s.err = std::move(err.value().read);
  return s;
}

}  // namespace corvane::agent
