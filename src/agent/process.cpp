#include "agent/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.hpp"
#include "base/signals.hpp"
#include "base/thread_annotations.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "health/health.hpp"
#include "notify/notify.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace corvane::agent {

std::string EncodePiRPCMessage(const PiRPCMessage& m) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("type", m.Type);
  w.String("message", m.Message);
  w.StringOmitEmpty("streamingBehavior", m.StreamingBehavior);
  w.Close();
  return out;
}

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kInitialLineBuffer = 64 * 1024;
// How long a reader whose big buffer no line needs waits for more output
// before it gives that buffer back.
constexpr int kIdleShrinkMs = 100;
constexpr auto kStopWait = 5s;
constexpr auto kRestartPause = 500ms;

base::Error ErrnoError(std::string_view what, int errnum) {
  return base::Error::FromErrno(what, errnum);
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// ---- Executable lookup ----

// True when `path` names a regular file that this process may execute.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Resolves the configured CLI path the way a shell would: a name without "/"
// is searched along PATH, in order; a path with "/" is used as given. A hit
// through an empty or relative PATH entry is refused, so that the daemon
// never runs a program from whatever directory it happens to sit in.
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

// ---- Reading ----

// A reader's line buffer. It lives in malloc'ed memory so that growing may
// extend it in place (a large block grows and shrinks by remapping, without
// a copy) and shrinking gives the tail back. `held` counts the bytes of every
// buffer of the reader, for the testing accessor.
class LineBuffer {
 public:
  explicit LineBuffer(std::atomic<std::size_t>& held) : held_(held) {}
  ~LineBuffer() { Reset(); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t capacity() const { return cap_; }

  // Changes the size, keeping the first min(old, new) bytes. False, with the
  // buffer unchanged, when there is no memory for it.
  bool Resize(std::size_t size) {
    if (size == cap_) return true;
    char* moved = static_cast<char*>(std::realloc(data_, size));
    if (moved == nullptr) return false;
    data_ = moved;
    Count(size);
    return true;
  }
  void Reset() {
    std::free(data_);
    data_ = nullptr;
    Count(0);
  }
  // Trades memory with another buffer of the same reader.
  void Swap(LineBuffer& other) {
    std::swap(data_, other.data_);
    std::swap(cap_, other.cap_);
  }

 private:
  void Count(std::size_t size) {
    held_.fetch_add(size - cap_, std::memory_order_relaxed);  // wraps down when smaller
    cap_ = size;
  }

  char* data_ = nullptr;
  std::size_t cap_ = 0;
  std::atomic<std::size_t>& held_;
};

// base::WriteAllVec, never ended by SIGPIPE: a pipe without a reader yields EPIPE,
// whatever the process-wide disposition of SIGPIPE is. When SIGPIPE is
// ignored (the daemon ignores it) the write is all there is; otherwise
// SIGPIPE is blocked on this thread for the write, and one raised by it is
// consumed.
int WriteAllNoSigpipe(int fd, struct iovec* iov, int iovcnt) {
  struct sigaction current;
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
      (current.sa_flags & SA_SIGINFO) == 0) {
    return base::WriteAllVec(fd, iov, iovcnt);
  }
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  const int err = base::WriteAllVec(fd, iov, iovcnt);

  if (err == EPIPE && !was_pending) {
    // The SIGPIPE that this write raised is pending on the thread (or the
    // process); take it so it is not delivered once the mask is restored.
    const struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return err;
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

}  // namespace

// ---- One run of the child ----

// Everything that belongs to one started child: its pid and pidfd, the pipe
// ends, the derived context and what its threads share. The threads of the
// run each hold it, so it outlives them whatever the Process does.
struct Run {
  // A read end that is closed once its reader has finished and the exit has
  // been noted, whichever comes later.
  struct Stream {
    base::Fd fd;
    std::atomic<int> holders{2};
    std::atomic<std::size_t> buffer_bytes{0};  // the reader's buffer size, 0 once it ends
    void Release() {
      if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) fd.Reset();
    }
  };

  pid_t pid = -1;
  // Valid for the life of the Run. Signals sent through it reach this child
  // or nobody (ESRCH once it is reaped), never a process that reuses the pid.
  base::Fd pidfd;
  sync::ContextPtr ctx;
  sync::DoneSignal exited;          // fired by the exit waiter once the exit is collected
  std::atomic<bool> kill_sent{false};  // the watcher has sent its SIGKILL
  base::Fd stdin_fd;                 // guarded by Process::Impl::mu
  Stream out;
  Stream err;
};

struct Process::Impl {
  Impl(std::string path, std::vector<std::string> a, OutputHandler h, Options o)
      : cli_path(std::move(path)),
        args(std::move(a)),
        output_handler(std::move(h)),
        options(std::move(o)),
        wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  base::Error Start(const sync::ContextPtr& parent);
  base::Error Stop();
  base::Error Send(std::string_view line);
  bool IsRunning();
  base::Error Interrupt();
  base::Error Restart(const sync::ContextPtr& ctx);

  // Stops the child and waits for every thread of every run to end; readers
  // still held open by a stray grandchild are told to give up.
  void Shutdown();

  void readOutput(Run::Stream& stream, const char* name);
  void waitForExit(const std::shared_ptr<Run>& run);
  static void watch(const std::shared_ptr<Run>& run);

  template <typename F>
  void launch(F&& body);

  const std::string cli_path;
  const std::vector<std::string> args;
  const OutputHandler output_handler;
  const Options options;
  const base::Fd wake_fd;  // readable once Shutdown wants the readers gone
  std::atomic<bool> shutting_down{false};

  base::Mutex mu;
  // Seen by the watchdog: how long mu has been held.
  health::LockWatch mu_watch{"process"};
  std::shared_ptr<Run> cmd GUARDED_BY(mu);
  std::shared_ptr<sync::DoneSignal> done GUARDED_BY(mu) = std::make_shared<sync::DoneSignal>();
  bool running GUARDED_BY(mu) = false;
  sync::ContextPtr ctx GUARDED_BY(mu);

  base::Mutex threads_mu;
  base::CondVar threads_cv;
  int live_threads GUARDED_BY(threads_mu) = 0;
};

// Runs `body` on a detached thread that Shutdown can wait for. The body and
// what it holds (the run, with its pidfd) are gone before the count drops,
// so once Shutdown sees zero no thread touches this Impl again.
template <typename F>
void Process::Impl::launch(F&& body) {
  {
    base::MutexLock lock(threads_mu);
    ++live_threads;
  }
  try {
    std::thread([this, body = std::forward<F>(body)]() mutable {
      {
        auto run_once = std::move(body);
        run_once();
      }
      base::MutexLock lock(threads_mu);
      --live_threads;
      threads_cv.NotifyAll();
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: the run goes on without this one (a stream that is
    // not read, an exit not noted); Shutdown must not wait for it.
    log::Err("Failed to start thread", {{"error", e.what()}});
    base::MutexLock lock(threads_mu);
    --live_threads;
  }
}

base::Error Process::Impl::Start(const sync::ContextPtr& parent) {
  base::MutexLock lock(mu);
  health::LockWatch::Held held(mu_watch);
  if (running) return base::Error("process already running");

  ctx = sync::Context::WithCancel(parent ? parent : sync::Context::Background());
  auto run = std::make_shared<Run>();
  run->ctx = ctx;
  auto resolved = LookPath(cli_path);

  // Every descriptor is close-on-exec; the child gets its three ends through
  // the spawn's dup2 actions only.
  base::Result<base::Pipe> in = base::Pipe::Make();
  if (!in.ok()) return base::Error::Wrap("failed to get stdin pipe", in.error());
  base::Result<base::Pipe> out = base::Pipe::Make();
  if (!out.ok()) return base::Error::Wrap("failed to get stdout pipe", out.error());
  base::Result<base::Pipe> err = base::Pipe::Make();
  if (!err.ok()) return base::Error::Wrap("failed to get stderr pipe", err.error());
  base::Fd child_in = std::move(in.value().read);
  base::Fd child_out = std::move(out.value().write);
  base::Fd child_err = std::move(err.value().write);
  // Closed with the run when the start fails.
  run->stdin_fd = std::move(in.value().write);
  run->out.fd = std::move(out.value().read);
  run->err.fd = std::move(err.value().read);

  base::Error start_err;
  pid_t pid = -1;
  if (!resolved.ok()) {
    start_err = resolved.error();
  } else if (ctx->Cancelled()) {
    start_err = ctx->Err();
  } else {
    // The child's ends must not sit on 0..2, or one dup2 below could
    // overwrite another before it is used.
    for (base::Fd* fd : {&child_in, &child_out, &child_err}) {
      if (fd->get() <= 2) {
        const int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
          start_err = ErrnoError("fcntl", errno);
          break;
        }
        fd->Reset(moved);
      }
    }
    if (start_err.ok()) {
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(cli_path.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      start_err = Spawn(resolved.value(), argv.data(), child_in.get(), child_out.get(),
                        child_err.get(), &pid);
    }
  }
  // Whatever the outcome, the child's ends are not ours to keep (a reader
  // sees the end of its stream only once the child's copy is the last).
  child_in.Reset();
  child_out.Reset();
  child_err.Reset();

  if (pid > 0) {
    // The child is not reaped by anyone yet, so its pid is still its own.
    run->pidfd.Reset(PidfdOpen(pid));
    if (!run->pidfd) {
      start_err = ErrnoError("pidfd_open", errno);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (!start_err.ok()) {
    ctx->Cancel();
    return base::Error::Wrap("failed to start process", start_err);
  }

  run->pid = pid;
  cmd = run;
  running = true;
  done = std::make_shared<sync::DoneSignal>();
  log::Info("Started pi CLI process", {{"pid", static_cast<std::int64_t>(pid)}});

  launch([self = this, run] { self->readOutput(run->out, "stdout"); });
  launch([self = this, run] { self->readOutput(run->err, "stderr"); });
  launch([self = this, run] { self->waitForExit(run); });
  launch([run] { watch(run); });
  return {};
}

// Kills the child alone once the run's context is cancelled, unless the
// exit has been collected first. Never takes mu: the pidfd makes a late
// kill harmless (it then fails with ESRCH).
void Process::Impl::watch(const std::shared_ptr<Run>& run) {
  auto first = sync::WaitAny({&run->exited, &run->ctx->Done()});
  if (first == 1u && !run->exited.Fired()) {
    run->kill_sent.store(true, std::memory_order_release);
    PidfdSendSignal(run->pidfd.get(), SIGKILL);
  }
}

// Notes the child's exit in two steps. The exit is first only looked at
// (WNOWAIT), which leaves the child a zombie whose pid nobody else can be
// given; `running` is cleared under mu while that holds, and only then is the
// child reaped. So Interrupt, which signals the child's group by number under
// mu, either sees the run and reaches the child (or its zombie), or sees no
// run at all, never a process that took over the pid.
void Process::Impl::waitForExit(const std::shared_ptr<Run>& run) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  base::Error exit_err;
  // A kernel without waitid(P_PIDFD) (EINVAL) gets the pid instead: it is
  // still ours, as nobody else waits for it and it is not reaped yet.
  idtype_t id_type = static_cast<idtype_t>(P_PIDFD);
  id_t id = static_cast<id_t>(run->pidfd.get());
  int rc;
  for (;;) {
    rc = ::waitid(id_type, id, &info, WEXITED | WNOWAIT);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    if (errno == EINVAL && id_type != P_PID) {
      id_type = P_PID;
      id = static_cast<id_t>(run->pid);
      continue;
    }
    break;
  }
  if (rc < 0) {
    exit_err = ErrnoError("wait", errno);
  } else {
    exit_err = ExitError(info);
    if (exit_err.ok() && run->kill_sent.load(std::memory_order_acquire)) {
      exit_err = run->ctx->Err();
    }
  }
  run->exited.Fire();

  {
    base::MutexLock lock(mu);
    health::LockWatch::Held held(mu_watch);
    if (cmd == run) {
      running = false;
      done->Fire();
    }
    run->stdin_fd.Reset();
  }
  if (rc == 0) {
    if (options.BeforeReapForTesting) options.BeforeReapForTesting(run->pid);
    siginfo_t reaped;
    while (::waitid(id_type, id, &reaped, WEXITED) < 0 && errno == EINTR) {
    }
  }
  run->out.Release();
  run->err.Release();

  if (!exit_err.ok()) {
    log::Err("Process exited with error", {{"error", exit_err}});
  } else {
    log::Info("Process exited normally");
  }
  notify::Status("agent exited, restarts on the next prompt").IgnoreError();
}

// Reads one stream of the child as lines and hands each non-empty line to
// the handler. A line longer than max_line_bytes (without LF and a dropped
// CR) is reported and skipped up to its LF, and the lines after it are
// delivered as usual.
//
// The buffer is 64 KiB between lines. When it is full and an unfinished line
// takes up at least half of it, that part stays where it is as the line's
// head and the line goes on in a second buffer of 64 KiB, so that a line of
// up to 96 KiB (128 KiB when it starts the buffer) costs no copy beyond the
// one into the string the handler gets; a longer line joins both in one
// buffer that doubles as needed, up to max_line_bytes + 2 (the line, its CR
// and its LF). A line found too long gives that buffer back at once. A
// delivered one leaves it to the next line, as long lines tend to come in
// runs and fresh memory is costly to fault in for each; the reader is back
// to its one 64 KiB buffer as soon as a shorter line has followed, or the
// agent has been quiet for 100 ms, so a single long line does not pin its
// memory for the rest of the run. Otherwise only the unfinished tail of the
// buffer is moved to its front, and only when little room is left behind it.
void Process::Impl::readOutput(Run::Stream& stream, const char* name) {
  const int fd = stream.fd.get();
  // Only our read end becomes non-blocking (the child's end is another open
  // file): a reader waits in poll, where Shutdown can wake it even when a
  // grandchild keeps the pipe open.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);

  const std::size_t max_line = options.MaxLineBytes;
  // Room for the longest line with its CR and LF: a buffer this full without
  // an LF holds a line that is too long whatever comes next.
  const std::size_t max_cap =
      std::max(kInitialLineBuffer, max_line > SIZE_MAX - 2 ? SIZE_MAX : max_line + 2);

  LineBuffer buf(stream.buffer_bytes);
  LineBuffer head(stream.buffer_bytes);  // the start of a long line, or nothing
  std::size_t head_off = 0;  // where the line starts in `head`
  std::size_t head_len = 0;  // its bytes there; while set, the line goes on at buf[0]
  std::size_t start = 0;     // first byte of the unfinished line in `buf`
  std::size_t end = 0;       // end of the bytes read into `buf`
  bool skipping = false;     // inside the rest of an over-long line
  bool drained = false;      // the last read found the pipe empty, or emptied it
  bool big_line_done = false;  // the line that needed the grown buffer has ended

  auto dropped = [&](const std::string& text) {
    const bool log_it = !options.OnLineDropped || options.OnLineDropped("line too long");
    if (log_it) log::Err("Error reading process output", {{"source", name}, {"error", text}});
  };
  // The line is h[0..nh) followed by p[0..n).
  auto deliver = [&](const char* h, std::size_t nh, const char* p, std::size_t n) {
    if (n > 0 && p[n - 1] == '\r') {
      --n;
    } else if (n == 0 && nh > 0 && h[nh - 1] == '\r') {
      --nh;
    }
    const std::size_t total = nh + n;
    if (total > max_line) {
      dropped("line too long: " + std::to_string(total) + " bytes, more than " +
              std::to_string(max_line) + ", skipped");
      return;
    }
    if (total == 0 || !output_handler) return;
    std::string line;
    if (nh == 0) {
      line.assign(p, n);
    } else {
      line.reserve(total);
      line.append(h, nh);
      line.append(p, n);
    }
    base::Error e = output_handler(std::move(line));
    if (!e.ok()) log::Err("Output handler error", {{"source", name}, {"error", e}});
  };
  auto no_memory = [&] {
    log::Err("Error reading process output",
             {{"source", name}, {"error", ErrnoError("line buffer", ENOMEM)}});
  };

  // Back to the start size, keeping the unfinished rest (less than that).
  auto shrink = [&] {
    std::memmove(buf.data(), buf.data() + start, end - start);
    end -= start;
    start = 0;
    buf.Resize(kInitialLineBuffer);
    big_line_done = false;
  };

  if (!buf.Resize(kInitialLineBuffer)) {
    no_memory();
    stream.Release();
    return;
  }
  while (!shutting_down.load(std::memory_order_relaxed)) {
    const std::size_t cap = buf.capacity();
    // Most of the start-size buffer is one unfinished line: once the buffer
    // is full, it stays where it is as the line's head.
    const bool head_ahead = head_len == 0 && cap == kInitialLineBuffer && end - start >= cap / 2;
    if (start > 0 && cap - end < cap / 4 && !head_ahead) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == cap) {
      // One unfinished line fills the buffer (one that has become too long
      // has been dropped below, so there is room for more).
      bool ok;
      if (head_ahead) {
        // Read on into a fresh buffer: no bytes move.
        ok = head.Resize(kInitialLineBuffer);
        if (ok) {
          head.Swap(buf);
          head_off = start;
          head_len = end - start;
          start = end = 0;
        }
      } else if (head_len > 0) {
        // The line goes on past its second buffer: join both in one that
        // can grow.
        const std::size_t joined = head_len + end;
        std::memmove(head.data(), head.data() + head_off, head_len);
        ok = head.Resize(joined > max_cap / 2 ? max_cap : joined * 2);
        if (ok) {
          std::memcpy(head.data() + head_len, buf.data(), end);
          head.Swap(buf);
          head.Reset();
          end = joined;
          head_off = head_len = 0;
        }
      } else {
        ok = buf.Resize(cap > max_cap / 2 ? max_cap : cap * 2);
      }
      if (!ok) {
        no_memory();
        dropped("line too long: " + std::to_string(head_len + end - start) +
                " bytes without a line feed and no memory for more, skipping to the next line");
        skipping = true;
        start = end = head_off = head_len = 0;
        head.Reset();
        buf.Resize(kInitialLineBuffer);
      }
    }

    if (drained) {
      // The last read emptied the pipe: wait for more rather than spend a
      // read on finding it still empty. A grown buffer that no line needs
      // any more is given back when the agent stays quiet for a while.
      const bool idle_big = big_line_done && buf.capacity() > kInitialLineBuffer &&
                            end - start < kInitialLineBuffer;
      struct pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
      const int ready = ::poll(pfd, wake_fd ? 2 : 1, idle_big ? kIdleShrinkMs : -1);
      if (ready < 0 && errno != EINTR) {
        log::Err("Error reading process output",
                 {{"source", name}, {"error", ErrnoError("poll", errno)}});
        break;
      }
      if (ready == 0) {
        shrink();
        continue;  // and wait on, without the timeout
      }
      drained = false;
      continue;
    }
    const std::size_t room = buf.capacity() - end;
    const ssize_t n = ::read(fd, buf.data() + end, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        drained = true;
        continue;
      }
      log::Err("Error reading process output",
               {{"source", name}, {"error", ErrnoError("read |0", errno)}});
      break;
    }
    if (n == 0) {
      // The end of the stream: a last line without LF still counts.
      if (!skipping && head_len + end > start) {
        deliver(head.data() + head_off, head_len, buf.data() + start, end - start);
      }
      break;
    }

    // A read that did not fill the room took all there was.
    drained = static_cast<std::size_t>(n) < room;
    const char* p = buf.data() + end;
    end += static_cast<std::size_t>(n);
    const char* const stop = buf.data() + end;
    bool shrink_now = false;  // a line that fit the start size followed the long one
    {
      // The lines of one read reach a consumer woken once, not at the first.
      sync::DeferredWakeups wakeups;
      while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', stop - p))) {
        if (buf.capacity() > kInitialLineBuffer) {
          const std::size_t len = head_len + static_cast<std::size_t>(lf - (buf.data() + start));
          if (len >= kInitialLineBuffer) {
            big_line_done = true;  // a long line: keep the buffer for the next one
          } else if (big_line_done) {
            shrink_now = true;
          }
        }
        if (skipping) {
          skipping = false;
        } else {
          deliver(head.data() + head_off, head_len, buf.data() + start, lf - (buf.data() + start));
        }
        if (head_len > 0) {
          head.Reset();
          head_off = head_len = 0;
        }
        p = lf + 1;
        start = static_cast<std::size_t>(p - buf.data());
        if (p == stop) break;
      }
    }
    // Nothing unfinished, or only the rest of a line being skipped.
    if (skipping || start == end) start = end = 0;
    const std::size_t unfinished = head_len + end - start;
    std::size_t too_long = 0;
    if (unfinished > max_line && unfinished - max_line > 1) {
      // More than the longest line and a CR, and no LF yet: the line is lost
      // whatever follows.
      too_long = unfinished;
      skipping = true;
      start = end = head_off = head_len = 0;
      head.Reset();
      shrink_now = true;  // the rest is only looked through for its LF
    }
    if (shrink_now && buf.capacity() > kInitialLineBuffer && end - start < kInitialLineBuffer) {
      shrink();
    }
    if (too_long > 0) {
      dropped("line too long: " + std::to_string(too_long) +
              " bytes without a line feed, skipping to the next line");
    }
  }

  head.Reset();
  buf.Reset();
  log::Debug("Output reader finished", {{"source", name}});
  stream.Release();
}

base::Error Process::Impl::Stop() {
  std::shared_ptr<sync::DoneSignal> noted_done;
  std::shared_ptr<Run> noted_cmd;
  {
    base::MutexLock lock(mu);
    health::LockWatch::Held held(mu_watch);
    if (!running) return {};
    log::Info("Stopping pi CLI process");
    if (ctx) ctx->Cancel();
    if (cmd) cmd->stdin_fd.Reset();
    noted_done = done;
    noted_cmd = cmd;
  }
  if (noted_done->WaitFor(kStopWait)) {
    log::Info("Process exited gracefully");
  } else {
    log::Warn("Process did not exit gracefully, killing");
    if (noted_cmd) PidfdSendSignal(noted_cmd->pidfd.get(), SIGKILL);
  }
  return {};
}

base::Error Process::Impl::Send(std::string_view line) {
  base::MutexLock lock(mu);
  health::LockWatch::Held held(mu_watch);
  if (!running) return base::Error("process not running");
  if (!cmd || !cmd->stdin_fd) return base::Error("stdin not available");
  char lf = '\n';
  struct iovec iov[2] = {{const_cast<char*>(line.data()), line.size()}, {&lf, 1}};
  int e = WriteAllNoSigpipe(cmd->stdin_fd.get(), iov, 2);
  if (e != 0) return base::Error::Wrap("failed to write to stdin", ErrnoError("write |1", e));
  return {};
}

bool Process::Impl::IsRunning() {
  base::MutexLock lock(mu);
  health::LockWatch::Held held(mu_watch);
  return running;
}

base::Error Process::Impl::Interrupt() {
  base::MutexLock lock(mu);
  health::LockWatch::Held held(mu_watch);
  if (!running) return base::Error("process not running");
  const pid_t pid = cmd->pid;
  const pid_t pgid = ::getpgid(pid);
  if (pgid < 0) {
    const base::Error e = base::Error(base::ErrnoText(errno));
    log::Warn("Failed to get process group, sending SIGINT to process directly", {{"error", e}});
    if (PidfdSendSignal(cmd->pidfd.get(), SIGINT) != 0) return base::Error(base::ErrnoText(errno));
    return {};
  }
  log::Info("Sending SIGINT to process group",
            {{"pid", static_cast<std::int64_t>(pid)}, {"pgid", static_cast<std::int64_t>(pgid)}});
  if (::kill(-pgid, SIGINT) != 0) return base::Error(base::ErrnoText(errno));
  return {};
}

base::Error Process::Impl::Restart(const sync::ContextPtr& c) {
  Stop().IgnoreError();
  const sync::ContextPtr ctx_or_bg = c ? c : sync::Context::Background();
  if (sync::WaitAny({ctx_or_bg.get()}, kRestartPause)) return ctx_or_bg->Err();
  return Start(ctx_or_bg);
}

void Process::Impl::Shutdown() {
  Stop().IgnoreError();
  base::MutexLock lock(threads_mu);
  if (live_threads == 0) return;
  // The exit waiter and the watcher end with the child. A reader may wait on
  // a pipe that a grandchild still holds open: wake it.
  shutting_down.store(true, std::memory_order_relaxed);
  if (wake_fd) {
    const std::uint64_t one = 1;
    ssize_t n = ::write(wake_fd.get(), &one, sizeof one);
    (void)n;  // an eventfd write of 1 cannot fail here
  }
  threads_cv.Wait(lock, [&] {
    threads_mu.AssertHeld();
    return live_threads == 0;
  });
}

// ---- Process ----

Process::Process(std::string cli_path, std::vector<std::string> args, OutputHandler handler)
    : Process(std::move(cli_path), std::move(args), std::move(handler), Options()) {}

Process::Process(std::string cli_path, std::vector<std::string> args, OutputHandler handler,
                 Options options)
    : impl_(std::make_unique<Impl>(std::move(cli_path), std::move(args), std::move(handler),
                                   std::move(options))) {}

Process::~Process() { impl_->Shutdown(); }

base::Error Process::Start(const sync::ContextPtr& ctx) { return impl_->Start(ctx); }
base::Error Process::Stop() { return impl_->Stop(); }
base::Error Process::Send(std::string_view line) { return impl_->Send(line); }
bool Process::IsRunning() { return impl_->IsRunning(); }
base::Error Process::Interrupt() { return impl_->Interrupt(); }
base::Error Process::Restart(const sync::ContextPtr& ctx) { return impl_->Restart(ctx); }

std::size_t Process::ReaderBufferBytesForTesting() {
  base::MutexLock lock(impl_->mu);
  health::LockWatch::Held held(impl_->mu_watch);
  if (!impl_->cmd) return 0;
  return impl_->cmd->out.buffer_bytes.load(std::memory_order_relaxed) +
         impl_->cmd->err.buffer_bytes.load(std::memory_order_relaxed);
}

}  // namespace corvane::agent
