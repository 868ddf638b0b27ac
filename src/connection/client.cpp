// The reconnect loop, the reader and the send path of the API client. It
// depends only on the abstract transport and session (session.hpp); the
// network library stays in session.cpp.
#include "connection/client.hpp"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "base/thread_annotations.hpp"
#include "connection/backoff.hpp"
#include "connection/send_queue.hpp"
#include "connection/session.hpp"
#include "loop/loop.hpp"
#include "health/health.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "notify/notify.hpp"
#include "unicode/utf8.hpp"

namespace corvane::connection {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kDefaultBufferBytes = 64u << 20;

// The close code of a client that goes away (RFC 6455 7.4.1).
constexpr int kGoingAway = 1001;

std::atomic<std::int64_t> g_handshake_timeout_ns{std::chrono::nanoseconds(10s).count()};

// How long the run thread waits for the io thread beyond a deadline that the
// io thread itself enforces.
constexpr base::Duration kGrace = 2s;

// The send queue's settings: lines held for `hold`, none when it is not
// above 0.
SendQueueOptions HoldOptions(base::Duration hold) {
  SendQueueOptions o;
  o.hold = std::max(hold, base::Duration::zero());
  return o;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.ReconnectInterval = 5s;
  c.MaxReconnectInterval = 60s;
  c.PingInterval = 30s;
  c.PongWait = 60s;
  c.WriteWait = 10s;
  c.SendBufferBytes = kDefaultBufferBytes;
  c.MaxMessageBytes = kDefaultBufferBytes;
  return c;
}

struct Client::Impl {
  Impl(loop::Loop* loop, Config c, MessageHandler h)
      : config(std::move(c)),
        handler(std::move(h)),
        queue(config.SendBufferBytes ? config.SendBufferBytes : kDefaultBufferBytes,
              HoldOptions(config.HoldWhileDisconnected)),
        transport(NewTransport(loop)) {
    queue.SetWake([t = transport.get()] { t->Wake(); });
    // The watchdog asks the io thread to answer while it runs; between runs
    // there is nothing to prove.
    io_probe = health::RegisterProbe("io thread", [this](base::Duration bound) -> base::Error {
      if (!io_running.load()) return {};
      return transport->Probe(bound);
    });
    queue_bytes = metrics::RegisterSendQueueBytes([this] { return queue.used_bytes(); });
  }

  base::Error Run(const sync::ContextPtr& ctx);
  base::Error connect(const sync::ContextPtr& ctx);
  base::Error runReader(const sync::ContextPtr& ctx, Session& session);
  // Logs a handler's error and tells the API of it (io thread).
  void ReportHandlerError(const base::Error& err);
  // The loop the transport runs on, which owns the send queue.
  loop::Loop& lp() { return transport->GetLoop(); }
  // On the loop.
  base::Error send(std::string data);
  base::Error sendEvent(std::string_view event, const EventData& data);
  base::Duration calculateBackoff();
  base::Duration exactBackoff();
  // Queues {"type":"agent_error",…}, not an agent line.
  base::Error sendError(std::string_view message);
  void BeginClose();
  void Close(base::Duration wait);
  // BeginClose and the close frame; `run_tells`: Run logs the end.
  std::shared_ptr<Session> goAway(base::Duration wait, bool run_tells);
  void Stop();
  void Reconfigure(Config c);
  // Takes up settings that Reconfigure handed over (run thread).
  void adoptPending();
  // A re-dial for new settings is due: the connection just ended was ended
  // for it, or the settings came while it was being dialled.
  bool redialDue();
  // Connected, or re-dialling for new settings: lines go out on this
  // connection or the next one at once.
  bool up() const {
    return connected.load(std::memory_order_acquire) || redialing.load(std::memory_order_acquire);
  }
  // Whether an agent line may be queued now: while up, or at any time when
  // lines are held for the next connection.
  bool accepting() const { return queue.holds() || up(); }

  // The settings in use: read and replaced on the run thread only.
  Config config;
  const MessageHandler handler;
  std::function<void()> on_connected;  // set before Run, called on the run thread
  SendQueue queue;
  const std::unique_ptr<Transport> transport;
  sync::DoneSignal done;
  sync::DoneSignal closing;  // BeginClose: no more dials, no more messages handled
  std::atomic<bool> io_running{false};
  bool read_held = false;  // io thread: PauseReading until ResumeReading
  std::atomic<bool> close_told{false};  // CloseNoWait closes: Run tells of the end

  base::Mutex mu;
  health::LockWatch mu_watch{"client"};  // how long mu has been held, for the watchdog
  std::shared_ptr<Session> conn GUARDED_BY(mu);  // the session dialling or connected
  // True from a successful dial until that connection's reader has ended.
  // Written under mu, together with conn; read without it.
  std::atomic<bool> connected{false};
  std::int64_t reconnectCount GUARDED_BY(mu) = 0;
  // Settings from Reconfigure not yet taken up by the run thread.
  std::optional<Config> pending GUARDED_BY(mu);
  // From a Reconfigure of a live connection until the next dial has ended.
  // Written under mu; read without it.
  std::atomic<bool> redialing{false};
  // Ends a back-off wait when new settings come.
  sync::BoundedQueue<bool> reconfigured{1};
  std::mt19937_64 jitterRng GUARDED_BY(mu){JitterSeed()};
  // Last, so that they are unregistered before the rest goes.
  health::ProbeRegistration io_probe;
  metrics::SourceRegistration queue_bytes;
};

base::Error Client::Impl::Run(const sync::ContextPtr& ctx) {
  auto check = [&]() -> std::optional<base::Error> {
    if (ctx->Cancelled()) return ctx->Err();
    if (done.Fired() || closing.Fired()) return base::Error();
    return std::nullopt;
  };
  if (auto r = check()) return *r;

  // The io thread lives as long as this loop once it has started.
  struct IoStop {
    Impl& impl;
    ~IoStop() {
      if (impl.io_running.exchange(false)) impl.transport->Stop();
    }
  } io_stop{*this};

  for (;;) {
    if (auto r = check()) return *r;
    adoptPending();
    base::Error err;
    if (!io_running.load()) {
      err = transport->Start();
      if (err.ok()) io_running.store(true);
    }
    if (err.ok()) err = connect(ctx);
    // A connection ended by a stop or a cancellation is no failure, nor is
    // one ended for new settings (our own close).
    if (auto r = check()) return *r;
    const bool redial = redialDue();
    if (!err.ok() && !redial) log::Err("Connection failed", {{"error", err}});
    if (redial) {
      log::Info("Reconnecting with the new settings");
      continue;
    }
    const base::Duration backoff = calculateBackoff();
    log::Info("Reconnecting after backoff", {{"backoff", backoff}});
    // Dial and read errors name the host and port, never the URL's query.
    notify::Status("reconnecting in " + base::FormatDuration(backoff) + (err.ok() ? "" : ": " + err.text()))
        .IgnoreError();
    auto which = sync::WaitAny({ctx.get(), &done, &reconfigured, &closing}, backoff);
    if (which == 0u) return ctx->Err();
    if (which == 1u || which == 3u) return {};
    if (which == 2u) log::Info("Reconnecting with the new settings");
  }
}

void Client::Impl::adoptPending() {
  std::optional<Config> next;
  {
    base::MutexLock lock(mu);
    health::LockWatch::Held held(mu_watch);
    next.swap(pending);
  }
  (void)reconfigured.TryTake();  // the wake-up is for these settings, taken up now
  if (!next) return;
  next->SendBufferBytes = config.SendBufferBytes;  // the queue was sized once
  config = std::move(*next);
}

bool Client::Impl::redialDue() {
  base::MutexLock lock(mu);
  health::LockWatch::Held held(mu_watch);
  return pending.has_value();
}

void Client::Impl::Reconfigure(Config c) {
  {
    base::MutexLock lock(mu);
    health::LockWatch::Held held(mu_watch);
    pending = std::move(c);
    // New settings start a new count of delays.
    reconnectCount = 0;
    if (connected.load(std::memory_order_acquire)) redialing.store(true, std::memory_order_release);
    if (conn) conn->GoAway();
  }
  (void)reconfigured.TryPut(true);  // full: a wake-up is pending already
}

base::Error Client::Impl::connect(const sync::ContextPtr& ctx) {
  auto target = ParseTarget(config.URL);
  base::Result<ProxyChoice> via = ProxyChoice{};
  if (target.ok()) {
    via = ChooseProxy(config.ProxyURL, target.value().tls, target.value().host, target.value().port,
                      ProcessEnvironment());
  }
  // The proxy is named without its password.
  if (via.ok() && via.value().proxy) {
    log::Info("Connecting to API", {{"proxy", via.value().proxy->display}, {"url", redactURLToken(config.URL)}});
  } else {
    log::Info("Connecting to API", {{"url", redactURLToken(config.URL)}});
  }
  if (!target.ok()) {
    metrics::Dialled(false);
    return base::Error::Wrap("dial failed", target.error());
  }
  if (!via.ok()) {
    metrics::Dialled(false);
    return base::Error::Wrap("dial failed", via.error());
  }
  SessionConfig sc;
  sc.HandshakeTimeout = base::Duration(g_handshake_timeout_ns.load());
  sc.PingInterval = config.PingInterval;
  sc.PongWait = config.PongWait;
  sc.WriteWait = config.WriteWait;
  sc.MaxMessageBytes = config.MaxMessageBytes ? config.MaxMessageBytes : kDefaultBufferBytes;
  sc.Via = std::move(via).value().proxy;
  sc.Compression = config.Compression;
  std::shared_ptr<Session> session = transport->Dial(target.value(), sc, queue);
  {
    base::MutexLock lock(mu);
    health::LockWatch::Held held(mu_watch);
    conn = session;
    // A Stop or a close that came before this session was known ends it
    // here, and so do settings that came after this dial took up the ones
    // before.
    if (done.Fired()) {
      session->Close();
    } else if (closing.Fired()) {
      session->AbortDial("context canceled");
    } else if (pending) {
      session->GoAway();
    }
  }
  auto forget = [&] {
    base::MutexLock lock(mu);
    health::LockWatch::Held held(mu_watch);
    if (conn == session) conn.reset();
  };

  // The dial ends by its own deadline on the io thread; this wait has a
  // bound of its own in case the io thread never reports.
  auto which = sync::WaitAny({&session->DialDone(), ctx.get()}, sc.HandshakeTimeout + kGrace);
  if (which == 1u) session->AbortDial("context canceled");
  if (!which) session->AbortDial("i/o timeout");
  if (!session->DialDone().WaitFor(kGrace)) {
    session->Close();
    forget();
    metrics::Dialled(false);
    return base::Error("dial failed: i/o timeout");
  }
  const Session::DialResult dial = session->Dial();
  metrics::Dialled(dial.err.ok());
  if (!dial.err.ok()) {
    forget();
    // Lines are queued for a new connection only while one is being made.
    redialing.store(false, std::memory_order_release);
    if (dial.status != 0) {
      std::string text = "dial failed with status " + std::to_string(dial.status);
      if (!dial.reason.empty()) text += " " + dial.reason;
      text += ": ";
      if (dial.location.empty()) {
        text += dial.err.text();
      } else {
        text += "redirected to " + RedirectForLog(dial.location, config.Token) + " (redirects are not followed)";
      }
      return base::Error(std::move(text));
    }
    return base::Error::Wrap("dial failed", dial.err);
  }

  // On the loop, in one step: nothing there sees the connection up and the
  // queue closed, and the hook's message goes before any line.
  lp().Call([&] {
    {
      base::MutexLock lock(mu);
      health::LockWatch::Held held(mu_watch);
      connected.store(true, std::memory_order_release);
      metrics::SetConnected(true);
      redialing.store(false, std::memory_order_release);
      reconnectCount = 0;
    }
    queue.SetOpen(true);
    log::Info("Connected to API");
    if (on_connected) on_connected();
  });
  notify::Status("connected to " + target.value().host_header).IgnoreError();

  base::Error err = runReader(ctx, *session);
  lp().Call([&] {
    base::MutexLock lock(mu);
    health::LockWatch::Held held(mu_watch);
    connected.store(false, std::memory_order_release);
    metrics::SetConnected(false);
    if (conn == session) conn.reset();
    queue.SetOpen(false);
  });
  session->Close();
  // What the connection was writing is back in the queue before the next
  // dial; an io thread that does not report is not waited for beyond this.
  const bool finished = session->Finished().WaitFor(kGrace);
  if (close_told.exchange(false)) {
    if (finished) {
      log::Info("Closed the connection to API");
    } else {
      log::Warn("Connection to API did not end in time, dropping it");
    }
  }
  return err;
}

base::Error Client::Impl::runReader(const sync::ContextPtr& ctx, Session& session) {
  // Each message is handled on the io thread as it is read, in the turn of
  // the loop that read it; this thread waits for the connection's end.
  session.Deliver([this, ctx, &session](std::string& message) {
    if (ctx->Cancelled() || done.Fired()) {
      session.Close();
      return false;
    }
    metrics::MessageReceived(message.size());
    if (!handler) return true;
    if (closing.Fired()) {
      // The agent is being stopped: nothing could carry the message out.
      log::Warn("API message not handled: shutting down");
      return true;
    }
    ReportHandlerError(handler(std::move(message)));
    return !read_held;
  });
  const Session::Inbound in = session.Next();
  if (ctx->Cancelled()) return ctx->Err();
  if (done.Fired()) return {};
  if (closing.Fired()) return in.err;  // the close that Close asked for
  if (in.close_code != 0 && in.close_code != 1001 && in.close_code != 1006) {
    log::Err("WebSocket read error", {{"error", in.err}});
  }
  return in.err;
}

void Client::Impl::ReportHandlerError(const base::Error& err) {
  if (err.ok()) return;
  log::Err("Message handler error", {{"error", err}});
  if (base::Error serr = sendError(err.text()); !serr.ok()) {
    log::Err("Failed to send error message to API", {{"error", serr}});
  }
}

base::Error Client::Impl::sendError(std::string_view message) {
  if (!up()) return base::Error("not connected");  // the daemon's own messages are never held
  std::string encoded = EncodeAgentErrorPayload(kAgentError, message);
  if (!queue.Put(encoded)) return base::Error("send buffer full");
  return {};
}

// The delay before the next dial: the doubled delay, jittered when asked.
base::Duration Client::Impl::calculateBackoff() {
  const base::Duration d = exactBackoff();
  if (!(config.ReconnectJitter > 0)) return d;
  base::MutexLock lock(mu);
  health::LockWatch::Held held(mu_watch);
  return Jitter(d, config.ReconnectJitter, jitterRng);
}

base::Duration Client::Impl::exactBackoff() {
  std::int64_t n;
  {
    base::MutexLock lock(mu);
    health::LockWatch::Held held(mu_watch);
    n = reconnectCount++;
  }
  return DoubledDelay(config.ReconnectInterval, config.MaxReconnectInterval, n);
}

void Client::Impl::BeginClose() {
  base::MutexLock lock(mu);
  health::LockWatch::Held held(mu_watch);
  closing.Fire();
  // A dial in progress ends at once; an open connection ignores this.
  if (conn && !connected.load(std::memory_order_acquire)) conn->AbortDial("context canceled");
}

std::shared_ptr<Session> Client::Impl::goAway(base::Duration wait, bool run_tells) {
  BeginClose();
  std::shared_ptr<Session> session;
  {
    base::MutexLock lock(mu);
    health::LockWatch::Held held(mu_watch);
    if (connected.load(std::memory_order_acquire)) session = conn;
  }
  if (!session) return nullptr;
  close_told.store(run_tells, std::memory_order_release);
  session->CloseGracefully(kGoingAway, wait);
  return session;
}

void Client::Impl::Close(base::Duration wait) {
  if (const std::shared_ptr<Session> session = goAway(wait, false)) {
    if (session->Finished().WaitFor(wait + kGrace)) {
      log::Info("Closed the connection to API");
    } else {
      log::Warn("Connection to API did not end in time, dropping it");
    }
  }
  Stop();
}

void Client::Impl::Stop() {
  base::MutexLock lock(mu);
  health::LockWatch::Held held(mu_watch);
  done.Fire();
  if (conn) {
    conn->Close();
    conn.reset();
  }
}

// ---------------------------------------------------------------------------

Client::Client(Config config, MessageHandler handler) : Client(nullptr, std::move(config), std::move(handler)) {}

Client::Client(loop::Loop* loop, Config config, MessageHandler handler)
    : impl_(std::make_unique<Impl>(loop, std::move(config), std::move(handler))) {}

Client::~Client() = default;

base::Error Client::Run(const sync::ContextPtr& ctx) { return impl_->Run(ctx); }

void Client::Stop() { impl_->Stop(); }

void Client::BeginClose() { impl_->BeginClose(); }

void Client::Close(base::Duration wait) { impl_->Close(wait); }

namespace {

// The reason a message of `cost` bytes cannot go out at all: more than the
// whole budget, however empty the queue.
base::Error TooLong() { return base::Error(std::string(kDropLineTooLong)); }

base::Error Refused(std::string_view why) { return base::Error(std::string(why)); }

}  // namespace

base::Error Client::Impl::send(std::string data) {
  if (!accepting()) return base::Error("not connected");
  SendQueue& q = queue;
  std::string_view refused = kDropQueueFull;
  // A text frame carries valid UTF-8 only: a line that is not gets U+FFFD
  // for each invalid byte. A valid line goes as it is, without a copy.
  const std::size_t size = unicode::RepairedSize(data);
  if (size == data.size()) {
    if (SendQueue::CostOf(data.capacity()) > q.budget_bytes()) return TooLong();
    if (!q.PutLine(data, &refused)) return Refused(refused);
    return {};
  }
  const std::size_t cost = SendQueue::CostOf(size);
  if (cost > q.budget_bytes()) return TooLong();
  if (!q.Reserve(cost)) return Refused(q.RefusalReason());
  std::string repaired;
  repaired.reserve(size);
  unicode::AppendRepaired(repaired, data);
  std::string().swap(data);
  if (!q.PutLine(repaired, &refused, cost)) return Refused(refused);
  return {};
}

base::Error Client::Impl::sendEvent(std::string_view event, const EventData& data) {
  if (!accepting()) return base::Error("not connected");
  SendQueue& q = queue;
  // The message's size is known before it is built: one that can never fit
  // is refused as too long, one that does not fit now is not built at all,
  // and the room it will take is held while it is built.
  const std::size_t room = AgentEventPayloadSize(kAgentEvent, event, data) + 64;
  const std::size_t cost = SendQueue::CostOf(room);
  if (cost > q.budget_bytes()) return TooLong();
  if (!q.Reserve(cost)) return Refused(q.RefusalReason());
  auto encoded = EncodeAgentEventPayload(kAgentEvent, event, data, room);
  if (!encoded.ok()) {
    q.Release(cost);
    return base::Error::Wrap("failed to marshal event", encoded.error());
  }
  std::string_view refused = kDropQueueFull;
  if (!q.PutLine(encoded.value(), &refused, cost)) return Refused(refused);
  return {};
}

// The send queue is the loop's: off it, each call is carried out there.
base::Error Client::Send(std::string data) {
  return impl_->lp().Call([&] { return impl_->send(std::move(data)); });
}

base::Error Client::SendEvent(std::string_view event, const EventData& data) {
  return impl_->lp().Call([&] { return impl_->sendEvent(event, data); });
}

base::Error Client::SendError(std::string_view message) {
  return impl_->lp().Call([&] { return impl_->sendError(message); });
}

bool Client::NoteDropped(std::string_view reason) {
  return impl_->lp().Call([&] { return impl_->queue.NoteDropped(reason); });
}

void Client::PauseReading() { impl_->read_held = true; }

void Client::CloseNoWait(base::Duration wait) { (void)impl_->goAway(wait, true); }

void Client::ResumeReading() {
  impl_->read_held = false;
  std::shared_ptr<Session> session;
  {
    base::MutexLock lock(impl_->mu);
    health::LockWatch::Held held(impl_->mu_watch);
    session = impl_->conn;
  }
  if (session) session->ResumeReading();
}

void Client::ReportHandlerError(const base::Error& err) {
  impl_->lp().Call([&] { impl_->ReportHandlerError(err); });
}

bool Client::IsConnected() const { return impl_->up(); }

void Client::Reconfigure(Config config) { impl_->Reconfigure(std::move(config)); }

bool Client::HoldsWhileDisconnected() const { return impl_->queue.holds(); }

void Client::SetOnConnected(std::function<void()> on_connected) { impl_->on_connected = std::move(on_connected); }

base::Error Client::Probe(base::Duration bound) {
  if (!impl_->io_running.load()) return {};
  return impl_->transport->Probe(bound);
}

namespace testing {

base::Duration CalculateBackoff(Client& client) { return client.impl_->calculateBackoff(); }

void SeedJitter(Client& client, std::uint64_t seed) {
  base::MutexLock lock(client.impl_->mu);
  client.impl_->jitterRng.seed(seed);
}

void SetHandshakeTimeout(base::Duration timeout) { g_handshake_timeout_ns.store(timeout.count()); }

std::size_t QueuedBytes(Client& client) {
  return client.impl_->lp().Call([&] { return client.impl_->queue.used_bytes(); });
}

}  // namespace testing

}  // namespace corvane::connection
