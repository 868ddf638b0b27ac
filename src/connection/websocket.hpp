// Client holds the system's one WebSocket connection to the API.
//
// `Run` dials, reads inbound messages on the calling thread and hands each to
// the message handler; a writer thread per connection writes every frame the
// system sends (queued messages and pings). When a dial fails or a connection
// ends, `Run` waits a back-off delay that doubles up to a cap and dials again.
// The send queue (256 messages) lives across connections.
//
// Two behaviours come from the WebSocket library: it answers every ping with a
// pong itself (in order, while a read is pending; nothing carries over to the
// next connection), and it fails a connection whose inbound text message is
// not valid UTF-8 with close code 1007. Once a connection's reader has ended,
// its writer ends at once (queued messages stay for the next connection), so
// the back-off delay starts right after the failure.
//
// Thread safety: `Send`, `SendEvent`, `SendError`, `IsConnected` and `Stop`
// may be called from any thread while `Run` runs on its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "sync/sync.hpp"

namespace corvane::connection {

using MessageHandler = std::function<base::Error(std::string_view message)>;

struct Config {
  std::string URL;
  std::string VMID;
  std::string Token;
  base::Duration ReconnectInterval{0};
  base::Duration MaxReconnectInterval{0};
  base::Duration PingInterval{0};
  base::Duration PongWait{0};
  base::Duration WriteWait{0};
};

// 5s, 60s, 30s, 60s, 10s and empty strings.
Config DefaultConfig();

using MessageType = std::string_view;
inline constexpr MessageType kAgentEvent = "agent_event";
inline constexpr MessageType kAgentError = "agent_error";

// The data of an event: absent, a raw JSON value, or an object made from a
// key-value table of text.
struct RawJSON {
  std::string_view text;
};
using EventData = std::variant<std::monostate, RawJSON, json::StringTable>;

// {"type":…,"event":…[,"data":…]}; fails when raw data is not valid JSON.
base::Result<std::string> EncodeAgentEventPayload(MessageType type, std::string_view event,
                                                   const EventData& data);
// {"type":…,"message":…}
std::string EncodeAgentErrorPayload(MessageType type, std::string_view message);

// Replaces the value of the first "?token=" (else "&token=") parameter with
// "[REDACTED]".
std::string redactURLToken(std::string_view url);

class Client;

// Test seams.
namespace testing {
// Runs the client's back-off step once, as `Run` does after each connection.
base::Duration CalculateBackoff(Client& client);
// The time allowed for resolve, TCP, TLS and the upgrade (default 10s).
void SetHandshakeTimeout(base::Duration timeout);
}  // namespace testing

class Client {
 public:
  Client(Config config, MessageHandler handler);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reconnect loop; returns none after Stop, the context's error after
  // cancellation.
  base::Error Run(const sync::ContextPtr& ctx);
  void Stop();
  // Takes `data` over: a caller that owns it moves it in without a copy.
  base::Error Send(std::string data);
  base::Error SendEvent(std::string_view event, const EventData& data);
  base::Error SendError(std::string_view message);
  bool IsConnected();

 private:
  friend base::Duration testing::CalculateBackoff(Client& client);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

inline std::unique_ptr<Client> NewClient(Config config, MessageHandler handler) {
  return std::make_unique<Client>(std::move(config), std::move(handler));
}

}  // namespace corvane::connection
