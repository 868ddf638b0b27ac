#include "agent/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "agent/input.hpp"
#include "agent/reader.hpp"
#include "agent/spawn.hpp"
#include "agent/tree.hpp"
#include "base/fd.hpp"
#include "base/thread.hpp"
#include "base/thread_annotations.hpp"
#include "health/health.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "notify/notify.hpp"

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

std::string_view StartCauseName(StartCause cause) {
  switch (cause) {
    case StartCause::kStart: return "start";
    case StartCause::kPrompt: return "prompt";
    case StartCause::kNewSession: return "new_session";
    case StartCause::kRestart: return "restart";
  }
  return "restart";
}

const base::Error& CommandLost() {
  static const base::Error kLost("command lost: the agent exited before reading it");
  return kLost;
}

namespace {

using namespace std::chrono_literals;

constexpr auto kStopWait = 5s;
// How long the exit waiter waits for the readers to deliver the agent's last
// lines before it tells of the exit anyway (a stray process may hold a pipe).
constexpr auto kDrainWait = 1s;
// How long Stop waits for the exit to be told, once the exit is noted.
constexpr auto kReportWait = kDrainWait + 1s;
// How long a failed write waits to learn whether the agent has ended.
constexpr auto kLostWait = 500ms;
constexpr auto kRestartPause = 500ms;
// How long Stop waits for the watcher to kill what an ended agent left.
constexpr auto kSweepWait = 1s;
constexpr std::string_view kResumeArg = "--continue";

void LogLeftovers(pid_t agent, int count) {
  if (count == 0) return;
  log::Info("Killed processes the agent left behind",
            {{"pid", static_cast<std::int64_t>(agent)}, {"count", static_cast<std::int64_t>(count)}});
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
    sync::DoneSignal read_all;  // the reader has delivered its last line
    void Release() {
      if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) fd.Reset();
    }
  };

  pid_t pid = -1;
  std::uint64_t start_time = 0;  // tells this child from a later one with its pid
  // Valid for the life of the Run. Signals sent through it reach this child
  // or nobody (ESRCH once it is reaped), never a process that reuses the pid.
  base::Fd pidfd;
  sync::ContextPtr ctx;
  sync::DoneSignal exited;             // fired by the exit waiter once the exit is seen
  std::atomic<bool> stopping{false};   // the daemon asked the child to end
  std::atomic<bool> stop_called{false};  // a Stop has begun for this child (it logs; others wait quietly)
  std::atomic<bool> kill_sent{false};  // the watcher has sent its SIGKILL
  sync::DoneSignal swept;              // fired by the watcher once the leftovers are killed
  sync::DoneSignal reported;           // fired by the exit waiter once the exit is told
  std::atomic<bool> write_lost{false};  // a command found the child's input gone
  std::unique_ptr<InputWriter> input;
  Stream out;
  Stream err;
};

struct Process::Impl {
  Impl(std::string path, std::vector<std::string> a, OutputHandler h, Options o)
      : output_handler(std::move(h)),
        options(std::move(o)),
        wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        cli_path(std::move(path)),
        args(std::move(a)),
        resume_session(options.ResumeSession) {}

  base::Error Start(const sync::ContextPtr& parent, Resume resume, StartCause cause);
  base::Error Stop();
  std::shared_ptr<Run> current();
  bool IsRunning();
  base::Error Interrupt();
  base::Error Restart(const sync::ContextPtr& ctx, Resume resume, StartCause cause);
  // `err` of a write to `run`'s input, or CommandLost when the input failed
  // because the child has ended.
  base::Error lostIfEnded(Run& run, base::Error err);

  // Stops the child and waits for every thread of every run to end; readers
  // still held open by a stray grandchild are told to give up.
  void Shutdown();

  void readOutput(Run::Stream& stream, const char* name);
  void waitForExit(const std::shared_ptr<Run>& run);
  void watch(const std::shared_ptr<Run>& run) const;

  // Holds the threads of a run until all of them exist: a run that cannot
  // have every one of them does not start.
  struct LaunchGate {
    sync::DoneSignal opened;
    std::atomic<bool> go{false};
    void Open(bool run_bodies) {
      go.store(run_bodies, std::memory_order_release);
      opened.Fire();
    }
  };
  template <typename F>
  base::Error launch(const std::shared_ptr<LaunchGate>& gate, F&& body);

  const OutputHandler output_handler;
  const Options options;
  const base::Fd wake_fd;  // readable once Shutdown wants the readers gone
  std::atomic<bool> shutting_down{false};

  base::Mutex mu;
  // Seen by the watchdog: how long mu has been held.
  health::LockWatch mu_watch{"process"};
  // What the next Start runs (SetCommand changes it; a run keeps its own).
  std::string cli_path GUARDED_BY(mu);
  std::vector<std::string> args GUARDED_BY(mu);
  bool resume_session GUARDED_BY(mu);
  std::shared_ptr<Run> cmd GUARDED_BY(mu);
  std::shared_ptr<sync::DoneSignal> done GUARDED_BY(mu) = std::make_shared<sync::DoneSignal>();
  bool running GUARDED_BY(mu) = false;
  // The last run ended without the daemon asking it to: the next start may
  // resume its conversation.
  bool ended_by_itself GUARDED_BY(mu) = false;
  sync::ContextPtr ctx GUARDED_BY(mu);

  base::Mutex threads_mu;
  base::CondVar threads_cv;
  int live_threads GUARDED_BY(threads_mu) = 0;
};

// Runs `body` on a detached thread that Shutdown can wait for, once `gate`
// opens; a gate that opens refused ends the thread without running `body`.
// The body and what it holds (the run, with its pidfd) are gone before the
// count drops, so once Shutdown sees zero no thread touches this Impl again.
template <typename F>
base::Error Process::Impl::launch(const std::shared_ptr<LaunchGate>& gate, F&& body) {
  {
    base::MutexLock lock(threads_mu);
    ++live_threads;
  }
  base::Result<std::thread> started =
      base::StartThread([this, gate, body = std::forward<F>(body)]() mutable {
        {
          auto run_once = std::move(body);
          gate->opened.Wait();
          if (gate->go.load(std::memory_order_acquire)) run_once();
        }
        base::MutexLock lock(threads_mu);
        --live_threads;
        threads_cv.NotifyAll();
      });
  if (!started.ok()) {
    base::MutexLock lock(threads_mu);
    --live_threads;
    return started.error();
  }
  started.value().detach();
  return {};
}

base::Error Process::Impl::Start(const sync::ContextPtr& parent, Resume resume, StartCause cause) {
  base::MutexLock lock(mu);
  health::LockWatch::Held held(mu_watch);
  if (running) return base::Error("process already running");

  ctx = sync::Context::WithCancel(parent ? parent : sync::Context::Background());
  auto run = std::make_shared<Run>();
  run->ctx = ctx;
  auto resolved = LookPath(cli_path);
  const bool resuming =
      resume_session && resume == Resume::kIfEndedByItself && ended_by_itself;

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
  base::Fd stdin_fd = std::move(in.value().write);
  run->out.fd = std::move(out.value().read);
  run->err.fd = std::move(err.value().read);

  base::Error start_err;
  pid_t pid = -1;
  if (!resolved.ok()) {
    start_err = resolved.error();
  } else if (ctx->Cancelled()) {
    start_err = ctx->Err();
  } else {
    // The child's ends must not sit on 0..2, or one dup2 could overwrite
    // another before it is used.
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
      // Each argument is one element of the vector: no shell sees them.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(cli_path.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      if (resuming) argv.push_back(const_cast<char*>(kResumeArg.data()));
      argv.push_back(nullptr);
      // Registered before the reaper can see it end.
      auto spawns = LockSpawns();
      start_err = Spawn(resolved.value(), argv.data(), child_in.get(), child_out.get(),
                        child_err.get(), &pid);
      if (pid > 0) RegisterAgent(pid);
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
    run->start_time = StartTime(pid);
    if (!run->pidfd) {
      start_err = ErrnoError("pidfd_open", errno);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      UnregisterAgent(pid);
    }
  }
  if (!start_err.ok()) {
    ctx->Cancel();
    return base::Error::Wrap("failed to start process", start_err);
  }

  InputSetup input;
  input.budget_bytes = options.InputBudgetBytes;
  input.stall_notice = options.InputStallNotice;
  input.notice = options.OnNotice;
  run->input = std::make_unique<InputWriter>(std::move(stdin_fd), std::move(input));
  run->pid = pid;

  // Without all five threads the run cannot be kept (an exit nobody notes
  // leaves a zombie and a dead input), so it fails as a start does: the
  // child and whatever it started are killed and reaped here, and the
  // threads already made end without running.
  auto gate = std::make_shared<LaunchGate>();
  base::Error thread_err = launch(gate, [self = this, run] { self->readOutput(run->out, "stdout"); });
  if (thread_err.ok()) thread_err = launch(gate, [self = this, run] { self->readOutput(run->err, "stderr"); });
  if (thread_err.ok()) thread_err = launch(gate, [self = this, run] { self->waitForExit(run); });
  if (thread_err.ok()) thread_err = launch(gate, [self = this, run] { self->watch(run); });
  if (thread_err.ok()) thread_err = launch(gate, [run] { run->input->Run(); });
  if (!thread_err.ok()) {
    gate->Open(false);
    KillTree(pid, run->start_time, /*include_agent=*/true);
    ::kill(pid, SIGKILL);  // not reaped yet, so still this child's pid
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    UnregisterAgent(pid);
    ctx->Cancel();
    return base::Error::Wrap("failed to start process", thread_err);
  }

  cmd = run;
  running = true;
  ended_by_itself = false;
  done = std::make_shared<sync::DoneSignal>();
  log::Info("Started pi CLI process",
            {{"pid", static_cast<std::int64_t>(pid)}, {"resume", resuming ? "true" : "false"}});
  // Before the run's threads go, so that it comes before the run's lines.
  if (options.OnStarted) options.OnStarted(StartInfo{pid, resuming, cause});
  gate->Open(true);
  return {};
}

// Stops the child once the run's context is cancelled, unless it has ended
// first: SIGTERM, so that it can end its tools and save its session; after
// the grace, SIGKILL to it and to every process left of its tree. Once the
// child has ended, by itself or not, whatever it left behind is killed.
// Never takes mu: the pidfd and the start time make a late signal harmless.
void Process::Impl::watch(const std::shared_ptr<Run>& run) const {
  const auto first = sync::WaitAny({&run->exited, &run->ctx->Done()});
  if (first == 1u && !run->exited.Fired()) {
    run->stopping.store(true, std::memory_order_release);
    PidfdSendSignal(run->pidfd.get(), SIGTERM);
    if (!run->exited.WaitFor(options.StopGrace)) {
      run->kill_sent.store(true, std::memory_order_release);
      const int killed = KillTree(run->pid, run->start_time, /*include_agent=*/true);
      log::Warn("Agent did not end on SIGTERM, killed",
                {{"pid", static_cast<std::int64_t>(run->pid)},
                 {"grace", options.StopGrace},
                 {"killed", static_cast<std::int64_t>(killed)}});
    }
  }
  run->exited.Wait();
  LogLeftovers(run->pid, KillTree(run->pid, run->start_time, /*include_agent=*/false));
  run->swept.Fire();
}

// Notes the child's exit in two steps. The exit is first only looked at
// (WNOWAIT), which leaves the child a zombie whose pid nobody else can be
// given; `running` is cleared under mu while that holds, and only then is the
// child reaped.
void Process::Impl::waitForExit(const std::shared_ptr<Run>& run) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  base::Error exit_err;
  // A kernel without waitid(P_PIDFD) (EINVAL) gets the pid instead: it is
  // still ours, as only the reaper waits for others and it leaves agents be.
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
  // Asked to end: by Stop, a restart or the daemon's shutdown (the context
  // may be cancelled before the watcher has acted on it).
  const bool stopped = run->stopping.load(std::memory_order_acquire) || run->ctx->Cancelled();
  metrics::AgentExited(stopped);  // before Stop can see the exit
  run->exited.Fire();

  {
    base::MutexLock lock(mu);
    health::LockWatch::Held held(mu_watch);
    if (cmd == run) {
      running = false;
      ended_by_itself = !stopped;
      done->Fire();
    }
  }
  // A write blocked on the pipe (a grandchild may hold its other end) ends
  // here; what the agent never read is told.
  const std::size_t unread = run->input->Close(/*count_unread=*/!stopped);
  if (rc == 0) {
    if (options.BeforeReapForTesting) options.BeforeReapForTesting(run->pid);
    siginfo_t reaped;
    while (::waitid(id_type, id, &reaped, WEXITED) < 0 && errno == EINTR) {
    }
  }
  UnregisterAgent(run->pid);
  run->out.Release();
  run->err.Release();

  const std::string status = exit_err.ok() ? "exit status 0" : exit_err.text();
  if (stopped) {
    log::Info("Process exited after stop", {{"status", status}});
  } else {
    if (!exit_err.ok()) {
      log::Err("Process exited with error", {{"error", exit_err}});
    } else {
      log::Info("Process exited normally");
    }
    if (unread > 0) {
      log::Warn("Agent exited with commands unread", {{"count", static_cast<std::int64_t>(unread)}});
      if (options.OnNotice) {
        options.OnNotice("agent exited with " + std::to_string(unread) + " command" +
                         (unread == 1 ? "" : "s") + " unread");
      }
    }
    notify::Status("agent exited, restarts on the next prompt").IgnoreError();
  }
  // The agent's last lines go before the news of its end. The watcher
  // kills what the agent left (which may hold a pipe) as the exit is seen.
  const auto drained_by = std::chrono::steady_clock::now() + kDrainWait;
  for (const sync::DoneSignal* read_all : {&run->out.read_all, &run->err.read_all}) {
    (void)read_all->WaitFor(std::max<base::Duration>(base::Duration::zero(),
                                                     drained_by - std::chrono::steady_clock::now()));
  }
  if (options.OnExited) {
    options.OnExited(ExitInfo{run->pid, status, stopped,
                              unread > 0 || run->write_lost.load(std::memory_order_acquire)});
  }
  run->reported.Fire();
}

void Process::Impl::readOutput(Run::Stream& stream, const char* name) {
  ReaderSetup setup;
  setup.max_line_bytes = options.MaxLineBytes;
  setup.handler = &output_handler;
  setup.on_dropped = &options.OnLineDropped;
  setup.shutting_down = &shutting_down;
  setup.wake_fd = wake_fd ? wake_fd.get() : -1;
  ReadLines(stream.fd.get(), name, stream.buffer_bytes, setup);
  stream.read_all.Fire();
  stream.Release();
}

base::Error Process::Impl::Stop() {
  std::shared_ptr<sync::DoneSignal> noted_done;
  std::shared_ptr<Run> noted_cmd;
  bool first = false;  // the Stop that begins this child's stop reports it
  {
    base::MutexLock lock(mu);
    health::LockWatch::Held held(mu_watch);
    noted_cmd = cmd;
    if (running) {
      first = !cmd->stop_called.exchange(true);
      if (first) log::Info("Stopping pi CLI process");
      if (ctx) ctx->Cancel();  // the watcher stops the child
      noted_done = done;
    }
  }
  if (noted_done) {
    const bool exited = noted_done->WaitFor(kStopWait);
    // Gracefully only when the agent ended on SIGTERM within the grace;
    // after the SIGKILL the watcher has said so ("Agent did not end on
    // SIGTERM, killed") and the exit line names the signal.
    if (first && exited && !noted_cmd->kill_sent.load(std::memory_order_acquire)) {
      log::Info("Process exited gracefully");
    } else if (first && !exited) {
      log::Warn("Process did not exit gracefully, killing");
    }
  }
  // The watcher ends what the agent left behind as it ends; the caller may
  // be about to end the daemon, so nothing is left running when this
  // returns: the watcher's sweep is awaited, and done here should it lag.
  if (noted_cmd) {
    const bool ended = !noted_done || noted_done->Fired();
    if (!ended || !noted_cmd->swept.WaitFor(kSweepWait)) {
      LogLeftovers(noted_cmd->pid, KillTree(noted_cmd->pid, noted_cmd->start_time, /*include_agent=*/!ended));
    }
    // What follows a stop (a new start, the API's close) comes after the
    // news of this exit.
    if (ended) (void)noted_cmd->reported.WaitFor(kReportWait);
  }
  return {};
}

std::shared_ptr<Run> Process::Impl::current() {
  base::MutexLock lock(mu);
  health::LockWatch::Held held(mu_watch);
  return running ? cmd : nullptr;
}

bool Process::Impl::IsRunning() {
  base::MutexLock lock(mu);
  health::LockWatch::Held held(mu_watch);
  return running;
}

base::Error Process::Impl::Interrupt() {
  const std::shared_ptr<Run> run = current();
  if (!run) return base::Error("process not running");
  // The agent's own abort command follows: the agent ends the turn itself.
  const int signalled = SignalTree(run->pid, run->start_time, SIGINT, /*include_agent=*/false);
  log::Info("Interrupting the agent's work", {{"pid", static_cast<std::int64_t>(run->pid)},
                                             {"signalled", static_cast<std::int64_t>(signalled)}});
  return {};
}

base::Error Process::Impl::Restart(const sync::ContextPtr& c, Resume resume, StartCause cause) {
  Stop().IgnoreError();
  const sync::ContextPtr ctx_or_bg = c ? c : sync::Context::Background();
  if (sync::WaitAny({ctx_or_bg.get()}, kRestartPause)) return ctx_or_bg->Err();
  return Start(ctx_or_bg, resume, cause);
}

base::Error Process::Impl::lostIfEnded(Run& run, base::Error err) {
  // A write fails as the agent dies: with EPIPE while the exit is not yet
  // noted, as closed once it is. Either way the command went nowhere.
  if (err.ok() || !run.input->Broken()) return err;
  // Noted before the wait, so that the exit's report says it.
  run.write_lost.store(true, std::memory_order_release);
  if (!run.exited.WaitFor(kLostWait)) return err;
  log::Warn("Command lost: the agent exited before reading it",
            {{"pid", static_cast<std::int64_t>(run.pid)}, {"error", err}});
  return CommandLost();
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

base::Error Process::Start(const sync::ContextPtr& ctx, Resume resume, StartCause cause) {
  return impl_->Start(ctx, resume, cause);
}
base::Error Process::Stop() { return impl_->Stop(); }

void Process::SetCommand(std::string cli_path, std::vector<std::string> args, bool resume_session) {
  base::MutexLock lock(impl_->mu);
  health::LockWatch::Held held(impl_->mu_watch);
  impl_->cli_path = std::move(cli_path);
  impl_->args = std::move(args);
  impl_->resume_session = resume_session;
}
bool Process::IsRunning() { return impl_->IsRunning(); }
base::Error Process::Interrupt() { return impl_->Interrupt(); }
base::Error Process::Restart(const sync::ContextPtr& ctx, Resume resume, StartCause cause) {
  return impl_->Restart(ctx, resume, cause);
}

base::Error Process::Send(std::string_view line) {
  const std::shared_ptr<Run> run = impl_->current();
  if (!run) return base::Error("process not running");
  return impl_->lostIfEnded(*run, run->input->Write(line));
}

base::Error Process::SendPrompt(PiRPCMessage m) {
  const std::shared_ptr<Run> run = impl_->current();
  if (!run) return base::Error("process not running");
  return impl_->lostIfEnded(*run, run->input->WritePrompt(std::move(m)));
}

std::size_t Process::ReaderBufferBytesForTesting() {
  base::MutexLock lock(impl_->mu);
  health::LockWatch::Held held(impl_->mu_watch);
  if (!impl_->cmd) return 0;
  return impl_->cmd->out.buffer_bytes.load(std::memory_order_relaxed) +
         impl_->cmd->err.buffer_bytes.load(std::memory_order_relaxed);
}

}  // namespace corvane::agent
