// The WebSocket session of one connection, over either link (TCP, or TLS
// from session_tls.cpp): the dial, the read path and the close; and the TCP
// link. The stream templates are built here once, for the Link interface.
//
// Reading starts once the client hands over its message function (Deliver):
// each message is read into a string of its own and handed to it on the io
// thread, whole; the next read starts when it returns, unless it asked to
// hold reading until ResumeReading. The write path (the send queue's
// batches to the socket and back, pings, the write deadline) is
// session_write.hpp. Deadlines are
// steady_timers on the io thread (dial, read, write; the read deadline also
// moves while the peer acknowledges our data); on expiry the socket is
// closed, which fails whatever is pending, and the connection's end names
// the cause. The callers' waits have bounds of their own as well (see
// session.hpp).
//
// Threads: the session's state lives on the io thread, but for the dial's
// result and the end (published by their done signals and the end's own
// mutex), which the client's run thread reads. Ownership: the transport
// holds the open session; pending handlers hold it too.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/thread.hpp"
#include "connection/session_impl.hpp"
#include "connection/session_proxy.hpp"
#include "connection/session_write.hpp"

namespace corvane::connection::detail {

namespace {

// What is kept of a refused upgrade's answer for its error: the reason
// phrase and a redirect's Location, cut to these lengths (the client hides
// the token in the Location before it cuts it shorter for the log).
constexpr std::size_t kMaxReasonBytes = 64;
constexpr std::size_t kMaxLocationBytes = 8192;

class TcpLink final : public Link {
 public:
  explicit TcpLink(net::io_context& ioc) : socket_(ioc) {}
  tcp::socket& Socket() override { return socket_; }
  // Never called: a TCP link has no handshake of its own.
  void Handshake(std::function<void(base::Error)> done) override {
    net::post(socket_.get_executor(), [done = std::move(done)] { done({}); });
  }
  void ReadSome(net::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, OnLinkExecutor(socket_.get_executor(), std::move(handler)));
  }
  void WriteSome(std::span<const net::const_buffer> buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, OnLinkExecutor(socket_.get_executor(), std::move(handler)));
  }

 private:
  tcp::socket socket_;
};

// permessage-deflate as the client offers it: a 32 KiB window each way with
// context takeover (the agent's updates repeat the answer so far, which the
// window finds in the previous message). The API may narrow the window bits
// or turn takeover off in its answer, or decline; without the extension the
// connection runs uncompressed. Each open connection that has it keeps a
// deflate and an inflate state (see README, Compression).
websocket::permessage_deflate DeflateOffer() {
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  pmd.server_max_window_bits = 15;
  pmd.client_max_window_bits = 15;
  pmd.compLevel = kDeflateLevel;
  pmd.memLevel = kDeflateMemLevel;
  return pmd;
}

class WebSocketSession final : public SessionBase {
 public:
  WebSocketSession(TransportImpl& transport, const SessionConfig& config, SendQueue& queue,
                   std::unique_ptr<Link> link)
      : transport_(transport),
        cfg_(config),
        ws_(std::move(link)),
        dial_timer_(transport.ioc()),
        read_timer_(transport.ioc()),
        close_timer_(transport.ioc()),
        go_away_timer_(transport.ioc()),
        writer_(transport.ioc(), ws_, queue, cfg_.WriteWait, cfg_.PingInterval) {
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

  void CloseGracefully(int code, base::Duration wait) override {
    net::post(transport_.ioc(), [self = self(), code, wait] { self->startClosing(code, wait); });
  }

  void GoAway() override {
    net::post(transport_.ioc(), [self = self()] { self->goAway(); });
  }

  void Deliver(std::function<bool(std::string&)> on_message) override {
    net::post(transport_.ioc(), [self = self(), fn = std::move(on_message)]() mutable {
      self->deliver_ = std::move(fn);
      self->startRead();
    });
  }

  void ResumeReading() override {
    net::post(transport_.ioc(), [self = self()] {
      self->held_ = false;
      self->startRead();
    });
  }

  Inbound Next() override {
    std::unique_lock lock(in_mu_);
    for (;;) {
      if (ended_) return end_;
      const auto deadline = Clock::time_point(Clock::duration(read_deadline_ns_.load())) + Grace();
      if (Clock::now() >= deadline) {
        // The io thread has not ended the connection at its read deadline:
        // end it from here.
        endLocked(Inbound{base::Error("read: i/o timeout"), 0});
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
    if (!closed_) writer_.Pump();
  }

 private:
  std::shared_ptr<WebSocketSession> self() {
    return std::static_pointer_cast<WebSocketSession>(shared_from_this());
  }
  Link& link() { return ws_.next_layer().link(); }
  tcp::socket& socket() { return link().Socket(); }

  // ---- dial ----

  void startDial(Target target) {
    if (closed_) return;  // failed before it started
    target_ = std::move(target);
    dialing_ = true;
    dial_timer_.expires_after(cfg_.HandshakeTimeout);
    dial_timer_.async_wait([self = self()](error_code ec) {
      if (!ec) self->failDial(base::Error("i/o timeout"));
    });
    if (base::Error err = link().Prepare(target_); !err.ok()) return failDial(std::move(err));
    // Through a proxy the proxy's host is the one resolved and dialled.
    const std::string& host = cfg_.Via ? cfg_.Via->host : target_.host;
    const std::string& port = cfg_.Via ? cfg_.Via->port : target_.port;
    const bool host_is_name = cfg_.Via ? cfg_.Via->host_is_name : target_.host_is_name;
    if (!host_is_name) {
      error_code ec;
      const auto address = net::ip::make_address(host, ec);
      if (ec) return failDial(viaProxy("lookup " + host + ": " + ErrorText(ec)));
      endpoints_.assign(1, tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port))));
      return connectNext();
    }
    switch (TakeFault(Step::kResolve)) {
      case Fault::kError: return failDial(base::Error("lookup " + host + ": injected fault"));
      case Fault::kLost: return;
      case Fault::kNone: break;
    }
    // A lookup blocks in the C library: it runs on a thread of its own that
    // ends with it, and its result comes back to the io thread.
    base::Result<std::thread> lookup = base::StartThread(
        [gate = transport_.lookups(), weak = weak_from_this(), host, port] {
          net::io_context local;
          tcp::resolver resolver(local);
          error_code ec;
          const tcp::resolver::results_type results = resolver.resolve(host, port, ec);
          std::lock_guard lock(gate->mu);
          if (gate->ioc == nullptr) return;
          net::post(*gate->ioc, [weak, host, ec, results] {
            auto self = std::static_pointer_cast<WebSocketSession>(weak.lock());
            if (!self || !self->dialing_) return;
            if (ec) return self->failDial(self->viaProxy("lookup " + host + ": " + ErrorText(ec)));
            self->endpoints_.clear();
            for (const auto& r : results) self->endpoints_.push_back(r.endpoint());
            self->connectNext();
          });
        });
    if (!lookup.ok()) return failDial(base::Error("lookup " + host + ": " + lookup.error().text()));
    lookup.value().detach();
  }

  // A failure to reach the proxy names it.
  base::Error viaProxy(std::string text) const {
    if (cfg_.Via) text += " (proxy " + cfg_.Via->display + ")";
    return base::Error(std::move(text));
  }

  // Tries the resolved endpoints in order. The socket is opened here rather
  // than by Asio so that it is close-on-exec from the start.
  void connectNext() {
    if (endpoint_index_ >= endpoints_.size()) {
      return failDial(last_dial_error_.ok() ? viaProxy("dial tcp: no address") : viaProxy(last_dial_error_.text()));
    }
    const tcp::endpoint ep = endpoints_[endpoint_index_++];
    error_code ec;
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
    socket().async_connect(ep, [self = self(), ep](error_code ec) {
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
    error_code ec;
    // Small interactive messages must not wait for Nagle's algorithm; batches
    // are gathered by WriteBuffer anyway.
    socket().set_option(tcp::no_delay(true), ec);
    if (!cfg_.Via) return onTunnelOpen();
    OpenTunnel(socket(), *cfg_.Via, target_, [self = self()](base::Error err) {
      if (!self->dialing_) return;
      if (!err.ok()) return self->failDial(std::move(err));
      self->onTunnelOpen();
    });
  }

  // The socket reaches the API: directly, or through the proxy's tunnel.
  void onTunnelOpen() {
    if (!link().Secure()) return upgrade();
    switch (TakeFault(Step::kTLSHandshake)) {
      case Fault::kError: return failDial(base::Error("tls: injected fault"));
      case Fault::kLost: return;
      case Fault::kNone: break;
    }
    link().Handshake([self = self()](base::Error err) {
      if (!self->dialing_) return;
      if (!err.ok()) return self->failDial(std::move(err));
      self->upgrade();
    });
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
    // The limit holds for a compressed message once inflated: inflating
    // stops, and the connection fails with 1009, as soon as it passes.
    ws_.read_message_max(cfg_.MaxMessageBytes);
    if (cfg_.Compression) ws_.set_option(DeflateOffer());
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kFrameBytes);
    switch (TakeFault(Step::kUpgrade)) {
      case Fault::kError: return failDial(base::Error("read response: injected fault"));
      case Fault::kLost: return;
      case Fault::kNone: break;
    }
    ws_.async_handshake(response_, target_.host_header, target_.target, [self = self()](error_code ec) {
      if (!self->dialing_) return;
      if (ec) return self->onUpgradeFailed(ec);
      self->onOpen();
    });
  }

  void onUpgradeFailed(const error_code& ec) {
    if (ec == websocket::condition::handshake_failed) {
      // The API answered, but not with a valid upgrade. A redirect is not
      // followed (the URL carries the token, which must not go to another
      // host); the client names its target.
      const int status = static_cast<int>(response_.result_int());
      std::string reason;
      for (const char c : response_.reason()) {
        if (reason.size() >= kMaxReasonBytes) break;
        if (c >= 0x20 && c < 0x7f) reason.push_back(c);
      }
      if (reason.empty()) reason = std::string(http::obsolete_reason(response_.result()));
      std::string location;
      if (status / 100 == 3) {
        if (auto it = response_.find(http::field::location); it != response_.end()) {
          location = std::string(it->value().substr(0, kMaxLocationBytes));
        }
      }
      return failDial(base::Error("websocket: bad handshake"), status, std::move(reason), std::move(location));
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof) {
      return failDial(base::Error("unexpected EOF"));
    }
    failDial(base::Error("read response: " + ErrorText(ec)));
  }

  void failDial(base::Error err, int status = 0, std::string reason = {}, std::string location = {}) {
    if (!dialing_) return;
    dialing_ = false;
    dial_timer_.cancel();
    error_code ignored;
    socket().close(ignored);
    closed_ = true;
    dial_result_ = DialResult{std::move(err), status, std::move(reason), std::move(location)};
    dial_done_.Fire();
    finished_.Fire();
  }

  void onOpen() {
    dialing_ = false;
    dial_timer_.cancel();
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) moveReadDeadline();
    });
    moveReadDeadline();
    armReadTimer();
    transport_.SetActive(self());
    dial_result_ = DialResult{};
    dial_done_.Fire();
    // A failed write ends the connection with the write's own error.
    writer_.Open(weak_from_this(), [this](const char* what, base::Error err) {
      if (closed_) return;
      log::Err(what, {{"error", err}});
      closeSocket(std::move(err));
    });
  }

  // ---- reading ----

  void moveReadDeadline() { setReadDeadline(Clock::now() + cfg_.PongWait); }
  void setReadDeadline(Clock::time_point at) {
    read_deadline_ = at;
    read_deadline_ns_.store(read_deadline_.time_since_epoch().count(), std::memory_order_relaxed);
  }

  void armReadTimer() {
    read_timer_.expires_at(read_deadline_);
    read_timer_.async_wait([self = self()](error_code ec) {
      if (ec || self->closed_) return;
      const auto now = Clock::now();
      // A peer that keeps acknowledging our data is alive: its pongs may
      // wait behind megabytes of it on a slow link.
      if (now >= self->read_deadline_) {
        const auto moved = self->writer_.AckedAt(now) + self->cfg_.PongWait;
        if (moved > now) self->setReadDeadline(moved);
      }
      if (now >= self->read_deadline_) {
        self->read_timed_out_ = true;
        self->end(Inbound{base::Error("read: i/o timeout"), 0});
        self->closeSocket();
      } else {
        self->armReadTimer();
      }
    });
  }

  void startRead() {
    if (closed_ || reading_ || held_ || !deliver_) return;
    switch (TakeFault(Step::kRead)) {
      case Fault::kError:
        end(Inbound{base::Error("read: injected fault"), 0});
        return closeSocket();
      case Fault::kLost: reading_ = true; return;
      case Fault::kNone: break;
    }
    reading_ = true;
    rbuf_.clear();
    rdyn_.emplace(rbuf_);
    ws_.async_read(*rdyn_, [self = self()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(const error_code& ec) {
    reading_ = false;
    if (ec) {
      end(readResult(ec));
      return closeSocket();
    }
    std::string message = std::move(rbuf_);
    rbuf_ = std::string();
    if (!deliver_(message)) held_ = true;
    startRead();
  }

  Inbound readResult(const error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      return Inbound{CloseError(code, std::string_view(reason.reason.data(), reason.reason.size())), code};
    }
    if (ec == websocket::error::message_too_big) {
      return Inbound{CloseError(1009, ""), 1009};
    }
    if (read_timed_out_) return Inbound{base::Error("read: i/o timeout"), 0};
    if (closed_) return Inbound{base::Error("read: use of closed network connection"), 0};
    if (ec == net::error::eof || link().Truncated(ec)) {
      return Inbound{CloseError(1006, "unexpected EOF"), 1006};
    }
    if (ec.category() == WebSocketCategory()) return Inbound{base::Error("websocket: " + ec.message()), 0};
    return Inbound{base::Error("read: " + ErrorText(ec)), 0};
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

  // ---- closing ----

  // The closing handshake (RFC 6455 7.1.2): what the queue holds goes out
  // first, then our close frame; the read in progress (or the stream's own
  // read, while ours is held) takes the peer's close,
  // and the connection ends. The timer bounds the whole of it.
  void startClosing(int code, base::Duration wait) {
    if (dialing_ || closed_) return closeSocket();
    if (closing_ || going_away_) return;
    closing_ = true;
    close_timer_.expires_after(wait);
    close_timer_.async_wait([self = self(), wait](error_code ec) {
      if (ec || self->closed_) return;
      log::Warn("API did not answer the close in time", {{"wait", wait}});
      self->closeSocket();
    });
    writer_.Drain([this, code] { sendClose(code); });
  }

  void sendClose(int code) {
    if (closed_) return;
    ws_.next_layer().set_hold(false);
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                    [self = self()](error_code) {
                      // The peer's close has come, or the connection has
                      // failed: either way it is over.
                      self->closeSocket();
                    });
  }

  // The closing handshake of RFC 6455 section 7, begun by us: the writer
  // stops at a message boundary or between two slices, then the close frame
  // goes out. The stream then reads on until the peer's close, which ends
  // the read in progress (data frames on the way are dropped); the bound
  // closes the socket when that close does not come.
  void goAway() {
    if (dialing_ || closed_) return closeSocket();
    if (going_away_ || closing_) return;
    going_away_ = true;
    go_away_timer_.expires_after(kGoAwayWait);
    go_away_timer_.async_wait([self = self()](error_code ec) {
      if (!ec) self->closeSocket();
    });
    writer_.GoAway([this] {
      if (closed_) return;
      ws_.async_close(websocket::close_reason(websocket::close_code::going_away),
                      [self = self()](error_code ec) {
                        // Success, or the read's end (the stream then reports
                        // the close as aborted): the read ends the connection.
                        if (ec && ec != net::error::operation_aborted) self->closeSocket();
                      });
    });
  }

  // Ends the connection: the reader gets `why` (by default what a read of a
  // closed socket gets), and the writer hands its batch back.
  void closeSocket(base::Error why = {}) {
    if (dialing_) return failDial(base::Error("use of closed network connection"));
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    read_timer_.cancel();
    close_timer_.cancel();
    go_away_timer_.cancel();
    if (why.ok()) why = base::Error(read_timed_out_ ? "read: i/o timeout" : "read: use of closed network connection");
    end(Inbound{std::move(why), 0});
    transport_.ClearActive(this);
    writer_.Close([this] { finished_.Fire(); });
  }

  TransportImpl& transport_;
  const SessionConfig cfg_;

  // Touched only on the io thread, but for the results, which other threads
  // read after the signal that publishes them, and the inbox.
  MessageWriter::Stream ws_;
  websocket::response_type response_;
  net::steady_timer dial_timer_;
  net::steady_timer read_timer_;
  net::steady_timer close_timer_;
  net::steady_timer go_away_timer_;  // the bound on the peer's close reply
  bool going_away_ = false;

  Target target_;
  bool dialing_ = false;
  bool closed_ = false;
  bool closing_ = false;  // the closing handshake has begun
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

  std::function<bool(std::string&)> deliver_;  // from Deliver; none: nothing is read
  bool held_ = false;  // the message function asked to hold reading

  std::mutex in_mu_;
  std::condition_variable in_cv_;
  bool ended_ = false;             // guarded by in_mu_
  Inbound end_;                    // guarded by in_mu_


  MessageWriter writer_;  // last: its handlers reach the members above
};

}  // namespace

std::unique_ptr<Link> NewTcpLink(net::io_context& ioc) { return std::make_unique<TcpLink>(ioc); }

std::shared_ptr<SessionBase> NewSession(TransportImpl& transport, const SessionConfig& config, SendQueue& queue,
                                        std::unique_ptr<Link> link) {
  return std::make_shared<WebSocketSession>(transport, config, queue, std::move(link));
}

}  // namespace corvane::connection::detail
