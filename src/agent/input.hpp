// InputWriter: the agent CLI's standard input, written without ever blocking
// the loop.
//
// A command line goes straight into the pipe, in the turn of the loop that
// made it, when nothing waits before it and the pipe has room (the usual
// case). What the pipe does not take waits in a queue bounded in bytes, in
// order, and goes into the pipe as the agent reads: the loop waits for the
// pipe to be writable. A prompt whose text is large waits as its text and is
// escaped piece by piece as it is written, so the queue never holds a copy
// that escaping has grown six-fold. When the queue is full a write fails at
// once with an error the caller passes on.
//
// When the agent has not taken a byte for the stall time while input waits,
// the notice handler is told once (again after the next progress). When the
// input is closed after the agent ended by itself, the lines it never read
// (still queued, or in the pipe without a byte of them read: the pipe tells
// how many bytes it holds) are counted.
//
// Threads: the loop thread only; the notice handler is called on it.
// Ownership: shared, by the run and by the loop's pending waits; the writer
// owns the write end of the pipe and closes it in Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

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

class InputWriter : public std::enable_shared_from_this<InputWriter> {
 public:
  InputWriter(boost::asio::io_context& ioc, base::Fd fd, InputSetup setup);
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // `line` and one LF, whole and in order with every other write.
  base::Error Write(std::string_view line);
  // The prompt command for `m`, as EncodePiRPCMessage writes it, and one LF.
  base::Error WritePrompt(PiRPCMessage m);

  // Closes the pipe; what waits is dropped. With
  // `count_unread`, returns how many lines the agent never read a byte of;
  // otherwise 0. Later writes fail.
  std::size_t Close(bool count_unread);
  // True once the input takes nothing more: closed, or a write to the pipe
  // failed (the agent's end is gone). A refusal for the budget is not that.
  bool Broken() const;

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
  bool drain();
  static bool refill(Line& line);
  // Notes where the line that starts now starts in the stream.
  void noteStart();
  // Waits for the pipe to take more, and times the stall notice.
  void awaitPipe();
  void armStall();

  const InputSetup setup_;
  boost::asio::posix::stream_descriptor pipe_;  // closed by Close
  boost::asio::steady_timer stall_timer_;
  bool closed_ = false;
  bool awaiting_ = false;           // a wait for the pipe is pending
  bool stall_armed_ = false;
  std::deque<Line> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t written_ = 0;       // bytes put into the pipe
  std::deque<std::uint64_t> starts_;  // where recent lines start
  std::chrono::steady_clock::time_point progress_;  // last byte taken
  bool stall_told_ = false;
  base::Error write_error_;         // the write that lost the input
};

}  // namespace corvane::agent
