// Process keeps at most one agent CLI child running at a time.
//
// It starts the child in a process group of its own with stdin, stdout and
// stderr on three pipes and no other descriptor, writes command lines to its
// stdin without ever blocking the caller (input.hpp), reads stdout and stderr
// line by line and hands each non-empty line (a copy the handler owns) to the
// output handler (reader.hpp), and notes the child's exit. It never restarts
// the child by itself.
// The bridge drives it.
//
// The agent CLI runs its tools detached, each in a process group of its own,
// and ends at once on SIGINT. So Interrupt sends SIGINT to every process that
// descends from the agent (tree.hpp), never to the agent itself; the agent
// hears of the abort through its own command line. Stopping the agent (Stop,
// Restart, the cancellation of the run's context) sends it SIGTERM, on which
// it ends its tools and saves its session; after a grace (2 s) the agent and
// every process left of its tree get SIGKILL. Whatever the agent leaves
// behind when it ends by itself is killed too. An agent that ended by itself
// is started again with "--continue" when Options::ResumeSession is set.
//
// Each start and each exit is told to the start and exit handlers: what the
// API hears of where the agent stands. The exit is told once the run's
// readers have delivered the agent's last lines (or after a bound, should a
// stray process hold a pipe open), so those lines come first. A command
// whose write fails because the agent has just ended is reported as lost
// (`CommandLost`), whatever the write itself said.
//
// Everything of a run happens on one event loop (loop.hpp): the reads of
// stdout and stderr as they become readable, the writes to stdin as the pipe
// takes them, the exit (the pidfd becomes readable), the grace timer and the
// sweep of what the agent left. A Process runs on the loop it is given (the
// daemon's one loop, shared with the API connection) or on one of its own.
// Spawning (posix_spawn), the /proc scan of the tree (tens of processes) and
// the reap are short, bounded steps on the loop. Destroying a Process stops
// its child and closes whatever the run still waits on, so no handler is
// called after destruction.
//
// Threads: every public operation may be called from any thread; off the
// loop it is carried out on the loop and waited for, but for IsRunning, a
// flag the loop writes and any thread reads. The handlers are all
// called on the loop thread. The start handler is called from within the
// start, before the run's first read. A handler may call Send, IsRunning and
// Interrupt (they run at once) but not Start, Stop, Restart or the
// destructor, which wait for the loop. Handlers must outlive the Process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "sync/sync.hpp"

namespace corvane::loop {
class Loop;
}  // namespace corvane::loop

namespace corvane::agent {

// Takes one output line without its line end; returns an error or none.
using OutputHandler = std::function<base::Error(std::string line)>;

// Called when a reader skips a line longer than MaxLineBytes. Returns true when the
// reader should log the skip itself ("Error reading process output"), false when the
// caller counts it as part of a run of drops it already reported.
using DropHandler = std::function<bool(std::string_view reason)>;

// Why the agent CLI is started, as the API (and the metrics) name it.
enum class StartCause {
  kStart,       // the first start
  kPrompt,      // a prompt came while the agent was not running
  kNewSession,  // new_session came while the agent was not running
  kRestart,     // any other restart
};
// "start", "prompt", "new_session", "restart".
std::string_view StartCauseName(StartCause cause);

struct StartInfo {
  int pid = 0;
  bool resumed = false;  // started with "--continue"
  StartCause cause = StartCause::kRestart;
};

struct ExitInfo {
  int pid = 0;
  std::string status;        // "exit status 0", "signal: killed", ... as logged
  bool stopped = false;      // the daemon asked it to end
  bool command_lost = false;  // a command it never read was lost with it
};

// The error of a command that the agent ended before reading: "command lost:
// the agent exited before reading it". One value, compared by identity.
const base::Error& CommandLost();

struct Options {
  // The longest line delivered, in bytes, without its LF and a CR before it.
  std::size_t MaxLineBytes = 16 * 1024 * 1024;
  // Called with the reason "line too long"; none: the reader logs every skip.
  DropHandler OnLineDropped;
  // Start the agent again with "--continue" after it ended by itself.
  bool ResumeSession = false;
  // Between SIGTERM and SIGKILL when the agent is stopped.
  base::Duration StopGrace = std::chrono::seconds(2);
  // Bytes of command lines that may wait for the agent beyond its pipe.
  std::size_t InputBudgetBytes = 64 * 1024 * 1024;
  // How long input may wait untaken before the notice handler hears of it.
  base::Duration InputStallNotice = std::chrono::seconds(10);
  // Told what the API should hear of the agent's input: an agent that does
  // not read it, or that ended with commands unread. None: only logged.
  std::function<void(std::string_view text)> OnNotice;
  // A command sent on the loop whose write failed as the agent was ending:
  // its error (CommandLost once the exit is seen) comes here a moment later,
  // on the loop, since the loop cannot wait for the exit. None: logged.
  std::function<void(const base::Error&)> OnCommandError;
  // Told of every start and every exit (see the top of this file).
  std::function<void(const StartInfo&)> OnStarted;
  std::function<void(const ExitInfo&)> OnExited;
  // For tests: called on the loop with the child's pid once the run is no
  // longer running, before the child is reaped (it is a zombie).
  std::function<void(int pid)> BeforeReapForTesting;
};

// Whether a start may resume the agent's saved conversation.
enum class Resume {
  kIfEndedByItself,  // with Options::ResumeSession, after an exit the daemon did not cause
  kNever,            // a new conversation (new_session)
};

// The prompt command: {"type":"prompt","message":…[,"streamingBehavior":…]}.
struct PiRPCMessage {
  std::string Type;
  std::string Message;
  std::string StreamingBehavior;  // left out when empty
};
std::string EncodePiRPCMessage(const PiRPCMessage& m);

// The fixed command lines.
inline constexpr std::string_view kAbortCommand = R"({"type":"abort"})";
inline constexpr std::string_view kAbortBashCommand = R"({"type":"abort_bash"})";
inline constexpr std::string_view kNewSessionCommand = R"({"type":"new_session"})";

class Process {
 public:
  // cli_path: executable path or name (looked up along PATH at each start).
  Process(std::string cli_path, std::vector<std::string> args, OutputHandler handler);
  Process(std::string cli_path, std::vector<std::string> args, OutputHandler handler,
          Options options);
  // On `loop` (which must outlive the Process), or on a loop of its own when
  // null.
  Process(loop::Loop* loop, std::string cli_path, std::vector<std::string> args, OutputHandler handler,
          Options options);
  ~Process();  // NOLINT(bugprone-exception-escape): see process.cpp
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  base::Error Start(const sync::ContextPtr& ctx, Resume resume = Resume::kIfEndedByItself,
                    StartCause cause = StartCause::kStart);
  // Succeeds in every case. Returns once the exit has been told to the exit
  // handler (or after a bound).
  base::Error Stop();
  // Writes `line` and one LF to the child's stdin, whole and in order; never
  // waits for the agent to read. Fails with CommandLost when the agent ended
  // as it was written (on the loop: see Options::OnCommandError).
  base::Error Send(std::string_view line);
  // Sends the prompt command for `m` as Send does; a long text is escaped as
  // it is written.
  base::Error SendPrompt(PiRPCMessage m);
  bool IsRunning();
  // SIGINT to every process that descends from the agent, not to the agent.
  base::Error Interrupt();
  base::Error Restart(const sync::ContextPtr& ctx, Resume resume = Resume::kIfEndedByItself,
                      StartCause cause = StartCause::kRestart);
  // On the loop: Stop without waiting; `done` is called on the loop once the
  // exit has been told (at once when nothing runs and nothing is left to
  // tell).
  void StopOnLoop(std::function<void()> done);
  // On the loop, for an agent that is not running: the news of its last exit
  // first, then the pause of a restart, then the start; `done` is called on
  // the loop with the start's outcome (the context's error when it is
  // cancelled meanwhile). Nothing on the loop waits for it.
  void RestartOnLoop(const sync::ContextPtr& ctx, Resume resume, StartCause cause,
                     std::function<void(base::Error)> done);
  // What the next Start runs: the executable, its arguments and whether an
  // agent that ended by itself resumes (Options::ResumeSession). A running
  // child is left as it is.
  void SetCommand(std::string cli_path, std::vector<std::string> args, bool resume_session);

  // For tests: the bytes that the current run's two readers hold in their
  // line buffers (0 for a reader that has ended, or without a run).
  std::size_t ReaderBufferBytesForTesting();

 private:
  struct Impl;
  // The loop of its own, if any: it ends after the Impl is let go, running
  // the waits that the shutdown aborted.
  std::unique_ptr<loop::Loop> own_loop_;
  // Shared with the loop's pending waits.
  std::shared_ptr<Impl> impl_;
};

// Named as the rest of the system names it.
inline std::unique_ptr<Process> NewProcess(std::string cli_path, std::vector<std::string> args,
                                           OutputHandler handler) {
  return std::make_unique<Process>(std::move(cli_path), std::move(args), std::move(handler));
}
inline std::unique_ptr<Process> NewProcess(std::string cli_path, std::vector<std::string> args,
                                           OutputHandler handler, Options options) {
  return std::make_unique<Process>(std::move(cli_path), std::move(args), std::move(handler),
                                   std::move(options));
}

}  // namespace corvane::agent
