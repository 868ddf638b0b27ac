// LineReader: one stream of the agent CLI (stdout or stderr) read as lines;
// every non-empty line, a copy the handler owns, goes to the output handler.
//
// A line longer than the limit is reported through the drop handler and
// skipped up to its LF; the lines after it are delivered as usual. The line
// buffer is 64 KiB between lines and grows toward the limit only for a line
// that needs it (see reader.cpp for when it shrinks back).
//
// The reader never waits: `Start` has the loop call it each time the pipe is
// readable, and it reads what is there (a bounded number of reads in one
// turn, so that the socket gets its turn) until the stream ends. A grown
// buffer that no line needs any more is given back when the agent has been
// quiet for `kIdleShrink`.
//
// Threads: the loop thread; the handlers are called on it. Ownership: shared
// by the run and the loop's pending waits; the reader owns the descriptor
// from Start on and closes it in Close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/process.hpp"
#include "base/fd.hpp"

namespace corvane::agent {

struct ReaderSetup {
  std::size_t max_line_bytes = 0;
  const OutputHandler* handler = nullptr;   // none: lines are dropped
  const DropHandler* on_dropped = nullptr;  // none, or empty: every skip is logged
};

class LineReader : public std::enable_shared_from_this<LineReader> {
 public:
  static constexpr std::chrono::milliseconds kIdleShrink{100};

  // `fd`'s own file becomes non-blocking. `name` is "stdout" or "stderr", for
  // the log.
  LineReader(boost::asio::io_context& ioc, base::Fd fd, const char* name, ReaderSetup setup);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads until the stream ends (or fails), then calls `on_end` on the loop.
  void Start(std::function<void()> on_end);
  // No read after this; `on_end` is not called.
  void Close();
  bool ended() const { return ended_; }
  // The bytes of the reader's buffer (0 once it has ended).
  std::size_t buffer_bytes() const { return held_; }

 private:
  enum class Step {
    kWait,  // the pipe is empty: wait until it is readable
    kMore,  // there may be more, but others get their turn first
    kEnd,   // the stream has ended (or failed): nothing more to read
  };
  Step readAvailable();
  void await();
  void onReadable();
  // True when a grown buffer waits only for a quiet agent to go back.
  bool idleBig() const;

  // A line buffer in malloc'ed memory, so that growing may extend it in
  // place (a large block grows and shrinks by remapping, without a copy) and
  // shrinking gives the tail back. `held` counts its bytes.
  class Buffer {
   public:
    explicit Buffer(std::size_t& held) : held_(held) {}
    ~Buffer() { Reset(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    char* data() const { return data_; }
    std::size_t capacity() const { return cap_; }
    // False, with the buffer unchanged, when there is no memory for it.
    bool Resize(std::size_t size);
    void Reset();

   private:
    char* data_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t& held_;
  };

  void dropped(const std::string& text);
  // The line p[0..n), without its LF.
  void deliver(const char* p, std::size_t n);
  void shrink();
  // Makes room for the next read; false when it failed for want of memory
  // (the line in hand is dropped, and reading goes on).
  void makeRoom();
  // Splits what a read brought in; `n` bytes from `end_`.
  void split(std::size_t n);
  void finish();

  boost::asio::posix::stream_descriptor fd_;
  boost::asio::steady_timer shrink_timer_;
  std::function<void()> on_end_;
  bool closed_ = false;
  const char* const name_;
  const ReaderSetup setup_;
  const std::size_t max_cap_;
  std::size_t held_ = 0;
  Buffer buf_{held_};
  std::size_t start_ = 0;     // first byte of the unfinished line in `buf_`
  std::size_t end_ = 0;       // end of the bytes read into `buf_`
  bool skipping_ = false;     // inside the rest of an over-long line
  bool big_line_done_ = false;  // the line that needed the grown buffer has ended
  bool ended_ = false;
};

}  // namespace corvane::agent
