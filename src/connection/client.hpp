// Client holds the system's one WebSocket connection to the API.
//
// `Run` dials, hands each inbound message to the message handler on the io
// thread as it is read, and when a dial fails or a connection ends
// waits a back-off delay that doubles up to a cap and dials again; with
// `ReconnectJitter` j above 0 each delay is drawn uniformly from
// [(1 - j) * d, d] of that doubled delay d, so that a fleet of clients that
// lost one API together does not dial it again in lock-step. Outbound
// messages go through the send queue, bounded in bytes and kept across
// connections; the io thread of the transport writes them as they come, with
// a ping every `PingInterval`. A message the socket did not fully take when a
// connection failed is sent again, in order, on the next one.
//
// A dial may go through an HTTP proxy's CONNECT tunnel, chosen at each dial
// from `ProxyURL` and the environment (proxy.hpp). A dial whose upgrade is
// refused names the status, its reason and a redirect's target; redirects
// are not followed.
//
// Two behaviours come from the WebSocket library: it answers every ping with
// a pong itself (in order, while a read is pending), and it fails a
// connection whose inbound text message is not valid UTF-8 with close code
// 1007. An inbound message larger than `MaxMessageBytes` fails the connection
// with close code 1009; a compressed one is counted as it inflates, so a
// small frame that would inflate past the limit ends the same way once it
// has passed, without holding more.
//
// With `Compression` the upgrade offers permessage-deflate; the API's answer
// decides (narrower windows, no context takeover, or none at all).
// Compression changes the bytes on the wire, not what goes back to the send
// queue when a connection fails: a message counts as sent once the socket
// has taken its last compressed byte; the next connection starts a deflate
// context of its own.
//
// A stop that loses nothing is `BeginClose` (no more dials, a dial in
// progress abandoned, inbound messages no longer handled, the connection
// kept for what is still to be sent) and then `Close`: the send queue is
// written out, a close frame with 1001 (going away, RFC 6455 7.4.1) is sent
// and the API's close awaited, all within the given wait; then the
// connection ends either way. `Stop` ends it at once, without a close frame.
//
// Threads: `Run` on a thread of its own; the handler runs on the io thread
// (the loop), one message at a time, and so do `PauseReading` and
// `ResumeReading`; `Send`, `SendEvent`, `SendError`, `NoteDropped`,
// `IsConnected`, `Probe`, `Reconfigure`, `BeginClose`, `Close` and `Stop`
// from any thread while `Run` runs. The send queue is the loop's and has no
// lock: the calls that touch it run at once on the loop (the daemon's data
// path) and are carried there from any other thread. The settings in use
// belong to the run thread; `Reconfigure` hands new ones over under the
// client's lock, taken up before each dial. A Client must not be destroyed
// while `Run` runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "connection/payload.hpp"
#include "connection/url.hpp"
#include "sync/sync.hpp"

namespace corvane::loop {
class Loop;
}  // namespace corvane::loop

namespace corvane::connection {

// Takes one inbound message, which it owns.
using MessageHandler = std::function<base::Error(std::string message)>;

struct Config {
  std::string URL;
  std::string VMID;
  std::string Token;
  base::Duration ReconnectInterval{0};
  base::Duration MaxReconnectInterval{0};
  // Share of each back-off delay drawn at random, 0 (exact delays) to 1;
  // values outside that range are taken as the nearer end.
  double ReconnectJitter = 0;
  base::Duration PingInterval{0};
  base::Duration PongWait{0};
  base::Duration WriteWait{0};
  std::size_t SendBufferBytes = 0;  // the send queue's byte budget
  std::size_t MaxMessageBytes = 0;  // the largest inbound message accepted, once inflated
  // Offer permessage-deflate in the upgrade; the API may decline it.
  bool Compression = false;
  // The proxy_url setting: empty reads the proxy from the environment,
  // "direct" dials without one, anything else is the proxy (proxy.hpp).
  std::string ProxyURL;
  // How long an agent line sent while not connected waits in the send queue
  // for the next connection; 0: `Send` refuses it as "not connected".
  base::Duration HoldWhileDisconnected{0};
};

// 5s, 60s, no jitter, 30s, 60s, 10s, 64 MiB, 64 MiB, no holding and empty
// strings.
Config DefaultConfig();

class Client;

// Test seams.
namespace testing {
// Runs the client's back-off step once, as `Run` does after each connection.
base::Duration CalculateBackoff(Client& client);
// Reseeds the client's jitter generator, for a repeatable sequence of delays.
void SeedJitter(Client& client, std::uint64_t seed);
// The time allowed for resolve, TCP, TLS and the upgrade (default 10s).
void SetHandshakeTimeout(base::Duration timeout);
// Bytes queued (messages plus their bookkeeping), and messages queued.
std::size_t QueuedBytes(Client& client);
}  // namespace testing

class Client {
 public:
  Client(Config config, MessageHandler handler);
  // The connection's I/O runs on `loop` (which must outlive the client), or
  // on a loop of its own when null.
  Client(loop::Loop* loop, Config config, MessageHandler handler);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Called on the loop each time a connection is up and the send queue open,
  // before its first message is read. Set before Run.
  void SetOnConnected(std::function<void()> on_connected);
  // The reconnect loop; returns none after Stop, the context's error after
  // cancellation.
  base::Error Run(const sync::ContextPtr& ctx);
  // Neither waits for anything. After either, Run returns none.
  void BeginClose();
  void Stop();
  // BeginClose, then the close described above; returns once the
  // connection has ended, at the latest `wait` and the io thread's grace
  // later.
  void Close(base::Duration wait);
  // Close without waiting for its end, for the loop thread: `Run` returns
  // once the connection has ended (and logs it).
  void CloseNoWait(base::Duration wait);
  // Queues one agent line's message without waiting; fails with "not
  // connected" (unless lines are held while disconnected) or "send buffer
  // full". Takes `data` over when it queues it.
  base::Error Send(std::string data);
  // Queues {"type":"agent_event","event":…[,"data":…]} as `Send` does.
  base::Error SendEvent(std::string_view event, const EventData& data);
  // Queues {"type":"agent_error","message":…}; not an agent line.
  base::Error SendError(std::string_view message);
  // On the io thread, from the message handler: no message is read after the
  // one being handled until ResumeReading (the connection's pings and close
  // go on).
  void PauseReading();
  void ResumeReading();
  // What a handler's error becomes: logged ("Message handler error") and
  // told to the API as agent_error; for an error found after the handler
  // returned. Any thread.
  void ReportHandlerError(const base::Error& err);
  // Counts an agent line dropped for `reason`; true for the first drop of
  // that reason in a run of drops (the caller logs that one). The API gets
  // a notice of the gap (see SendQueue).
  bool NoteDropped(std::string_view reason);
  // True while a connection is up, and through a re-dial for new settings
  // (Reconfigure) until that dial has ended: lines are queued for the new
  // connection meanwhile.
  bool IsConnected() const;
  // New settings, for every dial from now on. When a connection is up or
  // being dialled, it is ended with close code 1001 (going away) and the
  // loop dials again at once, with no back-off; a back-off wait under way
  // ends at once too. The send queue and what it holds carry over, and so
  // does its byte budget: SendBufferBytes is the one of construction.
  void Reconfigure(Config config);
  // True when agent lines sent while not connected wait for the next
  // connection (HoldWhileDisconnected above 0).
  bool HoldsWhileDisconnected() const;
  // Succeeds when the io thread answers within `bound` (or is not running).
  base::Error Probe(base::Duration bound);

 private:
  friend base::Duration testing::CalculateBackoff(Client& client);
  friend void testing::SeedJitter(Client& client, std::uint64_t seed);
  friend std::size_t testing::QueuedBytes(Client& client);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline std::unique_ptr<Client> NewClient(Config config, MessageHandler handler) {
  return std::make_unique<Client>(std::move(config), std::move(handler));
}
inline std::unique_ptr<Client> NewClient(loop::Loop* loop, Config config, MessageHandler handler) {
  return std::make_unique<Client>(loop, std::move(config), std::move(handler));
}

}  // namespace corvane::connection
