#include "agent/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "agent/spawn.hpp"
#include "log/log.hpp"

namespace corvane::agent {
namespace {

constexpr std::size_t kInitialLineBuffer = 64 * 1024;
// Reads in one turn of the loop before the others get theirs.
constexpr int kReadsPerTurn = 16;

}  // namespace

bool LineReader::Buffer::Resize(std::size_t size) {
  if (size == cap_) return true;
  char* moved = static_cast<char*>(std::realloc(data_, size));
  if (moved == nullptr) return false;
  data_ = moved;
  held_ = held_ + size - cap_;  // wraps down when smaller
  cap_ = size;
  return true;
}

void LineReader::Buffer::Reset() {
  std::free(data_);
  data_ = nullptr;
  held_ -= cap_;
  cap_ = 0;
}

void LineReader::Buffer::Swap(Buffer& other) {
  std::swap(data_, other.data_);
  std::swap(cap_, other.cap_);
}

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
LineReader::LineReader(int fd, const char* name, ReaderSetup setup)
    : fd_(fd),
      name_(name),
      setup_(setup),
      // Room for the longest line with its CR and LF: a buffer this full
      // without an LF holds a line that is too long whatever comes next.
      max_cap_(std::max(kInitialLineBuffer,
                        setup.max_line_bytes > SIZE_MAX - 2 ? SIZE_MAX : setup.max_line_bytes + 2)) {
  // Only our read end becomes non-blocking (the child's end is another open
  // file).
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  if (!buf_.Resize(kInitialLineBuffer)) {
    log::Err("Error reading process output", {{"source", name_}, {"error", ErrnoError("line buffer", ENOMEM)}});
    ended_ = true;
  }
}

LineReader::~LineReader() = default;

void LineReader::dropped(const std::string& text) {
  const bool log_it = setup_.on_dropped == nullptr || !*setup_.on_dropped || (*setup_.on_dropped)("line too long");
  if (log_it) log::Err("Error reading process output", {{"source", name_}, {"error", text}});
}

void LineReader::deliver(const char* h, std::size_t nh, const char* p, std::size_t n) {
  if (n > 0 && p[n - 1] == '\r') {
    --n;
  } else if (n == 0 && nh > 0 && h[nh - 1] == '\r') {
    --nh;
  }
  const std::size_t total = nh + n;
  if (total > setup_.max_line_bytes) {
    dropped("line too long: " + std::to_string(total) + " bytes, more than " +
            std::to_string(setup_.max_line_bytes) + ", skipped");
    return;
  }
  if (total == 0 || setup_.handler == nullptr || !*setup_.handler) return;
  std::string line;
  if (nh == 0) {
    line.assign(p, n);
  } else {
    line.reserve(total);
    line.append(h, nh);
    line.append(p, n);
  }
  base::Error e = (*setup_.handler)(std::move(line));
  if (!e.ok()) log::Err("Output handler error", {{"source", name_}, {"error", e}});
}

// Back to the start size, keeping the unfinished rest (less than that).
void LineReader::shrink() {
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  buf_.Resize(kInitialLineBuffer);
  big_line_done_ = false;
}

bool LineReader::IdleBig() const {
  return !ended_ && big_line_done_ && buf_.capacity() > kInitialLineBuffer && end_ - start_ < kInitialLineBuffer;
}

void LineReader::ShrinkIdle() {
  if (IdleBig()) shrink();
}

void LineReader::makeRoom() {
  const std::size_t cap = buf_.capacity();
  // Most of the start-size buffer is one unfinished line: once the buffer is
  // full, it stays where it is as the line's head.
  const bool head_ahead = head_len_ == 0 && cap == kInitialLineBuffer && end_ - start_ >= cap / 2;
  if (start_ > 0 && cap - end_ < cap / 4 && !head_ahead) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ != cap) return;
  // One unfinished line fills the buffer (one that has become too long has
  // been dropped in split, so there is room for more).
  bool ok;
  if (head_ahead) {
    // Read on into a fresh buffer: no bytes move.
    ok = head_.Resize(kInitialLineBuffer);
    if (ok) {
      head_.Swap(buf_);
      head_off_ = start_;
      head_len_ = end_ - start_;
      start_ = end_ = 0;
    }
  } else if (head_len_ > 0) {
    // The line goes on past its second buffer: join both in one that can
    // grow.
    const std::size_t joined = head_len_ + end_;
    std::memmove(head_.data(), head_.data() + head_off_, head_len_);
    ok = head_.Resize(joined > max_cap_ / 2 ? max_cap_ : joined * 2);
    if (ok) {
      std::memcpy(head_.data() + head_len_, buf_.data(), end_);
      head_.Swap(buf_);
      head_.Reset();
      end_ = joined;
      head_off_ = head_len_ = 0;
    }
  } else {
    ok = buf_.Resize(cap > max_cap_ / 2 ? max_cap_ : cap * 2);
  }
  if (!ok) {
    log::Err("Error reading process output", {{"source", name_}, {"error", ErrnoError("line buffer", ENOMEM)}});
    dropped("line too long: " + std::to_string(head_len_ + end_ - start_) +
            " bytes without a line feed and no memory for more, skipping to the next line");
    skipping_ = true;
    start_ = end_ = head_off_ = head_len_ = 0;
    head_.Reset();
    buf_.Resize(kInitialLineBuffer);
  }
}

void LineReader::split(std::size_t n) {
  const char* p = buf_.data() + end_;
  end_ += n;
  const char* const stop = buf_.data() + end_;
  bool shrink_now = false;  // a line that fit the start size followed the long one
  while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', stop - p))) {
    if (buf_.capacity() > kInitialLineBuffer) {
      const std::size_t len = head_len_ + static_cast<std::size_t>(lf - (buf_.data() + start_));
      if (len >= kInitialLineBuffer) {
        big_line_done_ = true;  // a long line: keep the buffer for the next one
      } else if (big_line_done_) {
        shrink_now = true;
      }
    }
    if (skipping_) {
      skipping_ = false;
    } else {
      deliver(head_.data() + head_off_, head_len_, buf_.data() + start_, lf - (buf_.data() + start_));
    }
    if (head_len_ > 0) {
      head_.Reset();
      head_off_ = head_len_ = 0;
    }
    p = lf + 1;
    start_ = static_cast<std::size_t>(p - buf_.data());
    if (p == stop) break;
  }
  // Nothing unfinished, or only the rest of a line being skipped.
  if (skipping_ || start_ == end_) start_ = end_ = 0;
  const std::size_t unfinished = head_len_ + end_ - start_;
  std::size_t too_long = 0;
  if (unfinished > setup_.max_line_bytes && unfinished - setup_.max_line_bytes > 1) {
    // More than the longest line and a CR, and no LF yet: the line is lost
    // whatever follows.
    too_long = unfinished;
    skipping_ = true;
    start_ = end_ = head_off_ = head_len_ = 0;
    head_.Reset();
    shrink_now = true;  // the rest is only looked through for its LF
  }
  if (shrink_now && buf_.capacity() > kInitialLineBuffer && end_ - start_ < kInitialLineBuffer) shrink();
  if (too_long > 0) {
    dropped("line too long: " + std::to_string(too_long) + " bytes without a line feed, skipping to the next line");
  }
}

void LineReader::finish() {
  ended_ = true;
  head_.Reset();
  buf_.Reset();
  log::Debug("Output reader finished", {{"source", name_}});
}

LineReader::Step LineReader::ReadAvailable() {
  if (ended_) return Step::kEnd;
  for (int reads = 0; reads < kReadsPerTurn; ++reads) {
    makeRoom();
    const std::size_t room = buf_.capacity() - end_;
    const ssize_t n = ::read(fd_, buf_.data() + end_, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Step::kWait;
      log::Err("Error reading process output", {{"source", name_}, {"error", ErrnoError("read |0", errno)}});
      finish();
      return Step::kEnd;
    }
    if (n == 0) {
      // The end of the stream: a last line without LF still counts.
      if (!skipping_ && head_len_ + end_ > start_) {
        deliver(head_.data() + head_off_, head_len_, buf_.data() + start_, end_ - start_);
      }
      finish();
      return Step::kEnd;
    }
    split(static_cast<std::size_t>(n));
    // A read that did not fill the room took all there was: wait for more
    // rather than spend a read on finding the pipe still empty.
    if (static_cast<std::size_t>(n) < room) return Step::kWait;
  }
  return Step::kMore;
}

}  // namespace corvane::agent
