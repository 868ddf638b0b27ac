// The sessions and the io thread on Boost.Beast, Asio and OpenSSL, for the
// module's own use: session.cpp (the io thread), session_ws.cpp and
// session_wss.cpp (one stream type each, so that neither build of the
// templates waits on the other) include it, nothing else does.
//
// Every stream lives on one io_context that one io thread runs, so the io
// thread is the stream's strand. Layers of one connection, top down:
//   websocket::stream  (masking, 4096-byte fragments, automatic pongs/closes)
//   WriteBuffer        (gathers the frames of a batch into few sends)
//   ssl::stream        (wss only)
//   tcp::socket        (TCP_NODELAY, close-on-exec)
//
// Reading runs ahead of the client's reader by at most two messages (or
// 1 MiB): a message is read into a string of its own, which is handed over
// whole. Writing takes batches from the send queue and writes each message
// through the WebSocket stream's own write path; all but the last message of
// a batch are held in WriteBuffer, the last goes out with them. Deadlines are
// steady_timers on the io thread (dial, read, write); on expiry the socket is
// closed, which fails whatever is pending. The callers' waits have bounds of
// their own as well (see session.hpp).
#pragma once

#include "connection/session.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "connection/payload.hpp"
#include "connection/send_queue.hpp"
#include "log/log.hpp"

namespace corvane::connection::detail {


namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using testing::Fault;
using testing::Step;
using namespace std::chrono_literals;

inline constexpr std::size_t kFrameBytes = 4096;
inline constexpr std::size_t kBatchMessages = 1024;
inline constexpr std::size_t kBatchBytes = 4u << 20;
inline constexpr std::size_t kReadAheadMessages = 2;
inline constexpr std::size_t kReadAheadBytes = 1u << 20;

// The fault injection seam's state and the callers' grace (session.cpp).
extern std::atomic<int> g_fault_step;
extern std::atomic<int> g_fault_kind;
extern std::atomic<std::int64_t> g_grace_ns;

// The injected fault for `step`, once.
inline Fault TakeFault(Step step) {
  int want = static_cast<int>(step);
  if (g_fault_step.load(std::memory_order_relaxed) != want) return Fault::kNone;
  if (!g_fault_step.compare_exchange_strong(want, -1)) return Fault::kNone;
  return static_cast<Fault>(g_fault_kind.load());
}

inline base::Duration Grace() { return base::Duration(g_grace_ns.load()); }

// The text of a library error: the system's own wording for errno values.
inline std::string ErrorText(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return base::ErrnoText(ec.value());
  }
  return ec.message();
}

inline const boost::system::error_category& WebSocketCategory() {
  return beast::error_code(websocket::error::closed).category();
}

// ---------------------------------------------------------------------------
// WriteBuffer: a write-gathering layer under the WebSocket stream.
//
// While the session holds (every message of a batch but the last), each
// write that fits is copied into a 256 KiB buffer and completes, posted, at
// once. Any other write goes out to the next layer together with what is
// held, and completes when the next layer has taken all of it. The stream
// above serialises its writes (messages, pings, its own pongs and close
// replies), so at most one write is in flight here and bytes keep their
// order. Counters tell the session how many of its bytes the socket took.
template <class Next>
class WriteBuffer {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  static constexpr std::size_t kCapacity = 256 * 1024;

  template <class... Args>
  explicit WriteBuffer(Args&&... args) : next_(std::forward<Args>(args)...), buf_(new char[kCapacity]) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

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

  template <class MutableBufferSequence, class ReadHandler>
  void async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    const std::size_t n = net::buffer_size(buffers);
    accepted_ += n;
    if (hold_ && used_ + n <= kCapacity) {
      used_ += net::buffer_copy(net::buffer(buf_.get() + used_, kCapacity - used_), buffers);
      completeLater(std::forward<WriteHandler>(handler), n);
      return;
    }
    writing_ = true;
    net::async_write(next_, beast::buffers_cat(net::const_buffer(buf_.get(), used_), buffers),
                     [this, n, h = std::decay_t<WriteHandler>(std::forward<WriteHandler>(handler))](
                         beast::error_code ec, std::size_t taken) mutable {
                       wrote(taken);
                       std::move(h)(ec, ec ? 0 : n);
                     });
  }

  // The end of the closing handshake: what is held (a close reply among it)
  // goes out; the session then closes the socket itself.
  template <class Handler>
  void teardown(Handler&& handler) {
    auto h = std::decay_t<Handler>(std::forward<Handler>(handler));
    if (used_ == 0) {
      net::post(get_executor(), beast::bind_front_handler(std::move(h), beast::error_code{}));
      return;
    }
    writing_ = true;
    net::async_write(next_, net::const_buffer(buf_.get(), used_),
                     [this, h = std::move(h)](beast::error_code, std::size_t taken) mutable {
                       wrote(taken);
                       std::move(h)(beast::error_code{});
                     });
  }

 private:
  // A write to the next layer has ended with `taken` bytes out: the held
  // bytes went with it, and the close's hook (if any) runs once.
  void wrote(std::size_t taken) {
    writing_ = false;
    sent_ += taken;
    used_ = 0;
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
    void Run() override { std::move(handler)(beast::error_code{}, bytes); }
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

  Next next_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  bool hold_ = false;
  bool writing_ = false;
  std::function<void()> after_write_;
  std::deque<std::unique_ptr<Completion>> ready_;
  bool drain_posted_ = false;
  std::weak_ptr<void> owner_;
  std::uint64_t accepted_ = 0;
  std::uint64_t sent_ = 0;
};

template <class Next, class Handler>
void async_teardown(beast::role_type, WriteBuffer<Next>& stream, Handler&& handler) {
  stream.teardown(std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type, WriteBuffer<Next>&, beast::error_code& ec) {
  ec = {};
}

// ---------------------------------------------------------------------------

class TransportImpl;

// What the transport needs of a session of either stream type.
class SessionBase : public Session, public std::enable_shared_from_this<SessionBase> {
 public:
  virtual void Start(Target target) = 0;
  // Ends the dial with `err` before it starts.
  virtual void FailBeforeStart(base::Error err) = 0;
  virtual void Pump() = 0;
};

class TransportImpl final : public Transport {
 public:
  base::Error Start() override;
  void Stop() override;
  std::shared_ptr<Session> Dial(const Target& target, const SessionConfig& config, SendQueue& queue) override;
  void Wake() override {
    net::post(ioc_, [this] {
      if (active_) active_->Pump();
    });
  }
  base::Error Probe(base::Duration bound) override;

  net::io_context& ioc() { return ioc_; }
  // io thread only.
  void SetActive(std::shared_ptr<SessionBase> s) { active_ = std::move(s); }
  void ClearActive(const SessionBase* s) {
    if (active_.get() == s) active_.reset();
  }

 private:
  void runLoop();

  net::io_context ioc_{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread thread_;
  std::shared_ptr<SessionBase> active_;  // io thread only
};

// One session per stream type, each built in a file of its own.
std::shared_ptr<SessionBase> NewPlainSession(TransportImpl& transport, const SessionConfig& config,
                                             SendQueue& queue);
std::shared_ptr<SessionBase> NewTlsSession(TransportImpl& transport, const SessionConfig& config,
                                           SendQueue& queue);

template <class Lower>
class StreamSession final : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Lower, tcp::socket>;

  template <class... Args>
  StreamSession(TransportImpl& transport, const SessionConfig& config, SendQueue& queue, Args&&... args)
      : transport_(transport),
        cfg_(config),
        queue_(queue),
        resolver_(transport.ioc()),
        ws_(std::forward<Args>(args)...),
        dial_timer_(transport.ioc()),
        read_timer_(transport.ioc()),
        write_timer_(transport.ioc()),
        ping_timer_(transport.ioc()) {
    read_deadline_ns_.store((Clock::now() + cfg_.HandshakeTimeout + cfg_.PongWait).time_since_epoch().count());
  }

  // ---- any thread ----

  const sync::DoneSignal& DialDone() const override { return dial_done_; }
  DialResult Dial() const override { return dial_result_; }
  const sync::DoneSignal& Finished() const override { return finished_; }

  void Start(Target target) override {
    net::post(transport_.ioc(), [self = self(), target = std::move(target)]() mutable {
      self->startDial(std::move(target));
    });
  }

  void FailBeforeStart(base::Error err) override {
    net::post(transport_.ioc(), [self = self(), err = std::move(err)]() mutable {
      self->dialing_ = true;
      self->failDial(std::move(err));
    });
  }

  void AbortDial(std::string reason) override {
    net::post(transport_.ioc(), [self = self(), reason = std::move(reason)] {
      self->failDial(base::Error(reason));
    });
  }

  void Close() override {
    net::post(transport_.ioc(), [self = self()] { self->closeSocket(); });
  }

  Inbound Next() override {
    std::unique_lock lock(in_mu_);
    for (;;) {
      if (!inbox_.empty()) {
        Inbound r;
        r.message = std::move(inbox_.front());
        inbox_.pop_front();
        inbox_bytes_ -= r.message.size();
        const bool resume = paused_;
        paused_ = false;
        lock.unlock();
        if (resume) net::post(transport_.ioc(), [self = self()] { self->startRead(); });
        return r;
      }
      if (ended_) return end_;
      const auto deadline = Clock::time_point(Clock::duration(read_deadline_ns_.load())) + Grace();
      if (Clock::now() >= deadline) {
        // The io thread has not ended the connection at its read deadline:
        // end it from here.
        endLocked(Inbound{base::Error("read: i/o timeout"), 0, {}});
        lock.unlock();
        Close();
        lock.lock();
        continue;
      }
      in_cv_.wait_until(lock, deadline);
    }
  }

  // ---- io thread ----

  void Pump() override {
    if (closed_ || !open_ || batch_active_) return;
    if (!queue_.TakeBatch(batch_, kBatchMessages, kBatchBytes)) {
      // The lines of a backlog were allocated and freed on different
      // threads; what the allocator kept of them goes back to the system.
      if (queue_.TakeDrainedBacklog()) (void)malloc_trim(0);
      return;
    }
    batch_active_ = true;
    batch_index_ = 0;
    offsets_.clear();
    writeNext();
  }

 private:
  std::shared_ptr<StreamSession> self() {
    return std::static_pointer_cast<StreamSession>(shared_from_this());
  }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }
  WriteBuffer<Lower>& layer() { return ws_.next_layer(); }

  // ---- dial ----

  void startDial(Target target) {
    if (closed_) return;  // failed before it started
    target_ = std::move(target);
    dialing_ = true;
    dial_timer_.expires_after(cfg_.HandshakeTimeout);
    dial_timer_.async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->failDial(base::Error("i/o timeout"));
    });
    if constexpr (kTls) {
      if (base::Error err = setUpTls(); !err.ok()) return failDial(std::move(err));
    }
    if (!target_.host_is_name) {
      beast::error_code ec;
      const auto address = net::ip::make_address(target_.host, ec);
      if (ec) return failDial(base::Error("lookup " + target_.host + ": " + ErrorText(ec)));
      const auto port = static_cast<unsigned short>(std::stoul(target_.port));
      endpoints_.assign(1, tcp::endpoint(address, port));
      return connectNext();
    }
    switch (TakeFault(Step::kResolve)) {
      case Fault::kError: return failDial(base::Error("lookup " + target_.host + ": injected fault"));
      case Fault::kLost: return;
      case Fault::kNone: break;
    }
    try {
      resolver_.async_resolve(target_.host, target_.port,
                              [self = self()](beast::error_code ec, tcp::resolver::results_type results) {
                                if (!self->dialing_) return;
                                if (ec) {
                                  return self->failDial(
                                      base::Error("lookup " + self->target_.host + ": " + ErrorText(ec)));
                                }
                                self->endpoints_.clear();
                                for (const auto& r : results) self->endpoints_.push_back(r.endpoint());
                                self->connectNext();
                              });
    } catch (const std::exception& e) {
      // The resolver runs lookups on a thread of its own, which may fail to
      // start.
      failDial(base::Error(std::string("lookup ") + target_.host + ": " + e.what()));
    }
  }

  // SNI and the name or address check, before anything goes out: a set-up
  // that fails ends the dial, naming the step.
  base::Error setUpTls() {
    if constexpr (kTls) {
      auto& tls = ws_.next_layer().next_layer();
      SSL* ssl = tls.native_handle();
      if (target_.host_is_name) {
        if (TakeFault(Step::kSNI) != Fault::kNone || SSL_set_tlsext_host_name(ssl, target_.host.c_str()) != 1) {
          return base::Error("tls: failed to set the server name (SNI) to " + target_.host);
        }
        if (TakeFault(Step::kHostCheck) != Fault::kNone || SSL_set1_host(ssl, target_.host.c_str()) != 1) {
          return base::Error("tls: failed to set the host name to verify to " + target_.host);
        }
      } else if (TakeFault(Step::kIPCheck) != Fault::kNone ||
                 X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str()) != 1) {
        return base::Error("tls: failed to set the IP address to verify to " + target_.host);
      }
      tls.set_verify_mode(ssl::verify_peer);
    }
    return {};
  }

  // Tries the resolved endpoints in order. The socket is opened here rather
  // than by Asio so that it is close-on-exec from the start.
  void connectNext() {
    if (endpoint_index_ >= endpoints_.size()) {
      return failDial(last_dial_error_.ok() ? base::Error("dial tcp: no address") : last_dial_error_);
    }
    const tcp::endpoint ep = endpoints_[endpoint_index_++];
    beast::error_code ec;
    socket().close(ec);
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last_dial_error_ = base::Error::FromErrno("socket", errno);
      return connectNext();
    }
    socket().assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last_dial_error_ = base::Error("socket: " + ErrorText(ec));
      return connectNext();
    }
    switch (TakeFault(Step::kConnect)) {
      case Fault::kError: return failDial(base::Error("dial tcp: injected fault"));
      case Fault::kLost: return;
      case Fault::kNone: break;
    }
    socket().async_connect(ep, [self = self(), ep](beast::error_code ec) {
      if (!self->dialing_) return;
      if (ec) {
        std::ostringstream where;
        where << ep;
        self->last_dial_error_ = base::Error("dial tcp " + where.str() + ": " + ErrorText(ec));
        return self->connectNext();
      }
      self->onTcpConnected();
    });
  }

  void onTcpConnected() {
    beast::error_code ec;
    // Small interactive messages must not wait for Nagle's algorithm; batches
    // are gathered by WriteBuffer anyway.
    socket().set_option(tcp::no_delay(true), ec);
    if constexpr (kTls) {
      switch (TakeFault(Step::kTLSHandshake)) {
        case Fault::kError: return failDial(base::Error("tls: injected fault"));
        case Fault::kLost: return;
        case Fault::kNone: break;
      }
      ws_.next_layer().next_layer().async_handshake(ssl::stream_base::client, [self = self()](beast::error_code ec) {
        if (!self->dialing_) return;
        if (ec) {
          SSL* ssl = self->ws_.next_layer().next_layer().native_handle();
          const long verify = SSL_get_verify_result(ssl);
          if (verify != X509_V_OK) {
            return self->failDial(base::Error(std::string("tls: failed to verify certificate: ") +
                                              X509_verify_cert_error_string(verify)));
          }
          return self->failDial(base::Error("tls: " + ErrorText(ec)));
        }
        self->upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // The request carries Host, Upgrade, Connection, Sec-WebSocket-Key and
    // Sec-WebSocket-Version, nothing else.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      req.set(http::field::connection, "Upgrade");
    }));
    ws_.read_message_max(cfg_.MaxMessageBytes);
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kFrameBytes);
    switch (TakeFault(Step::kUpgrade)) {
      case Fault::kError: return failDial(base::Error("read response: injected fault"));
      case Fault::kLost: return;
      case Fault::kNone: break;
    }
    ws_.async_handshake(response_, target_.host_header, target_.target, [self = self()](beast::error_code ec) {
      if (!self->dialing_) return;
      if (ec) return self->onUpgradeFailed(ec);
      self->onOpen();
    });
  }

  void onUpgradeFailed(const beast::error_code& ec) {
    if (ec == websocket::condition::handshake_failed) {
      // The API answered, but not with a valid upgrade.
      return failDial(base::Error("websocket: bad handshake"), response_.result_int());
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof) {
      return failDial(base::Error("unexpected EOF"));
    }
    failDial(base::Error("read response: " + ErrorText(ec)));
  }

  void failDial(base::Error err, int status = 0) {
    if (!dialing_) return;
    dialing_ = false;
    dial_timer_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    socket().close(ignored);
    closed_ = true;
    dial_result_ = DialResult{std::move(err), status};
    dial_done_.Fire();
    finished_.Fire();
  }

  void onOpen() {
    dialing_ = false;
    dial_timer_.cancel();
    open_ = true;
    layer().set_owner(weak_from_this());
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) moveReadDeadline();
    });
    moveReadDeadline();
    armReadTimer();
    armPingTimer(Clock::now() + cfg_.PingInterval);
    transport_.SetActive(self());
    dial_result_ = DialResult{};
    dial_done_.Fire();
    startRead();
    Pump();
  }

  // ---- reading ----

  void moveReadDeadline() {
    read_deadline_ = Clock::now() + cfg_.PongWait;
    read_deadline_ns_.store(read_deadline_.time_since_epoch().count(), std::memory_order_relaxed);
  }

  void armReadTimer() {
    read_timer_.expires_at(read_deadline_);
    read_timer_.async_wait([self = self()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (Clock::now() >= self->read_deadline_) {
        self->read_timed_out_ = true;
        self->end(Inbound{base::Error("read: i/o timeout"), 0, {}});
        self->closeSocket();
      } else {
        self->armReadTimer();
      }
    });
  }

  void startRead() {
    if (closed_ || reading_) return;
    {
      std::lock_guard lock(in_mu_);
      if (inbox_.size() >= kReadAheadMessages || inbox_bytes_ >= kReadAheadBytes) {
        paused_ = true;
        return;
      }
    }
    switch (TakeFault(Step::kRead)) {
      case Fault::kError:
        end(Inbound{base::Error("read: injected fault"), 0, {}});
        return closeSocket();
      case Fault::kLost: reading_ = true; return;
      case Fault::kNone: break;
    }
    reading_ = true;
    rbuf_.clear();
    rdyn_.emplace(rbuf_);
    ws_.async_read(*rdyn_, [self = self()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(const beast::error_code& ec) {
    reading_ = false;
    if (ec) {
      end(readResult(ec));
      return closeSocket();
    }
    {
      std::lock_guard lock(in_mu_);
      inbox_bytes_ += rbuf_.size();
      inbox_.push_back(std::move(rbuf_));
    }
    in_cv_.notify_one();
    rbuf_ = std::string();
    startRead();
  }

  Inbound readResult(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      return Inbound{CloseError(code, std::string_view(reason.reason.data(), reason.reason.size())), code, {}};
    }
    if (ec == websocket::error::message_too_big) {
      return Inbound{CloseError(1009, ""), 1009, {}};
    }
    if (read_timed_out_) return Inbound{base::Error("read: i/o timeout"), 0, {}};
    if (closed_) return Inbound{base::Error("read: use of closed network connection"), 0, {}};
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      return Inbound{CloseError(1006, "unexpected EOF"), 1006, {}};
    }
    if (ec.category() == WebSocketCategory()) return Inbound{base::Error("websocket: " + ec.message()), 0, {}};
    return Inbound{base::Error("read: " + ErrorText(ec)), 0, {}};
  }

  void end(Inbound r) {
    {
      std::lock_guard lock(in_mu_);
      endLocked(std::move(r));
    }
    in_cv_.notify_all();
  }
  void endLocked(Inbound r) {
    if (ended_) return;
    ended_ = true;
    end_ = std::move(r);
  }

  // ---- writing ----

  void writeNext() {
    if (batch_index_ == batch_.size()) {
      queue_.FinishBatch(batch_, batch_.size());
      batch_active_ = false;
      return Pump();
    }
    layer().set_hold(batch_index_ + 1 < batch_.size());
    beginWrite(message_deadline_);
    switch (TakeFault(Step::kWrite)) {
      case Fault::kError: return failWrite("WebSocket write error", base::Error("write: injected fault"));
      case Fault::kLost: return;
      case Fault::kNone: break;
    }
    ws_.async_write(net::buffer(batch_[batch_index_]),
                    [self = self()](beast::error_code ec, std::size_t n) { self->onWrite(ec, n); });
  }

  void onWrite(const beast::error_code& ec, std::size_t written) {
    if (!batch_active_) return;  // closed meanwhile; the batch went back then
    // A write that fails because the read side has failed meanwhile may
    // have handed the whole message down already: its byte count says so.
    if (!ec || written == batch_[batch_index_].size()) {
      // The whole message is in the layer: it ends at this offset of the
      // connection's bytes.
      offsets_.push_back(layer().accepted());
      ++batch_index_;
    }
    if (closed_) return;  // the close hands the batch back (closeSocket)
    if (ec) return failWrite("WebSocket write error", writeError(ec));
    writeNext();
  }

  void armPingTimer(Clock::time_point at) {
    ping_timer_.expires_at(at);
    ping_timer_.async_wait([self = self(), at](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->sendPing();
      auto next = at + self->cfg_.PingInterval;
      if (next <= Clock::now()) next = Clock::now() + self->cfg_.PingInterval;
      self->armPingTimer(next);
    });
  }

  void sendPing() {
    if (ping_outstanding_) return;
    ping_outstanding_ = true;
    beginWrite(ping_deadline_);
    switch (TakeFault(Step::kPing)) {
      case Fault::kError: return failWrite("WebSocket ping error", base::Error("write: injected fault"));
      case Fault::kLost: return;
      case Fault::kNone: break;
    }
    ws_.async_ping({}, [self = self()](beast::error_code ec) {
      self->ping_outstanding_ = false;
      if (ec && !self->closed_) self->failWrite("WebSocket ping error", self->writeError(ec));
    });
  }

  // The write deadline runs from the start of each message and each ping;
  // one timer serves both, set for the earlier of the two.
  void beginWrite(Clock::time_point& deadline) {
    deadline = Clock::now() + cfg_.WriteWait;
    if (write_timer_armed_) return;
    write_timer_armed_ = true;
    armWriteTimer(deadline);
  }

  std::optional<Clock::time_point> earliestWriteDeadline() const {
    std::optional<Clock::time_point> at;
    if (batch_active_) at = message_deadline_;
    if (ping_outstanding_ && (!at || ping_deadline_ < *at)) at = ping_deadline_;
    return at;
  }

  void armWriteTimer(Clock::time_point at) {
    write_timer_.expires_at(at);
    write_timer_.async_wait([self = self()](beast::error_code ec) {
      self->write_timer_armed_ = false;
      if (ec || self->closed_) return;
      const auto at = self->earliestWriteDeadline();
      if (!at) return;
      const auto now = Clock::now();
      if (self->batch_active_ && now >= self->message_deadline_) {
        return self->failWrite("WebSocket write error", base::Error("write: i/o timeout"));
      }
      if (self->ping_outstanding_ && now >= self->ping_deadline_) {
        return self->failWrite("WebSocket ping error", base::Error("write: i/o timeout"));
      }
      self->write_timer_armed_ = true;
      self->armWriteTimer(*at);
    });
  }

  // A failed message or ping write ends the connection; the messages whose
  // bytes the socket did not take go back to the queue.
  void failWrite(const char* what, const base::Error& err) {
    if (closed_) return;
    log::Err(what, {{"error", err}});
    closeSocket();
  }

  base::Error writeError(const beast::error_code& ec) const {
    if (closed_) return base::Error("write: use of closed network connection");
    if (ec.category() == WebSocketCategory()) return base::Error("websocket: " + ec.message());
    return base::Error("write: " + ErrorText(ec));
  }

  void returnBatch() {
    if (!batch_active_) return;
    std::size_t written = 0;
    while (written < offsets_.size() && offsets_[written] <= layer().sent()) ++written;
    batch_active_ = false;
    queue_.FinishBatch(batch_, written);
  }

  void closeSocket() {
    if (dialing_) return failDial(base::Error("use of closed network connection"));
    if (closed_) return;
    closed_ = true;
    open_ = false;
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    read_timer_.cancel();
    write_timer_.cancel();
    ping_timer_.cancel();
    end(Inbound{base::Error(read_timed_out_ ? "read: i/o timeout" : "read: use of closed network connection"), 0, {}});
    transport_.ClearActive(this);
    // A socket write in flight ends soon (the socket is closed) with the
    // count of bytes it got out; the batch goes back after that, so that
    // what the socket took is not sent twice.
    if (layer().writing()) {
      // After that write's handler: when it was a message's last frame,
      // the message's end is on record by then.
      // The hook holds the session weakly: it lives inside the session, and
      // a write that never completes (the io thread stopped) must not keep
      // it alive; the write's own handler holds it while it is pending.
      layer().set_after_write([weak = weak_from_this()] {
        const std::shared_ptr<SessionBase> base = weak.lock();
        if (!base) return;
        auto self = std::static_pointer_cast<StreamSession>(base);
        net::post(self->transport_.ioc(), [self] {
          self->returnBatch();
          self->finished_.Fire();
        });
      });
      return;
    }
    returnBatch();
    finished_.Fire();
  }

  TransportImpl& transport_;
  const SessionConfig cfg_;
  SendQueue& queue_;

  // Touched only on the io thread, but for the results, which other threads
  // read after the signal that publishes them, and the inbox.
  tcp::resolver resolver_;
  websocket::stream<WriteBuffer<Lower>> ws_;
  websocket::response_type response_;
  net::steady_timer dial_timer_;
  net::steady_timer read_timer_;
  net::steady_timer write_timer_;
  net::steady_timer ping_timer_;

  Target target_;
  bool dialing_ = false;
  bool open_ = false;
  bool closed_ = false;
  std::vector<tcp::endpoint> endpoints_;
  std::size_t endpoint_index_ = 0;
  base::Error last_dial_error_;
  sync::DoneSignal dial_done_;
  DialResult dial_result_;  // written before dial_done_ fires
  sync::DoneSignal finished_;

  bool read_timed_out_ = false;
  Clock::time_point read_deadline_;
  std::atomic<Clock::rep> read_deadline_ns_{0};  // read_deadline_ for the reader's own bound
  bool reading_ = false;
  std::string rbuf_;
  std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> rdyn_;

  std::mutex in_mu_;
  std::condition_variable in_cv_;
  std::deque<std::string> inbox_;  // guarded by in_mu_
  std::size_t inbox_bytes_ = 0;    // guarded by in_mu_
  bool paused_ = false;            // reading waits for room in the inbox; guarded by in_mu_
  bool ended_ = false;             // guarded by in_mu_
  Inbound end_;                    // guarded by in_mu_

  std::vector<std::string> batch_;
  bool batch_active_ = false;
  std::size_t batch_index_ = 0;
  std::vector<std::uint64_t> offsets_;  // the layer's accepted() at the end of each written message
  bool ping_outstanding_ = false;
  Clock::time_point message_deadline_;
  Clock::time_point ping_deadline_;
  bool write_timer_armed_ = false;
};

}  // namespace corvane::connection::detail
