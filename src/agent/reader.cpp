#include "agent/reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "agent/spawn.hpp"
#include "log/log.hpp"
#include "sync/sync.hpp"

namespace corvane::agent {
namespace {

constexpr std::size_t kInitialLineBuffer = 64 * 1024;
// How long a reader whose big buffer no line needs waits for more output
// before it gives that buffer back.
constexpr int kIdleShrinkMs = 100;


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

}  // namespace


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
void ReadLines(int fd, const char* name, std::atomic<std::size_t>& buffer_bytes,
               const ReaderSetup& setup) {
  // Only our read end becomes non-blocking (the child's end is another open
  // file): a reader waits in poll, where Shutdown can wake it even when a
  // grandchild keeps the pipe open.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);

  const std::size_t max_line = setup.max_line_bytes;
  // Room for the longest line with its CR and LF: a buffer this full without
  // an LF holds a line that is too long whatever comes next.
  const std::size_t max_cap =
      std::max(kInitialLineBuffer, max_line > SIZE_MAX - 2 ? SIZE_MAX : max_line + 2);

  LineBuffer buf(buffer_bytes);
  LineBuffer head(buffer_bytes);  // the start of a long line, or nothing
  std::size_t head_off = 0;  // where the line starts in `head`
  std::size_t head_len = 0;  // its bytes there; while set, the line goes on at buf[0]
  std::size_t start = 0;     // first byte of the unfinished line in `buf`
  std::size_t end = 0;       // end of the bytes read into `buf`
  bool skipping = false;     // inside the rest of an over-long line
  bool drained = false;      // the last read found the pipe empty, or emptied it
  bool big_line_done = false;  // the line that needed the grown buffer has ended

  auto dropped = [&](const std::string& text) {
    const bool log_it = setup.on_dropped == nullptr || !*setup.on_dropped ||
                        (*setup.on_dropped)("line too long");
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
    if (total == 0 || setup.handler == nullptr || !*setup.handler) return;
    std::string line;
    if (nh == 0) {
      line.assign(p, n);
    } else {
      line.reserve(total);
      line.append(h, nh);
      line.append(p, n);
    }
    base::Error e = (*setup.handler)(std::move(line));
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
    return;
  }
  while (setup.shutting_down == nullptr || !setup.shutting_down->load(std::memory_order_relaxed)) {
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
      struct pollfd pfd[2] = {{fd, POLLIN, 0}, {setup.wake_fd, POLLIN, 0}};
      const int ready = ::poll(pfd, setup.wake_fd >= 0 ? 2 : 1, idle_big ? kIdleShrinkMs : -1);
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
}

}  // namespace corvane::agent
