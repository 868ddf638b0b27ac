#include "agent/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/input.hpp"
#include "agent/reader.hpp"
#include "agent/spawn.hpp"
#include "agent/tree.hpp"
#include "base/fd.hpp"
#include "log/log.hpp"
#include "loop/loop.hpp"
#include "metrics/metrics.hpp"
#include "notify/notify.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace corvane::agent {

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
// How long the exit waits for the readers to deliver the agent's last lines
// before it is told anyway (a stray process may hold a pipe).
constexpr auto kDrainWait = 1s;
// How long Stop waits for the exit to be told, once the exit is noted.
constexpr auto kReportWait = kDrainWait + 1s;
// How long a failed write waits to learn whether the agent has ended.
constexpr auto kLostWait = 500ms;
constexpr auto kRestartPause = 500ms;
constexpr std::string_view kResumeArg = "--continue";

void LogLeftovers(pid_t agent, int count) {
  if (count == 0) return;
  log::Info("Killed processes the agent left behind",
            {{"pid", static_cast<std::int64_t>(agent)}, {"count", static_cast<std::int64_t>(count)}});
}

}  // namespace

// ---- One run of the child ----

namespace net = boost::asio;
using Descriptor = net::posix::stream_descriptor;

// Everything that belongs to one started child: its pid and pidfd, the pipe
// ends, the derived context, its timers and what the waiters off the loop
// look at. The loop's pending waits each hold it.
struct Run {
  explicit Run(net::io_context& ioc) : exit_wait(ioc), grace(ioc), stop_wait(ioc), drain(ioc) {}

  pid_t pid = -1;
  std::uint64_t start_time = 0;  // tells this child from a later one with its pid
  // Readable once the child has ended. Signals sent through it reach this
  // child or nobody (ESRCH once it is reaped), never a process that reuses
  // the pid.
  Descriptor exit_wait;
  sync::ContextPtr ctx;
  net::steady_timer grace;  // SIGTERM to SIGKILL
  net::steady_timer stop_wait;  // a Stop gives up on the exit
  net::steady_timer drain;  // the bound on the last lines before the exit is told
  bool stopping = false;    // the daemon asked the child to end
  bool noted = false;       // the exit has been seen (and the child reaped)
  bool told = false;        // the exit has been told to the exit handler
  ExitInfo exit;            // what is told, once noted
  std::vector<std::function<void()>> after_told;  // run once the exit is told
  std::shared_ptr<InputWriter> input;
  // Each read end is closed once its reader has finished and the exit has
  // been noted, whichever comes later.
  std::shared_ptr<LineReader> out;
  std::shared_ptr<LineReader> err;
  bool readers_done() const { return out->ended() && err->ended(); }
  bool stop_called = false;  // a Stop has begun for this child (it logs; others wait quietly)
  bool given_up = false;     // its exit never came, even after SIGKILL
  bool kill_sent = false;    // the grace ran out and SIGKILL went to the tree
  bool write_lost = false;   // a command found the child's input gone

  // Also waited for off the loop (Send's wait for the exit).
  sync::DoneSignal exited;    // the exit has been seen
};

struct Process::Impl : std::enable_shared_from_this<Process::Impl> {
  Impl(loop::Loop& l, std::string path, std::vector<std::string> a, OutputHandler h, Options o)
      : loop(l),
        ioc(l.context()),
        output_handler(std::move(h)),
        options(std::move(o)),
        cli_path(std::move(path)),
        args(std::move(a)),
        resume_session(options.ResumeSession) {}

  // On the loop.
  base::Error start(const sync::ContextPtr& parent, Resume resume, StartCause cause);
  void stopRun(const std::shared_ptr<Run>& run);
  void onExit(const std::shared_ptr<Run>& run);
  void streamEnded(const std::shared_ptr<Run>& run, LineReader& stream);
  void tell(const std::shared_ptr<Run>& run);
  std::shared_ptr<Run> current() const { return running ? cmd : nullptr; }
  // Closes what the run still waits on; no handler is called after.
  void shutDown();
  void restartOnLoop(const sync::ContextPtr& ctx, Resume resume, StartCause cause,
                     std::function<void(base::Error)> done);
  void stopOnLoop(std::function<void()> done);
  void giveUpLater(const std::shared_ptr<Run>& run, bool killed);

  // Off the loop.
  base::Error Stop();
  base::Error Restart(const sync::ContextPtr& ctx, Resume resume, StartCause cause);
  // Writes on the loop; off it, an input that failed because the child has
  // ended waits a moment for the exit and then gives CommandLost.
  template <typename W>
  base::Error send(W&& write);
  static base::Error lost(const Run& run, const base::Error& err);

  loop::Loop& loop;
  net::io_context& ioc;
  const OutputHandler output_handler;
  const Options options;

  // The loop's, all of them.
  bool shut_down = false;
  std::string cli_path;  // what the next Start runs (SetCommand changes it; a run keeps its own)
  std::vector<std::string> args;
  bool resume_session;
  std::shared_ptr<Run> cmd;
  // Written on the loop; IsRunning reads it from any thread without a hop.
  std::atomic<bool> running{false};
  // The last run ended without the daemon asking it to: the next start may
  // resume its conversation.
  bool ended_by_itself = false;
  sync::ContextPtr ctx;
};

base::Error Process::Impl::start(const sync::ContextPtr& parent, Resume resume, StartCause cause) {
  if (running) return base::Error("process already running");
  if (shut_down) return base::Error("process shut down");

  ctx = sync::Context::WithCancel(parent ? parent : sync::Context::Background());
  auto run = std::make_shared<Run>(ioc);
  run->ctx = ctx;
  const bool resuming = resume_session && resume == Resume::kIfEndedByItself && ended_by_itself;

  if (ctx->Cancelled()) return base::Error::Wrap("failed to start process", ctx->Err());
  base::Result<Spawned> spawned = SpawnAgent(cli_path, args, resuming ? kResumeArg : "");
  if (!spawned.ok()) {
    ctx->Cancel();
    return spawned.error();
  }
  Spawned& child = spawned.value();
  const pid_t pid = child.pid;
  run->start_time = child.start_time;
  run->exit_wait.assign(child.pidfd.Release());

  InputSetup input;
  input.budget_bytes = options.InputBudgetBytes;
  input.stall_notice = options.InputStallNotice;
  input.notice = options.OnNotice;
  run->input = std::make_shared<InputWriter>(ioc, std::move(child.in), std::move(input));
  run->pid = pid;
  ReaderSetup reader;
  reader.max_line_bytes = options.MaxLineBytes;
  reader.handler = &output_handler;
  reader.on_dropped = &options.OnLineDropped;
  run->out = std::make_shared<LineReader>(ioc, std::move(child.out), "stdout", reader);
  run->err = std::make_shared<LineReader>(ioc, std::move(child.err), "stderr", reader);

  cmd = run;
  running = true;
  ended_by_itself = false;
  log::Info("Started pi CLI process", {{"pid", static_cast<std::int64_t>(pid)}, {"resume", resuming ? "true" : "false"}});
  // Before the run's reads, so that it comes before the run's lines.
  if (options.OnStarted) options.OnStarted(StartInfo{pid, resuming, cause});

  // The cancellation of the run's context stops the child. The context is
  // cancelled once the run has ended at the latest, so what it holds goes.
  std::weak_ptr<Impl> weak_self = weak_from_this();
  std::weak_ptr<Run> weak_run = run;
  ctx->OnCancel([weak_self, weak_run] {
    if (auto self = weak_self.lock()) {
      net::post(self->ioc, [self, weak_run] {
        if (auto r = weak_run.lock()) self->stopRun(r);
      });
    }
  });
  run->exit_wait.async_wait(Descriptor::wait_read, [self = shared_from_this(), run](const boost::system::error_code& ec) {
    if (!ec) self->onExit(run);
  });
  for (LineReader* stream : {run->out.get(), run->err.get()}) {
    stream->Start([self = shared_from_this(), run, stream] { self->streamEnded(run, *stream); });
  }
  return {};
}

void Process::Impl::streamEnded(const std::shared_ptr<Run>& run, LineReader& stream) {
  if (shut_down) return;
  if (run->noted) stream.Close();
  if (run->noted && run->readers_done()) tell(run);
}

// Stops the child once the run's context is cancelled, unless it has ended
// first: SIGTERM, so that it can end its tools and save its session; after
// the grace, SIGKILL to it and to every process left of its tree.
void Process::Impl::stopRun(const std::shared_ptr<Run>& run) {
  if (run->noted || run->stopping) return;
  run->stopping = true;
  PidfdSendSignal(run->exit_wait.native_handle(), SIGTERM);
  run->grace.expires_after(options.StopGrace);
  run->grace.async_wait([self = shared_from_this(), run](const boost::system::error_code& ec) {
    if (ec || run->noted) return;
    run->kill_sent = true;
    const int killed = KillTree(run->pid, run->start_time, /*include_agent=*/true);
    log::Warn("Agent did not end on SIGTERM, killed", {{"pid", static_cast<std::int64_t>(run->pid)},
                                                        {"grace", self->options.StopGrace},
                                                        {"killed", static_cast<std::int64_t>(killed)}});
  });
}

// Notes the child's exit in two steps. The exit is first only looked at
// (WNOWAIT), which leaves the child a zombie whose pid nobody else can be
// given; `running` is cleared while that holds, and only then is the child
// reaped. Whatever the agent left behind is killed as its exit is seen.
void Process::Impl::onExit(const std::shared_ptr<Run>& run) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  base::Error exit_err;
  // A kernel without waitid(P_PIDFD) (EINVAL) gets the pid instead: it is
  // still ours, as only the reaper waits for others and it leaves agents be.
  idtype_t id_type = static_cast<idtype_t>(P_PIDFD);
  id_t id = static_cast<id_t>(run->exit_wait.native_handle());
  int rc;
  for (;;) {
    rc = ::waitid(id_type, id, &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    if (errno == EINVAL && id_type != P_PID) {
      id_type = P_PID;
      id = static_cast<id_t>(run->pid);
      continue;
    }
    break;
  }
  if (rc == 0 && info.si_pid == 0) {
    // Not ended after all: wait on.
    run->exit_wait.async_wait(Descriptor::wait_read, [self = shared_from_this(), run](const boost::system::error_code& ec) {
      if (!ec) self->onExit(run);
    });
    return;
  }
  if (rc < 0) {
    exit_err = ErrnoError("wait", errno);
  } else {
    exit_err = ExitError(info);
    if (exit_err.ok() && run->kill_sent) exit_err = run->ctx->Err();
  }
  // Asked to end: by Stop, a restart or the daemon's shutdown.
  const bool stopped = run->stopping || run->ctx->Cancelled();
  metrics::AgentExited(stopped);  // before Stop can see the exit
  run->noted = true;
  run->grace.cancel();
  run->stop_wait.cancel();
  if (cmd == run) {
    running = false;
    ended_by_itself = !stopped;
  }
  // What the agent never read is told.
  const std::size_t unread = run->input->Close(/*count_unread=*/!stopped);
  if (rc == 0) {
    if (options.BeforeReapForTesting) options.BeforeReapForTesting(run->pid);
    siginfo_t reaped;
    while (::waitid(id_type, id, &reaped, WEXITED) < 0 && errno == EINTR) {
    }
  }
  UnregisterAgent(run->pid);
  run->exited.Fire();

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
        options.OnNotice("agent exited with " + std::to_string(unread) + " command" + (unread == 1 ? "" : "s") +
                         " unread");
      }
    }
    notify::Status("agent exited, restarts on the next prompt").IgnoreError();
  }
  // What it left behind may hold a pipe; its end lets the readers finish.
  LogLeftovers(run->pid, KillTree(run->pid, run->start_time, /*include_agent=*/false));
  // Nothing holds the run's context any more.
  run->ctx->Cancel();

  run->exit = ExitInfo{run->pid, status, stopped, unread > 0};
  // The agent's last lines go before the news of its end.
  for (LineReader* stream : {run->out.get(), run->err.get()}) {
    if (stream->ended()) stream->Close();
  }
  if (run->readers_done()) return tell(run);
  run->drain.expires_after(kDrainWait);
  run->drain.async_wait([self = shared_from_this(), run](const boost::system::error_code& ec) {
    if (!ec) self->tell(run);
  });
}

void Process::Impl::tell(const std::shared_ptr<Run>& run) {
  if (run->told || shut_down) return;
  run->told = true;
  run->drain.cancel();
  // A command lost is noted up to the report.
  run->exit.command_lost = run->exit.command_lost || run->write_lost;
  if (options.OnExited) options.OnExited(run->exit);
  for (auto& fn : std::exchange(run->after_told, {})) fn();
}

void Process::Impl::shutDown() {
  shut_down = true;
  if (!cmd) return;
  boost::system::error_code ignored;
  cmd->out->Close();
  cmd->err->Close();
  cmd->grace.cancel();
  cmd->stop_wait.cancel();
  cmd->drain.cancel();
  cmd->exit_wait.close(ignored);
  if (cmd->input) cmd->input->Close(false);
  cmd->after_told.clear();
}

void Process::Impl::stopOnLoop(std::function<void()> done) {
  const std::shared_ptr<Run> run = cmd;
  if (!run || run->told || run->given_up) return done();
  if (running && !std::exchange(run->stop_called, true)) {
    log::Info("Stopping pi CLI process");
    // Gracefully only when the agent ended on SIGTERM within the grace.
    run->after_told.push_back([run] {
      if (run->noted && !run->kill_sent) log::Info("Process exited gracefully");
    });
    giveUpLater(run, /*killed=*/false);
  }
  if (ctx) ctx->Cancel();  // SIGTERM, then the grace
  run->after_told.push_back(std::move(done));
}

// An agent still there kStopWait after the stop began gets SIGKILL with its
// tree; one that outlives that too (an exit stuck in the kernel) is given up
// on: what waits for the news of its exit goes on without it.
void Process::Impl::giveUpLater(const std::shared_ptr<Run>& run, bool killed) {
  run->stop_wait.expires_after(kStopWait);
  run->stop_wait.async_wait([self = shared_from_this(), run, killed](const boost::system::error_code& ec) {
    if (ec || run->noted || self->shut_down) return;
    if (!killed) {
      log::Warn("Process did not exit gracefully, killing");
      LogLeftovers(run->pid, KillTree(run->pid, run->start_time, /*include_agent=*/true));
      return self->giveUpLater(run, true);
    }
    log::Err("Agent did not end on SIGKILL, given up", {{"pid", static_cast<std::int64_t>(run->pid)}});
    run->given_up = true;
    for (auto& fn : std::exchange(run->after_told, {})) fn();
  });
}

void Process::Impl::restartOnLoop(const sync::ContextPtr& c, Resume resume, StartCause cause,
                                  std::function<void(base::Error)> done) {
  const sync::ContextPtr parent = c ? c : sync::Context::Background();
  if (running) return done(base::Error("process already running"));
  auto pause = [self = shared_from_this(), parent, resume, cause, done = std::move(done)]() mutable {
    auto timer = std::make_shared<net::steady_timer>(self->ioc, kRestartPause);
    // A cancellation ends the pause at once. The pause's own context is
    // cancelled when it ends, which lets the callback go.
    const sync::ContextPtr pausing = sync::Context::WithCancel(parent);
    std::weak_ptr<Impl> weak_self = self;
    std::weak_ptr<net::steady_timer> weak_timer = timer;
    pausing->OnCancel([weak_self, weak_timer] {
      if (auto impl = weak_self.lock()) {
        net::post(impl->ioc, [weak_timer] {
          if (auto t = weak_timer.lock()) t->cancel();
        });
      }
    });
    timer->async_wait([self, timer, pausing, parent, resume, cause, done = std::move(done)](const boost::system::error_code&) {
      pausing->Cancel();
      if (self->shut_down) return;
      if (parent->Cancelled()) return done(parent->Err());
      done(self->start(parent, resume, cause));
    });
  };
  // The news of the last exit goes before the new start.
  if (cmd && !cmd->told) {
    cmd->after_told.push_back(std::move(pause));
    return;
  }
  pause();
}

base::Error Process::Impl::Stop() {
  // Shared with the loop, which may fire it after a wait here has given up.
  auto stopped = std::make_shared<sync::DoneSignal>();
  loop.Call([&] { stopOnLoop([stopped] { stopped->Fire(); }); });
  // Within the grace, the SIGKILL after kStopWait and the last lines' drain.
  (void)stopped->WaitFor(2 * kStopWait + kReportWait);
  return {};
}

base::Error Process::Impl::Restart(const sync::ContextPtr& c, Resume resume, StartCause cause) {
  Stop().IgnoreError();
  struct Outcome {
    sync::DoneSignal done;
    base::Error err;
  };
  auto outcome = std::make_shared<Outcome>();
  loop.Call([&] {
    restartOnLoop(c, resume, cause, [outcome](base::Error err) {
      outcome->err = std::move(err);
      outcome->done.Fire();
    });
  });
  outcome->done.Wait();
  return outcome->err;
}

template <typename W>
base::Error Process::Impl::send(W&& write) {
  struct Sent {
    base::Error err;
    std::shared_ptr<Run> broken;  // the run whose input is gone
  };
  Sent sent = loop.Call([&] {
    const std::shared_ptr<Run> run = current();
    if (!run) return Sent{base::Error("process not running"), nullptr};
    base::Error err = write(*run->input);
    // A write fails as the agent dies: with EPIPE while the exit is not yet
    // noted, as closed once it is. Either way the command went nowhere;
    // noted now, so that the exit's report says it.
    if (err.ok() || !run->input->Broken()) return Sent{std::move(err), nullptr};
    run->write_lost = true;
    return Sent{std::move(err), run};
  });
  if (!sent.broken) return sent.err;
  const std::shared_ptr<Run>& run = sent.broken;
  if (loop.RunsHere() && !run->exited.Fired()) {
    // The loop cannot wait for the exit: the command's fate is told once
    // the exit has had the time to come.
    auto timer = std::make_shared<net::steady_timer>(ioc, kLostWait);
    timer->async_wait([self = shared_from_this(), timer, run, err = std::move(sent.err)](const boost::system::error_code&) {
      if (self->shut_down) return;
      const base::Error told = run->noted ? self->lost(*run, err) : err;
      if (self->options.OnCommandError) {
        self->options.OnCommandError(told);
      } else {
        log::Err("Command failed", {{"error", told}});
      }
    });
    return {};
  }
  if (!loop.RunsHere() && !run->exited.WaitFor(kLostWait)) return sent.err;
  return lost(*run, sent.err);
}

base::Error Process::Impl::lost(const Run& run, const base::Error& err) {
  log::Warn("Command lost: the agent exited before reading it",
            {{"pid", static_cast<std::int64_t>(run.pid)}, {"error", err}});
  return CommandLost();
}

// ---- Process ----

Process::Process(std::string cli_path, std::vector<std::string> args, OutputHandler handler)
    : Process(std::move(cli_path), std::move(args), std::move(handler), Options()) {}

Process::Process(std::string cli_path, std::vector<std::string> args, OutputHandler handler, Options options)
    : Process(nullptr, std::move(cli_path), std::move(args), std::move(handler), std::move(options)) {}

Process::Process(loop::Loop* loop, std::string cli_path, std::vector<std::string> args, OutputHandler handler,
                 Options options)
    : own_loop_(loop ? nullptr : std::make_unique<loop::Loop>()),
      impl_(std::make_shared<Impl>(loop ? *loop : *own_loop_, std::move(cli_path), std::move(args),
                                   std::move(handler), std::move(options))) {}

// Only running out of memory can throw in the stop (a handler posted, a
// signal shared), and that ends the program, as it would anywhere.
Process::~Process() {  // NOLINT(bugprone-exception-escape)
  impl_->Stop().IgnoreError();
  impl_->loop.Call([impl = impl_.get()] { impl->shutDown(); });
  impl_.reset();
  // An own loop ends here, after the aborted waits have run.
}

base::Error Process::Start(const sync::ContextPtr& ctx, Resume resume, StartCause cause) {
  if (base::Error err = impl_->loop.Start(); !err.ok()) return base::Error::Wrap("failed to start process", err);
  return impl_->loop.Call([&] { return impl_->start(ctx, resume, cause); });
}

base::Error Process::Stop() { return impl_->Stop(); }

void Process::SetCommand(std::string cli_path, std::vector<std::string> args, bool resume_session) {
  impl_->loop.Call([&] {
    impl_->cli_path = std::move(cli_path);
    impl_->args = std::move(args);
    impl_->resume_session = resume_session;
  });
}

bool Process::IsRunning() { return impl_->running.load(std::memory_order_acquire); }

base::Error Process::Interrupt() {
  return impl_->loop.Call([&]() -> base::Error {
    const std::shared_ptr<Run> run = impl_->current();
    if (!run) return base::Error("process not running");
    // The agent's own abort command follows: the agent ends the turn itself.
    const int signalled = SignalTree(run->pid, run->start_time, SIGINT, /*include_agent=*/false);
    log::Info("Interrupting the agent's work",
              {{"pid", static_cast<std::int64_t>(run->pid)}, {"signalled", static_cast<std::int64_t>(signalled)}});
    return {};
  });
}

base::Error Process::Restart(const sync::ContextPtr& ctx, Resume resume, StartCause cause) {
  if (base::Error err = impl_->loop.Start(); !err.ok()) return base::Error::Wrap("failed to start process", err);
  return impl_->Restart(ctx, resume, cause);
}

void Process::StopOnLoop(std::function<void()> done) { impl_->stopOnLoop(std::move(done)); }

void Process::RestartOnLoop(const sync::ContextPtr& ctx, Resume resume, StartCause cause,
                            std::function<void(base::Error)> done) {
  impl_->restartOnLoop(ctx, resume, cause, std::move(done));
}

base::Error Process::Send(std::string_view line) {
  return impl_->send([line](InputWriter& in) { return in.Write(line); });
}

base::Error Process::SendPrompt(PiRPCMessage m) {
  return impl_->send([&m](InputWriter& in) { return in.WritePrompt(std::move(m)); });
}

std::size_t Process::ReaderBufferBytesForTesting() {
  return impl_->loop.Call([&]() -> std::size_t {
    const std::shared_ptr<Run>& run = impl_->cmd;
    if (!run) return 0;
    return run->out->buffer_bytes() + run->err->buffer_bytes();
  });
}

}  // namespace corvane::agent
