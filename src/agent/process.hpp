// Process keeps at most one agent CLI child running at a time.
//
// It starts the child in a process group of its own with stdin, stdout and
// stderr on three pipes and no other descriptor, writes command lines to its
// stdin, reads stdout and stderr line by line on two reader threads and hands
// each non-empty line (a copy the handler owns) to the output handler, notes
// the child's exit on a third thread, interrupts the child's group with
// SIGINT, and stops (SIGKILL through a pidfd) and restarts it. It never
// restarts the child by itself. The bridge drives it.
//
// Each run has its own pipes, pidfd, derived context and four threads (two
// readers, the exit waiter, the watcher that kills the child when the run's
// context is cancelled). A line longer than Options::MaxLineBytes (16 MiB
// unless given) is reported and skipped, the lines after it are delivered.
// Each reader's buffer grows toward that size only for a line that needs it
// and goes back to 64 KiB once a shorter line has followed or the agent has
// been quiet for 100 ms (at once for a skipped line). Destroying a Process
// stops its child and waits for the threads of every run (a reader held by a
// stray grandchild is woken and gives up), so the handler is never called
// after destruction.
//
// Threads: every public operation may be called from any thread. The output
// handler is called from both reader threads of a run, possibly at once, and
// the drop handler from either; both handlers must outlive the Process (the
// destructor waits for every reader). A handler may call Send, IsRunning and
// Interrupt (none waits for the readers) but not Stop, Restart or the
// destructor. The line a handler gets is its own; `Send`'s view is used only
// during the call. Every operation but the handlers' calls takes the one
// mutex of the Process; the handlers are called without it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sync/sync.hpp"

namespace corvane::agent {

// Takes one output line without its line end; returns an error or none.
using OutputHandler = std::function<base::Error(std::string line)>;

// Called when a reader skips a line longer than MaxLineBytes. Returns true when the
// reader should log the skip itself ("Error reading process output"), false when the
// caller counts it as part of a run of drops it already reported.
using DropHandler = std::function<bool(std::string_view reason)>;

struct Options {
  // The longest line delivered, in bytes, without its LF and a CR before it.
  std::size_t MaxLineBytes = 16 * 1024 * 1024;
  // Called from the reader thread, with the reason "line too long"; none: the
  // reader logs every skip.
  DropHandler OnLineDropped;
  // For tests: called on the exit waiter with the child's pid once the run
  // is no longer running, before the child is reaped (it is a zombie).
  std::function<void(int pid)> BeforeReapForTesting;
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
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  base::Error Start(const sync::ContextPtr& ctx);
  // Succeeds in every case.
  base::Error Stop();
  // Writes `line` and one LF to the child's stdin, whole.
  base::Error Send(std::string_view line);
  bool IsRunning();
  base::Error Interrupt();
  base::Error Restart(const sync::ContextPtr& ctx);

  // For tests: the bytes that the current run's two readers hold in their
  // line buffers (0 for a reader that has ended, or without a run).
  std::size_t ReaderBufferBytesForTesting();

 private:
  struct Impl;
  // Owned alone: the run's threads use the Impl by pointer, and the
  // destructor waits for all of them before it goes.
  std::unique_ptr<Impl> impl_;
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
