// The API connection client on Boost.Beast and OpenSSL.
//
// Every stream of a connection lives on one io_context that one io thread
// runs, so the io thread is the stream's strand: nothing touches a stream off
// that thread. The reader (the caller of `Run`) and the writer (one thread per
// connection) make blocking calls that post to the io thread and wait for the
// completion. At most one read and one write are outstanding.
//
// Layers of one connection, top down:
//   websocket::stream  (masking, 4096-byte fragments, automatic pongs/closes)
//   WriteBuffer        (batches the frames of many messages into one send)
//   ssl::stream        (wss only)
//   tcp::socket        (TCP_NODELAY, close-on-exec)
//
// Deadlines are our own steady_timers on the io thread: the dial deadline over
// resolve, TCP, TLS and upgrade; the read deadline, moved only by a ping or
// pong received; the write deadline, per write. On expiry the socket is closed,
// which fails whatever is pending on it.
#include "connection/websocket.hpp"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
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
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "log/log.hpp"

namespace corvane::connection {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSendQueueCapacity = 256;
constexpr std::size_t kFrameBytes = 4096;

std::atomic<std::int64_t> g_handshake_timeout_ns{std::chrono::nanoseconds(10s).count()};

// The text of a library error: the system's own wording for errno values.
std::string ErrorText(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return base::ErrnoText(ec.value());
  }
  return ec.message();
}

const boost::system::error_category& WebSocketCategory() {
  return beast::error_code(websocket::error::closed).category();
}

std::string CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

// "websocket: close 1000 (normal): reason"
base::Error CloseError(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (std::string name = CloseCodeName(code); !name.empty()) text += " (" + name + ")";
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return base::Error(std::move(text));
}

// ---------------------------------------------------------------------------
// WriteBuffer: a write-batching layer under the WebSocket stream.
//
// During a batch, frames are copied into a 256 KiB buffer and their write
// completes at once, inside the call, without a trip through the scheduler.
// The buffer goes out as one gather write with the frame that does not fit,
// and with the final frame of the batch's last message. Over plain TCP that
// gather write is first tried as one non-blocking send; when the socket takes
// it all, the write completes inside the call too, and only what the socket
// refuses is left to an asynchronous write. Outside a batch (pings, and the
// library's own pongs and close replies) nothing stays in the buffer after
// the write. Every write reaches this layer through the WebSocket stream's
// own write path, which serialises them, so at most one I/O write is in
// flight here.
enum class Batching {
  kOff,   // write through
  kMore,  // more messages of the batch follow: hold every frame that fits
  kLast,  // the batch's last message: hold its frames until the final one
};

template <class Next>
class WriteBuffer {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  static constexpr std::size_t kCapacity = 256 * 1024;
  // Writes completed inside the call nest on the stack (one level per frame
  // of a message); after this many in a row the next completion is posted.
  static constexpr int kMaxInline = 64;
  static constexpr bool kPlainSocket = std::is_same_v<Next, tcp::socket>;

  template <class... Args>
  explicit WriteBuffer(Args&&... args)
      : next_(std::forward<Args>(args)...), buf_(new char[kCapacity]) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  void set_batching(Batching mode) { batching_ = mode; }
  // The stack has unwound to the start of a message's write.
  void reset_inline_depth() { inline_run_ = 0; }

  template <class MutableBufferSequence, class ReadHandler>
  void async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    const std::size_t n = net::buffer_size(buffers);
    if (used_ + n <= kCapacity && hold(buffers)) {
      used_ += net::buffer_copy(net::buffer(buf_.get() + used_, kCapacity - used_), buffers);
      completeInline(std::forward<WriteHandler>(handler), beast::error_code{}, n);
      return;
    }
    if (used_ == 0 && batching_ == Batching::kOff) {
      inline_run_ = 0;
      next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
      return;
    }
    flush(beast::buffers_cat(net::const_buffer(buf_.get(), used_), buffers), n,
          std::forward<WriteHandler>(handler));
  }

  // The end of the WebSocket closing handshake: the buffered frames (a close
  // reply among them) go out, and the connection is ended by its owner,
  // without waiting for the API to end TCP first.
  template <class Handler>
  void teardown(Handler&& handler) {
    if (used_ == 0) {
      net::post(get_executor(), [h = std::decay_t<Handler>(std::forward<Handler>(handler))]() mutable {
        std::move(h)(beast::error_code{});
      });
      return;
    }
    net::async_write(next_, net::const_buffer(buf_.get(), used_),
                     [this, h = std::decay_t<Handler>(std::forward<Handler>(handler))](
                         beast::error_code, std::size_t) mutable {
                       used_ = 0;
                       std::move(h)(beast::error_code{});
                     });
  }

 private:
  // Whether a frame stays in the buffer. Every write during a batch is one
  // whole frame, header first: FIN is the top bit of its first byte, and
  // opcodes 0-2 are data frames.
  template <class ConstBufferSequence>
  bool hold(const ConstBufferSequence& buffers) const {
    if (batching_ == Batching::kMore) return true;
    if (batching_ == Batching::kOff) return false;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      const net::const_buffer b = *it;
      if (b.size() == 0) continue;
      const auto first = *static_cast<const unsigned char*>(b.data());
      return (first & 0x80) == 0 && (first & 0x0f) <= 0x2;
    }
    return false;
  }

  template <class Handler>
  void completeInline(Handler&& handler, beast::error_code ec, std::size_t n) {
    std::decay_t<Handler> h(std::forward<Handler>(handler));
    if (++inline_run_ < kMaxInline) {
      std::move(h)(ec, n);
      return;
    }
    inline_run_ = 0;
    net::post(get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  // Writes the buffered bytes and the frame in `all` (of which the frame is
  // the last `n` bytes), then empties the buffer.
  template <class Buffers, class Handler>
  void flush(const Buffers& all, std::size_t n, Handler&& handler) {
    std::size_t sent = 0;
    if constexpr (kPlainSocket) {
      beast::error_code ec;
      if (!next_.non_blocking()) next_.non_blocking(true, ec);
      if (!ec) sent = next_.write_some(all, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        sent = 0;
      } else if (ec) {
        // Reported the same way an asynchronous write reports it.
        used_ = 0;
        inline_run_ = 0;
        net::post(get_executor(), [h = std::decay_t<Handler>(std::forward<Handler>(handler)), ec]() mutable {
          std::move(h)(ec, 0);
        });
        return;
      } else if (sent == net::buffer_size(all)) {
        used_ = 0;
        completeInline(std::forward<Handler>(handler), ec, n);
        return;
      }
    }
    inline_run_ = 0;
    beast::buffers_suffix<Buffers> rest(all);
    rest.consume(sent);
    net::async_write(next_, rest,
                     [this, n, h = std::decay_t<Handler>(std::forward<Handler>(handler))](
                         beast::error_code ec, std::size_t) mutable {
                       used_ = 0;
                       std::move(h)(ec, ec ? 0 : n);
                     });
  }

  Next next_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  Batching batching_ = Batching::kOff;
  int inline_run_ = 0;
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
// A one-shot completion that a thread waits for; reset before each use.
class Completion {
 public:
  void Reset() {
    std::lock_guard lock(mu_);
    done_ = false;
  }
  void Set() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

// Where to dial, from the URL.
struct Target {
  bool tls = false;
  std::string host;         // for the resolver and the certificate check
  bool host_is_name = false;  // SNI and DNS-name check (else an IP literal)
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query as written in the URL
};

base::Result<Target> ParseTarget(std::string_view url) {
  const base::Error malformed("malformed ws or wss URL");
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return malformed;
  const boost::urls::url_view& u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return malformed;
  }
  if (u.has_userinfo() || !u.has_authority() || u.encoded_host().empty()) return malformed;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_address();
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      break;
    case boost::urls::host_type::name:
      t.host = u.host();
      t.host_is_name = true;
      break;
    default:
      return malformed;
  }
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) {
    t.target += '?';
    t.target += u.encoded_query();
  }
  return t;
}

// ---------------------------------------------------------------------------
// One connection attempt and, when it succeeds, the connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;

  struct DialResult {
    base::Error err;
    int status = 0;  // the HTTP status when the upgrade was refused
  };
  struct ReadResult {
    base::Error err;
    int close_code = 0;  // set when err is a close error
    std::string_view message;
  };

  // Runs on the caller's thread; the work happens on the io thread.
  // Starts the dial; `Done()` fires when it has ended either way.
  virtual void StartDial(Target target) = 0;
  const sync::DoneSignal& DialDone() const { return dial_done_; }
  virtual void AbortDial() = 0;
  DialResult Dial() const { return dial_result_; }  // after DialDone

  // Blocking calls for the reader and the writer.
  virtual ReadResult Read() = 0;
  virtual base::Error WriteBatch(std::vector<std::string>& batch) = 0;
  virtual base::Error Ping() = 0;
  // Closes the network connection without a close frame. Any thread, any
  // number of times.
  virtual void Close() = 0;

 protected:
  sync::DoneSignal dial_done_;
  DialResult dial_result_;  // written on the io thread before dial_done_ fires
};

template <class Next>
class StreamSession final : public Session {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

  template <class... Args>
  StreamSession(net::io_context& ioc, const Config& config, Args&&... args)
      : ioc_(ioc),
        pong_wait_(config.PongWait),
        write_wait_(config.WriteWait),
        resolver_(ioc),
        ws_(std::forward<Args>(args)...),
        dial_timer_(ioc),
        read_timer_(ioc),
        write_timer_(ioc) {}

  void StartDial(Target target) override {
    net::post(ioc_, [self = self(), target = std::move(target)]() mutable {
      self->startDial(std::move(target));
    });
  }

  void AbortDial() override {
    net::post(ioc_, [self = self()] { self->abortDial("context canceled"); });
  }

  ReadResult Read() override {
    read_done_.Reset();
    net::post(ioc_, [self = self()] {
      if (self->rbuf_.capacity() > (1u << 20)) {
        self->rbuf_.consume(self->rbuf_.size());
        self->rbuf_.shrink_to_fit();
      } else {
        self->rbuf_.consume(self->rbuf_.size());
      }
      self->ws_.async_read(self->rbuf_, [self](beast::error_code ec, std::size_t) {
        self->onRead(ec);
        self->read_done_.Set();
      });
    });
    read_done_.Wait();
    ReadResult r = read_result_;
    if (r.err.ok()) {
      auto data = rbuf_.cdata();
      r.message = std::string_view(static_cast<const char*>(data.data()), data.size());
    }
    return r;
  }

  base::Error WriteBatch(std::vector<std::string>& batch) override {
    if (batch.empty()) return {};
    write_done_.Reset();
    net::post(ioc_, [self = self(), &batch] {
      self->batch_ = &batch;
      self->batch_index_ = 0;
      self->batch_ec_ = {};
      self->writing_ = true;
      self->pumpBatch();
    });
    write_done_.Wait();
    return write_result_;
  }

  base::Error Ping() override {
    write_done_.Reset();
    net::post(ioc_, [self = self()] {
      self->writing_ = true;
      self->beginWrite();
      self->ws_.async_ping({}, [self](beast::error_code ec) {
        self->writing_ = false;
        self->write_result_ = self->writeError(ec);
        self->write_done_.Set();
      });
    });
    write_done_.Wait();
    return write_result_;
  }

  void Close() override {
    net::post(ioc_, [self = self()] { self->closeSocket(); });
  }

 private:
  std::shared_ptr<StreamSession> self() {
    return std::static_pointer_cast<StreamSession>(shared_from_this());
  }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // ---- dial (io thread) ----

  void startDial(Target target) {
    target_ = std::move(target);
    dialing_ = true;
    dial_timer_.expires_after(std::chrono::nanoseconds(g_handshake_timeout_ns.load()));
    dial_timer_.async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->abortDial("i/o timeout");
    });
    resolver_.async_resolve(
        target_.host, target_.port,
        [self = self()](beast::error_code ec, tcp::resolver::results_type results) {
          if (self->dialAborted()) return;
          if (ec) return self->finishDial(base::Error("lookup " + self->target_.host + ": " + ErrorText(ec)));
          self->endpoints_.assign(results.begin(), results.end());
          self->endpoint_index_ = 0;
          self->connectNext();
        });
  }

  bool dialAborted() {
    if (!abort_reason_.empty() && dialing_) {
      finishDial(base::Error(abort_reason_));
      return true;
    }
    return !dialing_;
  }

  void abortDial(const char* reason) {
    if (!dialing_ || !abort_reason_.empty()) return;
    abort_reason_ = reason;
    resolver_.cancel();
    beast::error_code ignored;
    socket().close(ignored);
  }

  // Tries the resolved endpoints in order. The socket is opened here rather
  // than by asio so that it is close-on-exec from the start.
  void connectNext() {
    if (endpoint_index_ >= endpoints_.size()) {
      return finishDial(last_dial_error_.ok() ? base::Error("dial tcp: no address") : last_dial_error_);
    }
    const tcp::endpoint ep = endpoints_[endpoint_index_++].endpoint();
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
    socket().async_connect(ep, [self = self(), ep](beast::error_code ec) {
      if (self->dialAborted()) return;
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
    // are written whole anyway.
    socket().set_option(tcp::no_delay(true), ec);
    if constexpr (kTls) {
      auto& tls = ws_.next_layer().next_layer();
      SSL* ssl = tls.native_handle();
      if (target_.host_is_name) {
        SSL_set_tlsext_host_name(ssl, target_.host.c_str());
        SSL_set1_host(ssl, target_.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.async_handshake(ssl::stream_base::client, [self = self()](beast::error_code ec) {
        if (self->dialAborted()) return;
        if (ec) {
          SSL* ssl = self->ws_.next_layer().next_layer().native_handle();
          const long verify = SSL_get_verify_result(ssl);
          if (verify != X509_V_OK) {
            return self->finishDial(base::Error(std::string("tls: failed to verify certificate: ") +
                                                X509_verify_cert_error_string(verify)));
          }
          return self->finishDial(base::Error("tls: " + ErrorText(ec)));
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
    ws_.read_message_max(0);
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kFrameBytes);
    ws_.async_handshake(response_, target_.host_header, target_.target,
                        [self = self()](beast::error_code ec) {
                          if (self->dialAborted()) return;
                          if (ec) return self->onUpgradeFailed(ec);
                          self->onOpen();
                        });
  }

  void onUpgradeFailed(const beast::error_code& ec) {
    if (ec == websocket::condition::handshake_failed) {
      // The API answered, but not with a valid upgrade.
      return finishDial(base::Error("websocket: bad handshake"), response_.result_int());
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof) {
      return finishDial(base::Error("unexpected EOF"));
    }
    finishDial(base::Error("read response: " + ErrorText(ec)));
  }

  void onOpen() {
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) read_deadline_ = Clock::now() + pong_wait_;
    });
    read_deadline_ = Clock::now() + pong_wait_;
    armReadTimer();
    finishDial({});
  }

  void finishDial(base::Error err, int status = 0) {
    dialing_ = false;
    dial_timer_.cancel();
    dial_result_ = DialResult{std::move(err), status};
    if (!dial_result_.err.ok()) {
      beast::error_code ignored;
      socket().close(ignored);
    }
    dial_done_.Fire();
  }

  // ---- reading (io thread) ----

  void armReadTimer() {
    read_timer_.expires_at(read_deadline_);
    read_timer_.async_wait([self = self()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (Clock::now() >= self->read_deadline_) {
        self->read_timed_out_ = true;
        self->closeSocket();
      } else {
        self->armReadTimer();
      }
    });
  }

  void onRead(const beast::error_code& ec) {
    if (!ec) {
      read_result_ = ReadResult{};
      return;
    }
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      read_result_ = ReadResult{CloseError(code, std::string_view(reason.reason.data(), reason.reason.size())), code, {}};
    } else if (read_timed_out_) {
      read_result_ = ReadResult{base::Error("read: i/o timeout"), 0, {}};
    } else if (closed_) {
      read_result_ = ReadResult{base::Error("read: use of closed network connection"), 0, {}};
    } else if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      read_result_ = ReadResult{CloseError(1006, "unexpected EOF"), 1006, {}};
    } else if (ec.category() == WebSocketCategory()) {
      read_result_ = ReadResult{base::Error("websocket: " + ec.message()), 0, {}};
    } else {
      read_result_ = ReadResult{base::Error("read: " + ErrorText(ec)), 0, {}};
    }
  }

  // ---- writing (io thread) ----

  void beginWrite() {
    write_deadline_ = Clock::now() + write_wait_;
    if (write_timer_armed_) return;
    write_timer_armed_ = true;
    armWriteTimer();
  }

  void armWriteTimer() {
    write_timer_.expires_at(write_deadline_);
    write_timer_.async_wait([self = self()](beast::error_code ec) {
      self->write_timer_armed_ = false;
      if (ec || self->closed_ || !self->writing_) return;
      if (Clock::now() >= self->write_deadline_) {
        self->write_timed_out_ = true;
        self->closeSocket();
      } else {
        self->write_timer_armed_ = true;
        self->armWriteTimer();
      }
    });
  }

  // Writes the batch message by message through the WebSocket stream. A write
  // that completes inside the call (copied into WriteBuffer) is followed by
  // the next one in this loop, not by recursion.
  void pumpBatch() {
    auto& batch = *batch_;
    for (;;) {
      if (batch_ec_ || batch_index_ == batch.size()) return finishBatch();
      // The write deadline runs from the start of the batch and from each
      // write that had to wait for the socket; frames copied into the write
      // buffer take no time worth a clock read each.
      if (batch_index_ == 0 || !resumed_inline_) beginWrite();
      resumed_inline_ = true;
      ws_.next_layer().set_batching(batch_index_ + 1 < batch.size() ? Batching::kMore : Batching::kLast);
      ws_.next_layer().reset_inline_depth();
      completed_inline_ = false;
      in_pump_ = true;
      ws_.async_write(net::buffer(batch[batch_index_]),
                      [self = self()](beast::error_code ec, std::size_t) { self->onBatchWrite(ec); });
      in_pump_ = false;
      if (!completed_inline_) return;
    }
  }

  void onBatchWrite(const beast::error_code& ec) {
    if (ec) {
      batch_ec_ = ec;
    } else {
      ++batch_index_;
    }
    if (in_pump_) {
      completed_inline_ = true;
      return;
    }
    resumed_inline_ = false;
    pumpBatch();
  }

  void finishBatch() {
    writing_ = false;
    ws_.next_layer().set_batching(Batching::kOff);
    write_result_ = writeError(batch_ec_);
    batch_ = nullptr;
    write_done_.Set();
  }

  base::Error writeError(const beast::error_code& ec) const {
    if (!ec) return {};
    if (write_timed_out_) return base::Error("write: i/o timeout");
    if (closed_) return base::Error("write: use of closed network connection");
    if (ec.category() == WebSocketCategory()) {
      return base::Error("websocket: " + ec.message());
    }
    return base::Error("write: " + ErrorText(ec));
  }

  void closeSocket() {
    if (dialing_) {
      abortDial("use of closed network connection");
      return;
    }
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    read_timer_.cancel();
    write_timer_.cancel();
  }

  net::io_context& ioc_;
  const base::Duration pong_wait_;
  const base::Duration write_wait_;

  // Everything below is touched only on the io thread, except the results,
  // which the waiting thread reads after the completion was set.
  tcp::resolver resolver_;
  websocket::stream<WriteBuffer<Next>> ws_;
  websocket::response_type response_;
  net::steady_timer dial_timer_;
  net::steady_timer read_timer_;
  net::steady_timer write_timer_;

  Target target_;
  bool dialing_ = false;
  std::string abort_reason_;
  std::vector<tcp::resolver::results_type::value_type> endpoints_;
  std::size_t endpoint_index_ = 0;
  base::Error last_dial_error_;

  bool closed_ = false;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  bool write_timer_armed_ = false;
  bool writing_ = false;

  beast::flat_buffer rbuf_;
  Completion read_done_;
  ReadResult read_result_;

  std::vector<std::string>* batch_ = nullptr;
  std::size_t batch_index_ = 0;
  beast::error_code batch_ec_;
  bool in_pump_ = false;
  bool completed_inline_ = false;
  bool resumed_inline_ = false;
  Completion write_done_;
  base::Error write_result_;
};

std::shared_ptr<Session> NewSession(net::io_context& ioc, const Config& config, bool tls) {
  if (!tls) return std::make_shared<StreamSession<tcp::socket>>(ioc, config, ioc);
  // A fresh context per attempt: the system's default trust store (OpenSSL
  // honours SSL_CERT_FILE and SSL_CERT_DIR), peer verification on.
  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ignored;
  ctx.set_default_verify_paths(ignored);
  ctx.set_verify_mode(ssl::verify_peer);
  return std::make_shared<StreamSession<ssl::stream<tcp::socket>>>(ioc, config, ioc, ctx);
}

}  // namespace

// ---------------------------------------------------------------------------

Config DefaultConfig() {
  Config c;
  c.ReconnectInterval = 5s;
  c.MaxReconnectInterval = 60s;
  c.PingInterval = 30s;
  c.PongWait = 60s;
  c.WriteWait = 10s;
  return c;
}

base::Result<std::string> EncodeAgentEventPayload(MessageType type, std::string_view event,
                                                   const EventData& data) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("type", type).String("event", event);
  if (const auto* raw = std::get_if<RawJSON>(&data)) {
    if (base::Error err = w.Raw("data", raw->text); !err.ok()) return err;
  } else if (const auto* table = std::get_if<json::StringTable>(&data)) {
    w.Table("data", *table);
  }
  w.Close();
  return out;
}

std::string EncodeAgentErrorPayload(MessageType type, std::string_view message) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("type", type).String("message", message);
  w.Close();
  return out;
}

std::string redactURLToken(std::string_view url) {
  std::size_t p = url.find("?token=");
  if (p == std::string_view::npos) p = url.find("&token=");
  if (p == std::string_view::npos) return std::string(url);
  const std::size_t start = p + 7;
  std::size_t end = url.find('&', start);
  if (end == std::string_view::npos) end = url.size();
  std::string out(url.substr(0, start));
  out += "[REDACTED]";
  out += url.substr(end);
  return out;
}

// ---------------------------------------------------------------------------

struct Client::Impl {
  Impl(Config c, MessageHandler h)
      : config(std::move(c)), handler(std::move(h)), send(kSendQueueCapacity) {}

  base::Error Run(const sync::ContextPtr& ctx);
  base::Error connect(const sync::ContextPtr& ctx);
  base::Error runReader(const sync::ContextPtr& ctx, Session& session);
  void runWriter(const sync::ContextPtr& ctx, const sync::DoneSignal& reader_done);
  base::Duration calculateBackoff();
  // Queues a message the caller has already made; it is moved, not copied.
  base::Error SendOwned(std::string data);
  base::Error SendError(std::string_view message) {
    return SendOwned(EncodeAgentErrorPayload(kAgentError, message));
  }
  void Stop();

  const Config config;
  const MessageHandler handler;
  sync::BoundedQueue<std::string> send;
  sync::DoneSignal done;
  net::io_context ioc{1};

  std::shared_mutex mu;
  std::shared_ptr<Session> conn;   // guarded by mu
  // True from a successful dial until that connection's reader has ended.
  // Written under mu, together with conn; read without it.
  std::atomic<bool> connected{false};
  std::int64_t reconnectCount = 0;  // guarded by mu
};

base::Error Client::Impl::Run(const sync::ContextPtr& ctx) {
  auto check = [&]() -> std::optional<base::Error> {
    if (ctx->Cancelled()) return ctx->Err();
    if (done.Fired()) return base::Error();
    return std::nullopt;
  };
  if (auto r = check()) return *r;

  // The io thread lives as long as this loop.
  ioc.restart();
  auto work = net::make_work_guard(ioc);
  std::thread io([this] { ioc.run(); });
  struct IoStop {
    decltype(work)& w;
    net::io_context& ioc;
    std::thread& t;
    ~IoStop() {
      w.reset();
      // Handlers posted before this one, the last connection's close among
      // them, run first: the socket is closed before Run returns. Timers
      // still pending are not waited for.
      net::post(ioc, [&ioc = ioc] { ioc.stop(); });
      t.join();
    }
  } io_stop{work, ioc, io};

  for (;;) {
    if (auto r = check()) return *r;
    if (base::Error err = connect(ctx); !err.ok()) {
      log::Err("Connection failed", {{"error", err}});
    }
    if (auto r = check()) return *r;
    const base::Duration backoff = calculateBackoff();
    log::Info("Reconnecting after backoff", {{"backoff", backoff}});
    auto which = sync::WaitAny({ctx.get(), &done}, backoff);
    if (which == 0u) return ctx->Err();
    if (which == 1u) return {};
  }
}

base::Error Client::Impl::connect(const sync::ContextPtr& ctx) {
  const std::string redacted = redactURLToken(config.URL);
  log::Info("Connecting to API", {{"url", redacted}});

  auto target = ParseTarget(config.URL);
  if (!target.ok()) return base::Error::Wrap("dial failed", target.error());
  std::shared_ptr<Session> session = NewSession(ioc, config, target.value().tls);
  session->StartDial(std::move(target).value());
  if (sync::WaitAny({&session->DialDone(), ctx.get()}) == 1u) session->AbortDial();
  session->DialDone().Wait();
  const Session::DialResult dial = session->Dial();
  if (!dial.err.ok()) {
    if (dial.status != 0) {
      return base::Error("dial failed with status " + std::to_string(dial.status) + ": " +
                         dial.err.text());
    }
    return base::Error::Wrap("dial failed", dial.err);
  }

  {
    std::unique_lock lock(mu);
    conn = session;
    connected.store(true, std::memory_order_release);
    reconnectCount = 0;
  }
  log::Info("Connected to API");

  sync::DoneSignal reader_done;
  std::thread writer([&] { runWriter(ctx, reader_done); });
  base::Error err = runReader(ctx, *session);
  reader_done.Fire();
  {
    std::unique_lock lock(mu);
    connected.store(false, std::memory_order_release);
    if (conn) {
      conn->Close();
      conn.reset();
    }
  }
  // Stop may have cleared conn already; closing twice is harmless.
  session->Close();
  writer.join();
  return err;
}

base::Error Client::Impl::runReader(const sync::ContextPtr& ctx, Session& session) {
  Session::ReadResult r;
  for (;;) {
    if (ctx->Cancelled()) return ctx->Err();
    if (done.Fired()) return {};
    r = session.Read();
    if (!r.err.ok()) break;
    if (!handler) continue;
    if (base::Error err = handler(r.message); !err.ok()) {
      log::Err("Message handler error", {{"error", err}});
      if (base::Error serr = SendError(err.text()); !serr.ok()) {
        log::Err("Failed to send error message to API", {{"error", serr}});
      }
    }
  }
  if (r.close_code != 0 && r.close_code != 1001 && r.close_code != 1006) {
    log::Err("WebSocket read error", {{"error", r.err}});
  }
  return r.err;
}

void Client::Impl::runWriter(const sync::ContextPtr& ctx, const sync::DoneSignal& reader_done) {
  auto lookup = [&]() -> std::shared_ptr<Session> {
    std::shared_lock lock(mu);
    return conn;
  };
  std::vector<std::string> batch;
  batch.reserve(kSendQueueCapacity);
  auto next_ping = Clock::now() + config.PingInterval;
  for (;;) {
    const auto now = Clock::now();
    if (now < next_ping) {
      auto which = sync::WaitAny({ctx.get(), &done, &reader_done, &send}, next_ping - now);
      if (which == 0u || which == 1u || which == 2u) return;
    }
    if (Clock::now() >= next_ping) {
      next_ping += config.PingInterval;
      if (next_ping <= Clock::now()) next_ping = Clock::now() + config.PingInterval;
      std::shared_ptr<Session> s = lookup();
      if (!s) return;
      if (base::Error err = s->Ping(); !err.ok()) {
        log::Err("WebSocket ping error", {{"error", err}});
        return;
      }
      continue;
    }
    if (ctx->Cancelled() || done.Fired() || reader_done.Fired()) return;
    if (send.TakeUpTo(batch, kSendQueueCapacity) == 0) continue;
    std::shared_ptr<Session> s = lookup();
    if (!s) return;  // the taken messages are lost
    base::Error err = s->WriteBatch(batch);
    batch.clear();
    if (!err.ok()) {
      log::Err("WebSocket write error", {{"error", err}});
      return;
    }
  }
}

base::Duration Client::Impl::calculateBackoff() {
  std::int64_t n;
  {
    std::unique_lock lock(mu);
    n = reconnectCount++;
  }
  const base::Duration max = config.MaxReconnectInterval;
  base::Duration d = config.ReconnectInterval;
  if (d >= max) return max;
  if (d.count() <= 0) return d;
  // Doubling stops as soon as the next step would pass the cap, so the
  // product never overflows.
  for (std::int64_t i = 0; i < n; ++i) {
    if (d.count() > max.count() / 2) return max;
    d *= 2;
  }
  return std::min(d, max);
}

base::Error Client::Impl::SendOwned(std::string data) {
  if (!connected.load(std::memory_order_acquire)) return base::Error("not connected");
  if (!send.TryPut(std::move(data))) return base::Error("send buffer full");
  return {};
}

void Client::Impl::Stop() {
  std::unique_lock lock(mu);
  done.Fire();
  if (conn) {
    conn->Close();
    conn.reset();
  }
}

// ---------------------------------------------------------------------------

Client::Client(Config config, MessageHandler handler)
    : impl_(std::make_shared<Impl>(std::move(config), std::move(handler))) {}

Client::~Client() = default;

base::Error Client::Run(const sync::ContextPtr& ctx) { return impl_->Run(ctx); }

void Client::Stop() { impl_->Stop(); }

base::Error Client::Send(std::string data) { return impl_->SendOwned(std::move(data)); }

base::Error Client::SendEvent(std::string_view event, const EventData& data) {
  auto encoded = EncodeAgentEventPayload(kAgentEvent, event, data);
  if (!encoded.ok()) return base::Error::Wrap("failed to marshal event", encoded.error());
  return impl_->SendOwned(std::move(encoded).value());
}

base::Error Client::SendError(std::string_view message) { return impl_->SendError(message); }

bool Client::IsConnected() {
  return impl_->connected.load(std::memory_order_acquire);
}

namespace testing {

base::Duration CalculateBackoff(Client& client) { return client.impl_->calculateBackoff(); }

void SetHandshakeTimeout(base::Duration timeout) { g_handshake_timeout_ns.store(timeout.count()); }

}  // namespace testing

}  // namespace corvane::connection
