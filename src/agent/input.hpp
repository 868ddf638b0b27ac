// InputWriter: the agent CLI's standard input, written without ever blocking
// the caller.
//
// A command line goes straight into the pipe, on the caller's thread, when
// nothing waits before it and the pipe has room (the usual case: no hand-off
// on the way from the API to the agent). What the pipe does not take waits in
// a queue bounded in bytes, in order, and a writer thread of the run puts it
// into the pipe as the agent reads. A prompt whose text is large waits as its
// text and is escaped piece by piece as it is written, so the queue never
// holds a copy that escaping has grown six-fold. When the queue is full a
// write fails at once with an error the caller passes on.
//
// When the agent has not taken a byte for the stall time while input waits,
// the notice handler is told once (again after the next progress). When the
// input is closed after the agent ended by itself, the lines it never read
// (still queued, or in the pipe without a byte of them read: the pipe tells
// how many bytes it holds) are counted.
//
// Threads: Write and WritePrompt from any thread (the API connection's
// reader); Run on the run's writer thread; Close from the exit waiter. The
// one mutex is never held across anything that waits: the pipe is
// non-blocking, and the writer waits in poll without it. The notice handler
// is called on the writer thread without the mutex. The InputWriter owns the
// write end of the pipe and closes it in Close.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvane::agent {

struct PiRPCMessage;

struct InputSetup {
  std::size_t budget_bytes = 64 * 1024 * 1024;   // queued bytes beyond the pipe
  base::Duration stall_notice = std::chrono::seconds(10);
  std::function<void(std::string_view text)> notice;  // may be empty
};

class InputWriter {
 public:
  InputWriter(base::Fd fd, InputSetup setup);
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // `line` and one LF, whole and in order with every other write.
  base::Error Write(std::string_view line);
  // The prompt command for `m`, as EncodePiRPCMessage writes it, and one LF.
  base::Error WritePrompt(PiRPCMessage m);

  // The writer thread's body: returns once Close has been called.
  void Run();
  // Ends the writer and closes the pipe; what waits is dropped. With
  // `count_unread`, returns how many lines the agent never read a byte of;
  // otherwise 0. Later writes fail.
  std::size_t Close(bool count_unread);
  // True once the input takes nothing more: closed, or a write to the pipe
  // failed (the agent's end is gone). A refusal for the budget is not that.
  bool Broken();

 private:
  // One command line on its way into the pipe. `bytes[off..]` is next; a
  // lazily escaped prompt refills `bytes` from `text` and then `tail`.
  struct Line {
    std::string bytes;
    std::size_t off = 0;
    std::string text;  // still to escape, from text_off
    std::size_t text_off = 0;
    std::string tail;  // after the text: the closing members, '}' and LF
    bool started = false;  // a byte of it is in the pipe
    std::size_t cost() const { return bytes.size() - off + text.size() - text_off + tail.size(); }
  };

  base::Error enqueue(Line line);
  // Writes what the pipe takes from the front of the queue; false on a
  // write error (the agent's input is gone: nothing is written any more).
  bool drainLocked();
  static bool refill(Line& line);
  // Notes where the line that starts now starts in the stream.
  void noteStartLocked();

  const InputSetup setup_;
  const base::Fd wake_;  // eventfd: Close or a new queue front
  std::mutex mu_;
  std::condition_variable cv_;
  base::Fd fd_;                     // guarded by mu_; closed by Close
  bool closed_ = false;             // guarded by mu_
  std::deque<Line> queue_;          // guarded by mu_
  std::size_t queued_bytes_ = 0;    // guarded by mu_
  std::uint64_t written_ = 0;       // guarded by mu_: bytes put into the pipe
  std::deque<std::uint64_t> starts_;  // guarded by mu_: where recent lines start
  std::size_t pipe_size_ = 65536;   // guarded by mu_
  std::chrono::steady_clock::time_point progress_;  // guarded by mu_: last byte taken
  bool stall_told_ = false;         // guarded by mu_
  bool polling_ = false;            // guarded by mu_: the writer waits in poll on fd_
  base::Error write_error_;         // guarded by mu_: the write that lost the input
};

}  // namespace corvane::agent
