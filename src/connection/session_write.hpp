// The write path of one connection, top to bottom: the send queue's batches
// (MessageWriter) through the WebSocket stream and the gathering layer under
// it (WriteBuffer) to the socket, and the messages the socket did not take
// back to the queue when the connection ends. Pings and the write deadline
// live here too, as they share the stream's one write at a time.
//
// Threads: everything runs on the io thread (the stream's strand).
// Ownership: both live inside their session; the handlers they start hold
// the session (their owner) alive while pending.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <climits>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "connection/session_link.hpp"

namespace corvane::connection::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

inline const boost::system::error_category& WebSocketCategory() {
  return error_code(websocket::error::closed).category();
}

// A message goes to the stream in slices of at most this many bytes: the
// stream sends a ping or a pong between two slices, never later than one
// slice's time.
inline constexpr std::size_t kSliceBytes = 64 * 1024;

// ---------------------------------------------------------------------------
// WriteBuffer: a write-gathering layer under the WebSocket stream.
//
// While the writer holds (every slice of a batch but the last), each write
// that fits is copied into a 256 KiB buffer and completes, posted, at once.
// Any other write goes out to the next layer together with what is held,
// and completes when the next layer has taken all of it. The stream above
// serialises its writes (slices, pings, its own pongs and close replies), so
// at most one write is in flight here and bytes keep their order. Counters
// tell the writer how many of its bytes the socket took, and when it last
// took bytes of data frames (a write of control frames only, such as a ping
// while a message's write is stuck above, is not progress of the messages).
// The next layer is the connection's link, TCP or TLS.
class WriteBuffer {
 public:
  using executor_type = net::any_io_executor;
  static constexpr std::size_t kCapacity = 256 * 1024;
  // A write to the link gathers at most this many buffers; it may take
  // fewer bytes than offered anyway.
  static constexpr std::size_t kGather = 8;

  explicit WriteBuffer(std::unique_ptr<Link> link) : link_(std::move(link)), buf_(new char[kCapacity]) {}

  executor_type get_executor() noexcept { return link_->Socket().get_executor(); }
  Link& link() noexcept { return *link_; }

  void set_hold(bool hold) { hold_ = hold; }
  // A write to the next layer is in flight.
  bool writing() const { return writing_; }
  // Called once when the write to the next layer in flight has ended,
  // before its handler.
  void set_after_write(std::function<void()> f) { after_write_ = std::move(f); }
  // Whose lifetime held completions depend on: the session that owns the
  // stream. Set before the first write.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // Bytes written into this layer, and bytes the next layer has taken.
  std::uint64_t accepted() const { return accepted_; }
  std::uint64_t sent() const { return sent_; }
  // When the next layer last took bytes of data frames.
  Clock::time_point progress_at() const { return progress_at_; }

  template <class MutableBufferSequence, class ReadHandler>
  void async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    // A read may fill less than it is offered: the first buffer with room
    // is enough. With none, the read completes at once with 0 bytes.
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      const net::mutable_buffer b(*it);
      if (b.size() != 0) {
        first = b;
        break;
      }
    }
    link_->ReadSome(first, Link::IoHandler(std::forward<ReadHandler>(handler)));
  }

  template <class ConstBufferSequence, class WriteHandler>
  void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    const std::size_t n = net::buffer_size(buffers);
    accepted_ += n;
    // The stream hands down whole frames: the first byte is a header, whose
    // opcode has bit 3 set for control frames.
    unsigned char first = 0x08;
    net::buffer_copy(net::buffer(&first, 1), buffers);
    const bool data = n > 0 && (first & 0x08) == 0;
    if (hold_ && used_ + n <= kCapacity) {
      used_ += net::buffer_copy(net::buffer(buf_.get() + used_, kCapacity - used_), buffers);
      held_data_ |= data;
      completeLater(std::forward<WriteHandler>(handler), n);
      return;
    }
    carries_data_ = held_data_ || data;
    writeOut(beast::buffers_cat(net::const_buffer(buf_.get(), used_), buffers), used_ + n,
             [n, h = std::decay_t<WriteHandler>(std::forward<WriteHandler>(handler))](
                 error_code ec, std::size_t) mutable { std::move(h)(ec, ec ? 0 : n); });
  }

  // The end of the closing handshake: what is held (a close reply among it)
  // goes out; the session then closes the socket itself.
  template <class Handler>
  void teardown(Handler&& handler) {
    auto h = std::decay_t<Handler>(std::forward<Handler>(handler));
    if (used_ == 0) {
      net::post(get_executor(), beast::bind_front_handler(std::move(h), error_code{}));
      return;
    }
    carries_data_ = held_data_;
    writeOut(net::const_buffer(buf_.get(), used_), used_,
             [h = std::move(h)](error_code, std::size_t) mutable { std::move(h)(error_code{}); });
  }

 private:
  // Writes `total` bytes to the next layer one write_some at a time, so that
  // every byte taken is on record when it is taken. Its implicit move is
  // only as safe as the handler's and the buffer sequence's moves, which
  // Asio requires of every completion anyway.
  template <class Buffers, class Handler>
  struct WriteOutOp {  // NOLINT(bugprone-exception-escape)
    WriteBuffer* self;
    beast::buffers_suffix<Buffers> rest;
    std::size_t total;
    std::size_t done;
    Handler handler;

    void operator()(error_code ec, std::size_t n) {
      self->took(n);
      done += n;
      rest.consume(n);
      if (!ec && done < total) return self->writeSome(std::move(*this));
      self->wrote();
      std::move(handler)(ec, done);
    }
  };

  template <class Buffers, class Handler>
  void writeOut(const Buffers& buffers, std::size_t total, Handler&& handler) {
    writing_ = true;
    writeSome(WriteOutOp<Buffers, std::decay_t<Handler>>{this, beast::buffers_suffix<Buffers>(buffers), total, 0,
                                                         std::forward<Handler>(handler)});
  }

  // Hands the link the first buffers of what `op` has left.
  template <class Op>
  void writeSome(Op&& op) {
    std::size_t n = 0;
    for (auto it = net::buffer_sequence_begin(op.rest); it != net::buffer_sequence_end(op.rest) && n < kGather;
         ++it) {
      const net::const_buffer b(*it);
      if (b.size() != 0) gather_[n++] = b;
    }
    link_->WriteSome(std::span<const net::const_buffer>(gather_.data(), n), Link::IoHandler(std::forward<Op>(op)));
  }

  void took(std::size_t n) {
    sent_ += n;
    if (n != 0 && carries_data_) progress_at_ = Clock::now();
  }

  // A write to the next layer has ended: the held bytes went with it, and
  // the close's hook (if any) runs once.
  void wrote() {
    writing_ = false;
    used_ = 0;
    held_data_ = false;
    if (after_write_) {
      auto once = std::move(after_write_);
      after_write_ = nullptr;
      once();
    }
  }

  // Held writes complete from one posted task that runs them in order, each
  // with the next one it starts: one trip through the scheduler for a run
  // of messages rather than one per frame.
  struct Completion {
    virtual ~Completion() = default;
    virtual void Run() = 0;
  };
  template <class Handler>
  struct CompletionOf final : Completion {
    CompletionOf(Handler&& h, std::size_t n) : handler(std::move(h)), bytes(n) {}
    void Run() override { std::move(handler)(error_code{}, bytes); }
    Handler handler;
    std::size_t bytes;
  };

  template <class Handler>
  void completeLater(Handler&& handler, std::size_t n) {
    ready_.push_back(std::make_unique<CompletionOf<std::decay_t<Handler>>>(
        std::decay_t<Handler>(std::forward<Handler>(handler)), n));
    if (drain_posted_) return;
    drain_posted_ = true;
    net::post(get_executor(), [this, owner = owner_] {
      const auto keep = owner.lock();
      if (keep) drain();
    });
  }

  // Runs on the io thread, never inside an initiating function; completions
  // that the ones it runs start are run by the same loop.
  void drain() {
    while (!ready_.empty()) {
      std::unique_ptr<Completion> c = std::move(ready_.front());
      ready_.pop_front();
      c->Run();
    }
    drain_posted_ = false;
  }

  std::unique_ptr<Link> link_;
  std::unique_ptr<char[]> buf_;
  std::array<net::const_buffer, kGather> gather_{};  // the write in flight's buffers
  std::size_t used_ = 0;
  bool hold_ = false;
  bool writing_ = false;
  bool held_data_ = false;     // the held bytes include a data frame
  bool carries_data_ = false;  // so does the write in flight
  std::function<void()> after_write_;
  std::deque<std::unique_ptr<Completion>> ready_;
  bool drain_posted_ = false;
  std::weak_ptr<void> owner_;
  std::uint64_t accepted_ = 0;
  std::uint64_t sent_ = 0;
  Clock::time_point progress_at_{};
};

template <class Handler>
void async_teardown(beast::role_type, WriteBuffer& stream, Handler&& handler) {
  stream.teardown(std::forward<Handler>(handler));
}

inline void teardown(beast::role_type, WriteBuffer&, error_code& ec) { ec = {}; }

// The stream closes its lowest layer on its own timeouts (the session turns
// them off and keeps deadlines of its own): the link's socket.
inline void beast_close_socket(WriteBuffer& stream) {
  error_code ignored;
  stream.link().Socket().close(ignored);
}

// ---------------------------------------------------------------------------
// MessageWriter: batches from the send queue to the stream, pings, the write
// deadline, and the batch handed back when the connection ends.
//
// A batch's messages go out one slice at a time; all but the batch's last
// slice are held in WriteBuffer. When a message's last slice is in the
// layer, the layer's byte count at that point is its end: once the
// connection is closed, the messages that ended within what the socket took
// are done, the rest go back to the queue's front, in order.
//
// With permessage-deflate the layer's bytes are compressed frames, and the
// count still ends each message: the stream flushes the deflater on a
// message's last slice and hands all of the output down before that write
// completes. An earlier slice may complete with nothing handed down yet
// (deflate holds its bytes back for the ones after); that is no end of a
// message, so nothing is decided by it. A message sent again goes out on a
// new connection, whose deflater starts afresh.
//
// The write deadline measures lack of progress: while a message or a ping is
// outstanding, the connection fails when the link has moved no byte for
// `write_wait` (counted from the later of the last progress and the start
// of the wait), however long the message. Progress is a write to the socket
// completing, or the socket's send queue shrinking (the peer took bytes);
// the queue is looked at a few times per `write_wait`, as the kernel wakes
// a blocked writer only once a third of a send buffer of megabytes is free.
class MessageWriter {
 public:
  // permessage-deflate compiled in; a connection uses it when the API
  // accepts the offer.
  using Stream = websocket::stream<WriteBuffer, true>;
  // Ends the connection after a failed write (`what` names it for the log).
  using FailFn = std::function<void(const char* what, base::Error err)>;

  MessageWriter(net::io_context& ioc, Stream& ws, SendQueue& queue, base::Duration write_wait,
                base::Duration ping_interval)
      : ws_(ws),
        queue_(queue),
        write_wait_(write_wait),
        ping_interval_(ping_interval),
        write_timer_(ioc),
        ping_timer_(ioc),
        notice_timer_(ioc) {}

  // The connection is open: writing starts.
  void Open(std::weak_ptr<void> owner, FailFn fail) {
    owner_ = std::move(owner);
    fail_ = std::move(fail);
    layer().set_owner(owner_);
    open_ = true;
    armPingTimer(Clock::now() + ping_interval_);
    Pump();
  }

  // Writing ends once the queue is empty and no batch is out: pings stop at
  // once, the gap notices still owed are queued now, and then `drained`
  // runs (on the io thread), after which nothing more is written here.
  void Drain(std::function<void()> drained) {
    if (!open_ || drained_) return;
    drained_ = std::move(drained);
    ping_timer_.cancel();
    notice_timer_.cancel();
    // The drops have ended: the daemon is stopping.
    queue_.FlushQuietNotices(Clock::now() + SendQueue::kNoticeQuiet);
    Pump();
  }

  // The queue has work (or a gap's notice to time): a batch goes out when
  // none is.
  void Pump() {
    if (!open_ || going_away_) return;
    if (!drained_) armNoticeTimer();
    if (batch_active_) return;
    if (!queue_.TakeBatch(batch_, kBatchMessages, kBatchBytes)) {
      if (drained_) {
        open_ = false;
        auto then = std::move(drained_);
        drained_ = nullptr;
        return then();
      }
      // What the allocator kept of a drained backlog goes back to the system.
      if (queue_.TakeDrainedBacklog()) (void)malloc_trim(0);
      return;
    }
    waitBegins();
    batch_active_ = true;
    batch_index_ = 0;
    offset_ = 0;
    offsets_.clear();
    writeNext();
  }

  // The connection is to end with a close frame: no batch or ping is
  // started from here on, and `send_close` runs once no write of ours is in
  // flight (at once, or when the slice being written has completed). What
  // the layer holds is let go, so the close frame goes out behind it; the
  // messages of the batch that did not get out go back to the queue at
  // Close, as always.
  void GoAway(std::function<void()> send_close) {
    if (closed_ || going_away_) return;
    going_away_ = true;
    send_close_ = std::move(send_close);
    ping_timer_.cancel();
    notice_timer_.cancel();
    if (!batch_active_) sendClose();
  }

  // When the peer last acknowledged data of ours (the socket's send queue
  // shrank): it is alive then, even if its pongs wait behind that data in
  // its buffers. Bytes merely copied into our own send buffer prove nothing.
  Clock::time_point AckedAt(Clock::time_point now) {
    sampleLink(now);
    return link_progress_at_;
  }

  // The socket is closed: timers stop, and the batch goes back to the queue
  // once no write to the socket is in flight (a write in flight ends soon,
  // with the count of bytes it got out, so what the socket took is not sent
  // twice). Then `finished` runs, on the io thread.
  void Close(std::function<void()> finished) {
    if (closed_) return;
    closed_ = true;
    open_ = false;
    write_timer_.cancel();
    ping_timer_.cancel();
    notice_timer_.cancel();
    if (!layer().writing()) {
      returnBatch();
      return finished();
    }
    // After that write's handler: when it carried a message's last slice,
    // the message's end is on record by then. The hook holds the session
    // weakly: it lives inside it, and a write that never completes (the io
    // thread stopped) must not keep it alive; the write's own handler holds
    // it while it is pending.
    layer().set_after_write([this, weak = owner_, finished = std::move(finished)]() mutable {
      auto keep = weak.lock();
      if (!keep) return;
      net::post(write_timer_.get_executor(), [this, keep, finished = std::move(finished)] {
        returnBatch();
        finished();
      });
    });
  }

 private:
  WriteBuffer& layer() { return ws_.next_layer(); }
  std::shared_ptr<void> keep() const { return owner_.lock(); }

  void writeNext() {
    if (batch_index_ == batch_.size()) {
      queue_.FinishBatch(batch_, batch_.size());
      batch_active_ = false;
      return Pump();
    }
    const std::string& m = batch_[batch_index_];
    const std::size_t n = std::min(kSliceBytes, m.size() - offset_);
    const bool fin = offset_ + n == m.size();
    layer().set_hold(!fin || batch_index_ + 1 < batch_.size());
    switch (TakeFault(Step::kWrite)) {
      case Fault::kError: return fail_("WebSocket write error", base::Error("write: injected fault"));
      case Fault::kLost: return;
      case Fault::kNone: break;
    }
    ws_.async_write_some(fin, net::buffer(m.data() + offset_, n),
                         [this, keep = keep(), n, fin](error_code ec, std::size_t written) {
                           onWrite(ec, written, n, fin);
                         });
  }

  void onWrite(const error_code& ec, std::size_t written, std::size_t n, bool fin) {
    if (!batch_active_) return;  // closed meanwhile; the batch went back then
    // A write that fails because the read side has failed meanwhile may
    // have handed the whole slice down already: its byte count says so.
    if (!ec || written == n) {
      offset_ += n;
      if (fin) {
        // The whole message is in the layer: it ends at this offset of the
        // connection's bytes.
        offsets_.push_back(layer().accepted());
        ++batch_index_;
        offset_ = 0;
      }
    }
    if (closed_) return;  // Close hands the batch back
    if (ec) return fail_("WebSocket write error", writeError(ec));
    if (going_away_) return sendClose();  // the rest of the batch goes back at Close
    writeNext();
  }

  void sendClose() {
    if (!send_close_) return;
    auto once = std::move(send_close_);
    send_close_ = nullptr;
    layer().set_hold(false);
    once();
  }

  void returnBatch() {
    if (!batch_active_) return;
    std::size_t written = 0;
    while (written < offsets_.size() && offsets_[written] <= layer().sent()) ++written;
    batch_active_ = false;
    queue_.FinishBatch(batch_, written);
  }

  // ---- pings ----

  void armPingTimer(Clock::time_point at) {
    ping_timer_.expires_at(at);
    ping_timer_.async_wait([this, keep = keep(), at](error_code ec) {
      if (ec || closed_) return;
      sendPing();
      auto next = at + ping_interval_;
      if (next <= Clock::now()) next = Clock::now() + ping_interval_;
      armPingTimer(next);
    });
  }

  void sendPing() {
    if (ping_outstanding_ || going_away_ || drained_ || !open_) return;
    waitBegins();
    ping_outstanding_ = true;
    switch (TakeFault(Step::kPing)) {
      case Fault::kError: return fail_("WebSocket ping error", base::Error("write: injected fault"));
      case Fault::kLost: return;
      case Fault::kNone: break;
    }
    ws_.async_ping({}, [this, keep = keep()](error_code ec) {
      ping_outstanding_ = false;
      if (ec && !closed_) fail_("WebSocket ping error", writeError(ec));
    });
  }

  // ---- the write deadline ----

  bool outstanding() const { return batch_active_ || ping_outstanding_; }

  // Called before a message batch or a ping becomes outstanding.
  void waitBegins() {
    if (!outstanding()) {
      wait_from_ = Clock::now();
      sampleLink(wait_from_);
    }
    if (!write_timer_armed_) armWriteTimer();
  }

  Clock::time_point writeDeadline() const {
    return std::max({wait_from_, ws_.next_layer().progress_at(), link_progress_at_}) + write_wait_;
  }

  // Notes progress when the socket's send queue has shrunk since last time
  // by more than a control frame (2 + 4 + 125 bytes) could account for.
  void sampleLink(Clock::time_point now) {
    constexpr int kControlFrame = 131;
    int queued = 0;
    if (::ioctl(layer().link().Socket().native_handle(), SIOCOUTQ, &queued) != 0) return;
    if (link_queued_ != INT_MAX && queued + kControlFrame < link_queued_) link_progress_at_ = now;
    link_queued_ = queued;
  }

  void armWriteTimer() {
    write_timer_armed_ = true;
    write_timer_.expires_at(std::min(writeDeadline(), Clock::now() + write_wait_ / 4));
    write_timer_.async_wait([this, keep = keep()](error_code ec) {
      write_timer_armed_ = false;
      // Going away, the session's own bound ends the connection.
      if (ec || closed_ || going_away_ || !outstanding()) return;
      const auto now = Clock::now();
      sampleLink(now);
      if (now >= writeDeadline()) {
        return fail_(batch_active_ ? "WebSocket write error" : "WebSocket ping error",
                     base::Error("write: i/o timeout"));
      }
      armWriteTimer();
    });
  }

  base::Error writeError(const error_code& ec) const {
    if (closed_) return base::Error("write: use of closed network connection");
    if (ec.category() == WebSocketCategory()) return base::Error("websocket: " + ec.message());
    return base::Error("write: " + ErrorText(ec));
  }

  // ---- gap notices ----

  // A gap in the agent's lines is reported once the drops have paused; the
  // queue says when that is due.
  void armNoticeTimer() {
    const std::optional<Clock::time_point> due = queue_.NoticeDue();
    if (!due || (notice_timer_armed_ && notice_at_ <= *due)) return;
    notice_timer_armed_ = true;
    notice_at_ = *due;
    notice_timer_.expires_at(*due);
    notice_timer_.async_wait([this, keep = keep()](error_code ec) {
      notice_timer_armed_ = false;
      if (ec || closed_) return;
      // Queuing the notice wakes the writer through the queue. A notice
      // that found no room goes when a batch is done (FinishBatch); only
      // drops that went on meanwhile need the timer again.
      const auto now = Clock::now();
      queue_.FlushQuietNotices(now);
      if (const auto due = queue_.NoticeDue(); due && *due > now) armNoticeTimer();
    });
  }

  Stream& ws_;
  SendQueue& queue_;
  const base::Duration write_wait_;
  const base::Duration ping_interval_;
  std::weak_ptr<void> owner_;
  FailFn fail_;
  std::function<void()> drained_;  // set by Drain until the queue is empty
  net::steady_timer write_timer_;
  net::steady_timer ping_timer_;
  net::steady_timer notice_timer_;

  bool open_ = false;
  bool closed_ = false;
  bool going_away_ = false;
  std::function<void()> send_close_;  // run once by sendClose
  std::vector<std::string> batch_;
  bool batch_active_ = false;
  std::size_t batch_index_ = 0;
  std::size_t offset_ = 0;              // bytes of the current message in the layer
  std::vector<std::uint64_t> offsets_;  // the layer's accepted() at the end of each written message
  bool ping_outstanding_ = false;
  Clock::time_point wait_from_{};  // when the current outstanding write began
  Clock::time_point link_progress_at_{};  // when the send queue was last seen shrinking
  int link_queued_ = INT_MAX;             // the send queue's bytes when last looked at
  bool write_timer_armed_ = false;
  bool notice_timer_armed_ = false;
  Clock::time_point notice_at_{};
};

}  // namespace corvane::connection::detail
