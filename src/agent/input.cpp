#include "agent/input.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "agent/process.hpp"
#include "agent/spawn.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace corvane::agent {
namespace {

using Clock = std::chrono::steady_clock;

// A prompt with more text than this waits as its text and is escaped a piece
// of this size at a time (at most six times as many bytes once escaped).
constexpr std::size_t kEscapeChunk = 64 * 1024;
// How far back line starts are kept: the most an unprivileged agent can make
// its pipe hold. A line that started further back has been read.
constexpr std::uint64_t kPipeMax = 1024 * 1024;
constexpr std::size_t kMaxStarts = 64 * 1024;

base::Error WriteError(const base::Error& cause) { return base::Error::Wrap("failed to write to stdin", cause); }

// writev(2) that a pipe without a reader answers with EPIPE, never with the
// end of the daemon, whatever the process-wide disposition of SIGPIPE. The
// daemon ignores SIGPIPE, and then the write is all there is; otherwise
// SIGPIPE is blocked on this thread for the write and one it raised is
// consumed. -1 with errno on failure.
ssize_t WritevNoSigpipe(int fd, const struct iovec* iov, int iovcnt) {
  struct sigaction current;
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
      (current.sa_flags & SA_SIGINFO) == 0) {
    ssize_t n;
    do {
      n = ::writev(fd, iov, iovcnt);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n;
  do {
    n = ::writev(fd, iov, iovcnt);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

// The end of the next piece of `text` from `from`, at most kEscapeChunk
// bytes on, never inside a UTF-8 sequence that is complete (escaping judges
// each sequence whole: a split one would come out as U+FFFD).
std::size_t PieceEnd(std::string_view text, std::size_t from) {
  std::size_t end = std::min(text.size(), from + kEscapeChunk);
  if (end == text.size()) return end;
  for (std::size_t back = 1; back <= 3 && end - back > from; ++back) {
    const auto c = static_cast<unsigned char>(text[end - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > back) end -= back;  // the sequence would run past the end
    break;
  }
  return end;
}

}  // namespace

std::string EncodePiRPCMessage(const PiRPCMessage& m) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("type", m.Type);
  w.String("message", m.Message);
  w.StringOmitEmpty("streamingBehavior", m.StreamingBehavior);
  w.Close();
  return out;
}

InputWriter::InputWriter(boost::asio::io_context& ioc, base::Fd fd, InputSetup setup)
    : setup_(std::move(setup)), pipe_(ioc), stall_timer_(ioc) {
  // Our end only: the agent's read end is another open file.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
  pipe_.assign(fd.Release());
  progress_ = Clock::now();
}

InputWriter::~InputWriter() = default;

base::Error InputWriter::Write(std::string_view line) {
  if (closed_) return WriteError(base::Error("write |1: file already closed"));
  if (!write_error_.ok()) return WriteError(write_error_);
  std::size_t taken = 0;
  if (queue_.empty()) {
    // Straight into the pipe when it has room.
    char lf = '\n';
    const struct iovec iov[2] = {{const_cast<char*>(line.data()), line.size()}, {&lf, 1}};
    const ssize_t n = WritevNoSigpipe(pipe_.native_handle(), iov, 2);
    if (n < 0 && errno != EAGAIN) {
      // The agent's input is gone: nothing is written any more.
      write_error_ = ErrnoError("write |1", errno);
      return WriteError(write_error_);
    }
    if (n > 0) {
      noteStart();
      taken = static_cast<std::size_t>(n);
      written_ += taken;
      progress_ = Clock::now();
      stall_told_ = false;
      if (taken == line.size() + 1) return {};
    }
  }
  Line rest;
  rest.started = taken > 0;
  rest.bytes.reserve(line.size() + 1 - taken);
  if (taken < line.size()) rest.bytes.append(line.substr(taken));
  rest.bytes.push_back('\n');
  return enqueue(std::move(rest));
}

base::Error InputWriter::WritePrompt(PiRPCMessage m) {
  if (m.Message.size() <= kEscapeChunk) return Write(EncodePiRPCMessage(m));
  // The members around the message's text, as the encoder writes them.
  const std::string frame = EncodePiRPCMessage({m.Type, "", m.StreamingBehavior});
  constexpr std::string_view kKey = R"("message":")";
  const std::size_t at = frame.find(kKey) + kKey.size();
  Line line;
  line.bytes = frame.substr(0, at);
  line.text = std::move(m.Message);
  line.tail = frame.substr(at);
  line.tail.push_back('\n');
  if (closed_) return WriteError(base::Error("write |1: file already closed"));
  if (!write_error_.ok()) return WriteError(write_error_);
  return enqueue(std::move(line));
}

base::Error InputWriter::enqueue(Line line) {
  const std::size_t cost = line.cost();
  // A line already partly in the pipe must follow; otherwise the queue keeps
  // to its budget, but always takes one line.
  if (!line.started && !queue_.empty() && queued_bytes_ + cost > setup_.budget_bytes) {
    return WriteError(base::Error("the agent has not read " + std::to_string(queued_bytes_) +
                                  " bytes of earlier input"));
  }
  const bool was_empty = queue_.empty();
  queued_bytes_ += cost;
  queue_.push_back(std::move(line));
  if (was_empty) {
    // The stall clock starts when input first waits.
    if (!queue_.front().started) progress_ = Clock::now();
    // Whatever the pipe takes now, then the loop waits for room.
    if (!drain()) return WriteError(write_error_);
    awaitPipe();
  }
  return {};
}

bool InputWriter::refill(Line& line) {
  if (line.off < line.bytes.size()) return true;
  if (line.text_off < line.text.size()) {
    const std::size_t end = PieceEnd(line.text, line.text_off);
    line.bytes.clear();
    json::AppendString(line.bytes,
                       std::string_view(line.text).substr(line.text_off, end - line.text_off));
    // AppendString writes a whole string: the piece goes without its quotes.
    line.bytes.pop_back();
    line.off = 1;
    line.text_off = end;
    if (end == line.text.size()) {
      std::string().swap(line.text);
      line.text_off = 0;
    }
    return true;
  }
  if (!line.tail.empty()) {
    line.bytes = std::move(line.tail);
    line.tail.clear();
    line.off = 0;
    return true;
  }
  return false;
}

void InputWriter::noteStart() {
  while (!starts_.empty() &&
         (starts_.size() >= kMaxStarts || (written_ > kPipeMax && starts_.front() < written_ - kPipeMax))) {
    starts_.pop_front();
  }
  starts_.push_back(written_);
}

bool InputWriter::drain() {
  while (!queue_.empty()) {
    Line& line = queue_.front();
    const std::size_t before = line.cost();
    const bool more = refill(line);
    queued_bytes_ = queued_bytes_ - before + line.cost();
    if (!more) {
      queue_.pop_front();
      continue;
    }
    const struct iovec iov = {line.bytes.data() + line.off, line.bytes.size() - line.off};
    const ssize_t n = WritevNoSigpipe(pipe_.native_handle(), &iov, 1);
    if (n < 0) {
      if (errno == EAGAIN) return true;
      // The agent's input is gone; what waits stays to be counted at Close.
      write_error_ = ErrnoError("write |1", errno);
      return false;
    }
    if (!line.started) {
      noteStart();
      line.started = true;
    }
    line.off += static_cast<std::size_t>(n);
    queued_bytes_ -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
    progress_ = Clock::now();
    stall_told_ = false;
  }
  return true;
}

void InputWriter::awaitPipe() {
  if (queue_.empty() || closed_ || !write_error_.ok()) return;
  armStall();
  if (awaiting_) return;
  awaiting_ = true;
  pipe_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                   [self = shared_from_this()](const boost::system::error_code& ec) {
                     self->awaiting_ = false;
                     if (ec || self->closed_) return;
                     if (self->drain()) self->awaitPipe();
                   });
}

void InputWriter::armStall() {
  if (stall_told_ || stall_armed_) return;
  stall_armed_ = true;
  stall_timer_.expires_at(progress_ + setup_.stall_notice);
  stall_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->stall_armed_ = false;
    if (ec || self->closed_ || self->queue_.empty() || self->stall_told_) return;
    if (Clock::now() - self->progress_ < self->setup_.stall_notice) {
      self->armStall();  // the agent took some since: time from its last byte
      return;
    }
    self->stall_told_ = true;
    log::Warn("Agent has not read its input", {{"for", self->setup_.stall_notice},
                                               {"waiting_bytes", static_cast<std::int64_t>(self->queued_bytes_)}});
    if (self->setup_.notice) {
      self->setup_.notice("agent has not read its input for " + base::FormatDuration(self->setup_.stall_notice));
    }
  });
}

bool InputWriter::Broken() const { return closed_ || !write_error_.ok(); }

std::size_t InputWriter::Close(bool count_unread) {
  if (closed_) return 0;
  closed_ = true;
  stall_timer_.cancel();

  std::size_t unread = 0;
  if (count_unread && pipe_.is_open()) {
    int in_pipe = 0;
    if (::ioctl(pipe_.native_handle(), FIONREAD, &in_pipe) == 0 && in_pipe >= 0) {
      const std::uint64_t consumed = written_ - static_cast<std::uint64_t>(in_pipe);
      unread += static_cast<std::size_t>(
          std::count_if(starts_.begin(), starts_.end(), [&](std::uint64_t s) { return s >= consumed; }));
    }
    unread += static_cast<std::size_t>(
        std::count_if(queue_.begin(), queue_.end(), [](const Line& l) { return !l.started; }));
  }
  queue_.clear();
  queued_bytes_ = 0;
  boost::system::error_code ignored;
  pipe_.close(ignored);
  return unread;
}

}  // namespace corvane::agent
