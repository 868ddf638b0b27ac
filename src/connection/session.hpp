// The network side of the client, behind an interface that names no network
// library: the io thread (`Transport`) and one connection attempt and its
// connection (`Session`).
//
// A proxied dial asks an HTTP proxy for a CONNECT tunnel after the TCP
// connect and before TLS (session_proxy.cpp).
//
// A `Transport` runs every session's I/O on the daemon's loop (loop.hpp),
// the io thread it shares with the agent's pipes, or on a loop of its own;
// nothing touches a stream off that thread. A `Session` dials (resolve, TCP, TLS,
// upgrade, all under one deadline), then hands inbound messages to the
// client's message function on the io thread, and writes the send queue's batches
// as they come, with pings every `PingInterval`. Every wait a caller makes on
// a session has an end: the dial's deadline, the read deadline, or the
// session's close; a completion that never comes is caught by those bounds
// and ends the connection.
//
// Threads: `Dial` results and `Next` are for the client's run thread, the
// message function runs on the io thread;
// `Close`, `AbortDial` and `Transport::Wake` may be called from any thread.
// Ownership: sessions are shared between the client and the handlers pending
// on the io thread; the send queue must outlive the transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "connection/proxy.hpp"
#include "connection/url.hpp"
#include "sync/sync.hpp"

namespace corvane::loop {
class Loop;
}  // namespace corvane::loop

namespace corvane::connection {

class SendQueue;

struct SessionConfig {
  base::Duration HandshakeTimeout{0};  // resolve, TCP, TLS and upgrade together
  base::Duration PingInterval{0};
  base::Duration PongWait{0};   // the read deadline after each ping or pong received, or data taken
  base::Duration WriteWait{0};  // how long a message or ping may wait with no byte of data moving
  std::size_t MaxMessageBytes = 0;  // larger inbound messages, inflated, fail with close 1009
  bool Compression = false;         // offer permessage-deflate
  // The HTTP proxy whose CONNECT tunnel carries the connection; the proxy's
  // host is resolved and dialled instead of the API's.
  std::optional<Proxy> Via;
};

class Session {
 public:
  virtual ~Session() = default;

  struct DialResult {
    base::Error err;
    int status = 0;      // the HTTP status when the API refused the upgrade
    std::string reason;  // and its reason phrase (printable ASCII)
    std::string location;  // a redirect's target, as sent
  };
  // Fires once the dial has ended either way; `Dial` then holds its result.
  virtual const sync::DoneSignal& DialDone() const = 0;
  virtual DialResult Dial() const = 0;
  // Ends a dial in progress with `reason` as its error.
  virtual void AbortDial(std::string reason) = 0;

  struct Inbound {
    base::Error err;     // the connection has ended
    int close_code = 0;  // when err is a close error
  };
  // Starts reading: each inbound message goes to `on_message` on the io
  // thread, which may take it over; reading goes on when it returns true,
  // and is held until ResumeReading when it returns false. Once.
  virtual void Deliver(std::function<bool(std::string&)> on_message) = 0;
  virtual void ResumeReading() = 0;
  // Waits for the end of the connection. Returns at the latest a little
  // after the read deadline.
  virtual Inbound Next() = 0;

  // Closes the network connection without a close frame; what it was
  // writing goes back to the send queue. Any thread, any number of times.
  virtual void Close() = 0;
  // Writes out the send queue, sends a close frame with `code` and closes
  // the connection once the peer's close has come or `wait` has passed since
  // the call, whichever is first (then as Close does). Reading goes on
  // meanwhile. A dial in progress is ended instead. Any thread. Unlike
  // GoAway, which leaves the queue for the next connection, this is for the
  // daemon's last connection.
  virtual void CloseGracefully(int code, base::Duration wait) = 0;
  // Ends the connection cleanly with close code 1001 (going away): no
  // further message is started, the close frame follows what the socket
  // was given (a message cut short goes back to the send queue whole), and
  // the peer's close is awaited for at most `kGoAwayWait`, then the socket
  // is closed. Messages already read are still delivered, then `Next`
  // returns the end; data frames that cross our close frame are dropped by
  // the stream, as RFC 6455 section 7.1.1 lets the closing side do. A dial
  // in progress is ended as by `Close`.
  // Any thread, any number of times.
  virtual void GoAway() = 0;
  static constexpr base::Duration kGoAwayWait = std::chrono::seconds(3);
  // Fires once the session is closed and holds no batch of the queue.
  virtual const sync::DoneSignal& Finished() const = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Starts the loop (nothing when it runs already); fails when its thread
  // cannot be created.
  virtual base::Error Start() = 0;
  // Runs the handlers already posted, then lets the last session go; a loop
  // of the transport's own ends with it.
  virtual void Stop() = 0;
  // Starts one connection attempt to `target`; the session writes from
  // `queue` once it is open.
  virtual std::shared_ptr<Session> Dial(const Target& target, const SessionConfig& config,
                                        SendQueue& queue) = 0;
  // The loop the sessions run on.
  virtual loop::Loop& GetLoop() = 0;
  // The send queue has work: the open session takes it. Any thread.
  virtual void Wake() = 0;
  // Succeeds when the io thread runs a posted task within `bound`.
  virtual base::Error Probe(base::Duration bound) = 0;
};

// On `loop` (which must outlive the transport), or on a loop of its own when
// null.
std::unique_ptr<Transport> NewTransport(loop::Loop* loop);

// Fault injection for tests: the next time `step` runs, it fails with
// "injected fault" (kError) or its completion never comes (kLost; not for
// kIoThread, whose start only fails).
namespace testing {
enum class Step { kIoThread, kResolve, kConnect, kSNI, kHostCheck, kIPCheck, kTLSHandshake, kUpgrade, kRead, kWrite, kPing };
enum class Fault { kNone, kError, kLost };
void InjectFault(Step step, Fault fault);
// How long a caller's wait may outlast a deadline before it gives up on the
// io thread (default 2s).
void SetGrace(base::Duration grace);
}  // namespace testing

}  // namespace corvane::connection
