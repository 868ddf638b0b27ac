#include "agent/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "agent/spawn.hpp"
#include "log/log.hpp"

namespace corvane::agent {
namespace {

constexpr std::size_t kInitialLineBuffer = 64 * 1024;
// Reads in one turn of the loop before the others get theirs.
constexpr int kReadsPerTurn = 2;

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

// The buffer is 64 KiB between lines; only the unfinished tail of it is
// moved to its front, and only when little room is left behind it. A line
// that does not fit grows it, doubling, up to max_line_bytes + 2 (the line,
// its CR and its LF). A line found too long gives that memory back at once.
// A delivered one leaves it to the next line, as long lines tend to come in
// runs and fresh memory is costly to fault in for each; the reader is back to
// 64 KiB as soon as a shorter line has followed, or the agent has been quiet
// for 100 ms, so a single long line does not pin its memory for the rest of
// the run.
LineReader::LineReader(boost::asio::io_context& ioc, base::Fd fd, const char* name, ReaderSetup setup)
    : fd_(ioc),
      shrink_timer_(ioc),
      name_(name),
      setup_(setup),
      // Room for the longest line with its CR and LF: a buffer this full
      // without an LF holds a line that is too long whatever comes next.
      max_cap_(std::max(kInitialLineBuffer,
                        setup.max_line_bytes > SIZE_MAX - 2 ? SIZE_MAX : setup.max_line_bytes + 2)) {
  // Only our read end becomes non-blocking (the child's end is another open
  // file).
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
  fd_.assign(fd.Release());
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

void LineReader::deliver(const char* p, std::size_t n) {
  if (n > 0 && p[n - 1] == '\r') --n;
  if (n > setup_.max_line_bytes) {
    dropped("line too long: " + std::to_string(n) + " bytes, more than " + std::to_string(setup_.max_line_bytes) +
            ", skipped");
    return;
  }
  if (n == 0 || setup_.handler == nullptr || !*setup_.handler) return;
  base::Error e = (*setup_.handler)(std::string(p, n));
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

bool LineReader::idleBig() const {
  return !ended_ && big_line_done_ && buf_.capacity() > kInitialLineBuffer && end_ - start_ < kInitialLineBuffer;
}

void LineReader::Start(std::function<void()> on_end) {
  on_end_ = std::move(on_end);
  await();
}

void LineReader::Close() {
  closed_ = true;
  on_end_ = nullptr;  // what it holds (the run) may hold this reader
  shrink_timer_.cancel();
  boost::system::error_code ignored;
  fd_.close(ignored);
}

void LineReader::await() {
  fd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                 [self = shared_from_this()](const boost::system::error_code& ec) {
                   if (ec || self->closed_) return;
                   self->shrink_timer_.cancel();
                   self->onReadable();
                 });
}

void LineReader::onReadable() {
  switch (readAvailable()) {
    case Step::kWait:
      if (idleBig()) {
        // A grown buffer that no line needs any more goes back when the
        // agent stays quiet for a while.
        shrink_timer_.expires_after(kIdleShrink);
        shrink_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
          if (!ec && self->idleBig()) self->shrink();
        });
      }
      return await();
    case Step::kMore:
      // The socket and the other stream get their turn first.
      boost::asio::post(fd_.get_executor(), [self = shared_from_this()] {
        if (!self->closed_) self->onReadable();
      });
      return;
    case Step::kEnd:
      shrink_timer_.cancel();
      if (auto fn = std::exchange(on_end_, nullptr)) fn();
      return;
  }
}

void LineReader::makeRoom() {
  const std::size_t cap = buf_.capacity();
  if (start_ > 0 && cap - end_ < cap / 4) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ != cap) return;
  // One unfinished line fills the buffer (one that has become too long has
  // been dropped in split, so there is room for more).
  if (buf_.Resize(cap > max_cap_ / 2 ? max_cap_ : cap * 2)) return;
  log::Err("Error reading process output", {{"source", name_}, {"error", ErrnoError("line buffer", ENOMEM)}});
  dropped("line too long: " + std::to_string(end_ - start_) +
          " bytes without a line feed and no memory for more, skipping to the next line");
  skipping_ = true;
  start_ = end_ = 0;
  buf_.Resize(kInitialLineBuffer);
}

void LineReader::split(std::size_t n) {
  const char* p = buf_.data() + end_;
  end_ += n;
  const char* const stop = buf_.data() + end_;
  bool shrink_now = false;  // a line that fit the start size followed the long one
  while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', stop - p))) {
    const char* const line = buf_.data() + start_;
    if (buf_.capacity() > kInitialLineBuffer) {
      if (static_cast<std::size_t>(lf - line) >= kInitialLineBuffer) {
        big_line_done_ = true;  // a long line: keep the buffer for the next one
      } else if (big_line_done_) {
        shrink_now = true;
      }
    }
    if (skipping_) {
      skipping_ = false;
    } else {
      deliver(line, static_cast<std::size_t>(lf - line));
    }
    p = lf + 1;
    start_ = static_cast<std::size_t>(p - buf_.data());
    if (p == stop) break;
  }
  // Nothing unfinished, or only the rest of a line being skipped.
  if (skipping_ || start_ == end_) start_ = end_ = 0;
  const std::size_t unfinished = end_ - start_;
  if (unfinished > setup_.max_line_bytes && unfinished - setup_.max_line_bytes > 1) {
    // More than the longest line and a CR, and no LF yet: the line is lost
    // whatever follows. The rest is only looked through for its LF.
    skipping_ = true;
    start_ = end_ = 0;
    shrink();
    dropped("line too long: " + std::to_string(unfinished) + " bytes without a line feed, skipping to the next line");
    return;
  }
  if (shrink_now && buf_.capacity() > kInitialLineBuffer && unfinished < kInitialLineBuffer) shrink();
}

void LineReader::finish() {
  ended_ = true;
  buf_.Reset();
  log::Debug("Output reader finished", {{"source", name_}});
}

LineReader::Step LineReader::readAvailable() {
  if (ended_) return Step::kEnd;
  for (int reads = 0; reads < kReadsPerTurn; ++reads) {
    makeRoom();
    const std::size_t room = buf_.capacity() - end_;
    const ssize_t n = ::read(fd_.native_handle(), buf_.data() + end_, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Step::kWait;
      log::Err("Error reading process output", {{"source", name_}, {"error", ErrnoError("read |0", errno)}});
      finish();
      return Step::kEnd;
    }
    if (n == 0) {
      // The end of the stream: a last line without LF still counts.
      if (!skipping_ && end_ > start_) deliver(buf_.data() + start_, end_ - start_);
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
