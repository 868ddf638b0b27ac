// The io thread (the transport) and what it needs of a session, for the
// module's own use: session.cpp (the io thread) and session_stream.cpp (the
// WebSocket session over either link) include it, nothing else does.
//
// Every stream lives on the io_context of the daemon's loop (loop.hpp),
// which one thread runs, so that thread is the stream's strand; the agent's
// pipes share it. Layers of one connection, top down:
//   websocket::stream  (masking, 4096-byte fragments, automatic pongs/closes,
//                       permessage-deflate when the API agreed to it)
//   WriteBuffer        (gathers the frames of a batch into few sends)
//   Link               (TCP, or TLS over TCP: session_link.hpp)
//   tcp::socket        (TCP_NODELAY, close-on-exec)
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "connection/session_link.hpp"
#include "loop/loop.hpp"

namespace corvane::connection::detail {

class TransportImpl;

// What the transport needs of a session of either stream type.
class SessionBase : public Session, public std::enable_shared_from_this<SessionBase> {
 public:
  virtual void Start(Target target) = 0;
  // Ends the dial with `err` before it starts.
  virtual void FailBeforeStart(base::Error err) = 0;
  virtual void Pump() = 0;
};

// Lets a lookup's thread post its result to the io thread for as long as
// the transport lives (the transport clears it as it goes).
struct LookupGate {
  std::mutex mu;
  net::io_context* ioc = nullptr;  // guarded by mu
};

class TransportImpl final : public Transport {
 public:
  // On `loop`, or on a loop of its own when null.
  explicit TransportImpl(loop::Loop* loop)
      : own_(loop ? nullptr : std::make_unique<loop::Loop>()),
        loop_(loop ? *loop : *own_),
        lookups_(std::make_shared<LookupGate>()) {
    lookups_->ioc = &loop_.context();
  }
  ~TransportImpl() override {
    std::lock_guard lock(lookups_->mu);
    lookups_->ioc = nullptr;
  }
  base::Error Start() override;
  void Stop() override;
  std::shared_ptr<Session> Dial(const Target& target, const SessionConfig& config, SendQueue& queue) override;
  void Wake() override {
    net::post(ioc(), [this] {
      if (active_) active_->Pump();
    });
  }
  base::Error Probe(base::Duration bound) override;

  net::io_context& ioc() { return loop_.context(); }
  loop::Loop& GetLoop() override { return loop_; }
  const std::shared_ptr<LookupGate>& lookups() const { return lookups_; }
  // io thread only.
  void SetActive(std::shared_ptr<SessionBase> s) { active_ = std::move(s); }
  void ClearActive(const SessionBase* s) {
    if (active_.get() == s) active_.reset();
  }

 private:
  const std::unique_ptr<loop::Loop> own_;
  loop::Loop& loop_;
  bool started_ = false;  // by Start, until Stop
  const std::shared_ptr<LookupGate> lookups_;
  std::shared_ptr<SessionBase> active_;  // io thread only
};

// A session over `link`, TCP or TLS (session_stream.cpp).
std::shared_ptr<SessionBase> NewSession(TransportImpl& transport, const SessionConfig& config, SendQueue& queue,
                                        std::unique_ptr<Link> link);

}  // namespace corvane::connection::detail
