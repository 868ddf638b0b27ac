// Counters of what the daemon does, for a monitoring system to read.
//
// The components bump process-wide counters at the points where things
// happen (a line written to the API, a line dropped, a dial, an agent start
// or exit): each bump is one relaxed atomic add, without a lock, on the
// component's own thread. `Collect` reads them all into a `Snapshot`;
// `Render` writes a snapshot in the Prometheus text exposition format.
// publisher.hpp writes that text to a file now and then. The connected flag
// and the seconds connected change together twice per connection and sit
// under one small mutex, so that a snapshot never sees a connection's time
// twice or not at all. Gauges that a component already keeps (the send
// queue's bytes) are read through a registered source when collected.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::metrics {

// Why an agent line did not reach the API; the label values follow.
enum class DropCause : std::size_t { kNotConnected, kBufferFull, kTooLong, kTooOld, kOther };
inline constexpr std::size_t kDropCauses = 5;
inline constexpr std::array<std::string_view, kDropCauses> kDropCauseLabels = {
    "not_connected", "buffer_full", "too_long", "too_old", "other"};

// What started the agent CLI.
enum class StartCause : std::size_t { kStart, kPrompt, kNewSession, kRestart };
inline constexpr std::size_t kStartCauses = 4;
inline constexpr std::array<std::string_view, kStartCauses> kStartCauseLabels = {
    "start", "prompt", "new_session", "restart"};

// ---- Hooks, one call where the thing happens ----

// One message written to the API, `bytes` of payload (framing not counted).
void MessageSent(std::size_t bytes);
// One message read from the API.
void MessageReceived(std::size_t bytes);
// Agent lines not sent, for `cause`.
void LinesDropped(DropCause cause, std::int64_t count);
// Notices of dropped lines queued for the API.
void GapNoticesQueued(std::size_t count);
// One dial ended: upgraded (true) or failed (false).
void Dialled(bool connected);
// The connection is up (true) or has ended (false).
void SetConnected(bool connected);
void AgentStarted(StartCause cause);
// The agent CLI ended: asked to by the daemon (true) or by itself (false).
void AgentExited(bool stopped);

// Keeps a gauge source registered while it lives; sources of the same gauge
// are summed.
class SourceRegistration {
 public:
  SourceRegistration() = default;
  ~SourceRegistration();
  SourceRegistration(SourceRegistration&& other) noexcept;
  SourceRegistration& operator=(SourceRegistration&& other) noexcept;

 private:
  friend SourceRegistration RegisterSendQueueBytes(std::function<std::size_t()> read);
  explicit SourceRegistration(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;  // 0: nothing registered
};

// `read` tells the bytes a send queue holds; called on the collecting
// thread, never after the registration is gone.
[[nodiscard]] SourceRegistration RegisterSendQueueBytes(std::function<std::size_t()> read);

// ---- Reading ----

struct Snapshot {
  std::string version;  // the build_info label
  std::int64_t sent_messages = 0;
  std::int64_t sent_bytes = 0;
  std::int64_t received_messages = 0;
  std::int64_t received_bytes = 0;
  std::array<std::int64_t, kDropCauses> dropped{};
  std::int64_t gap_notices = 0;
  std::int64_t dials_connected = 0;
  std::int64_t dials_failed = 0;
  bool connected = false;
  std::chrono::nanoseconds connected_time{0};
  std::array<std::int64_t, kStartCauses> starts{};
  std::int64_t exits_stopped = 0;
  std::int64_t exits_by_itself = 0;
  std::int64_t recent_restarts = 0;  // filled by the publisher (RestartWindow)
  std::int64_t send_queue_bytes = 0;

  // Starts after the daemon's first: every cause but kStart.
  std::int64_t restarts() const;
};

// The counters as they are at `now` (steady clock, for the connected time).
Snapshot Collect(std::chrono::steady_clock::time_point now);

// The window of the recent-restarts gauge.
inline constexpr std::chrono::minutes kRestartWindow{10};

// The snapshot in the text exposition format: for each metric a HELP and a
// TYPE line, then its samples; lines end with LF.
std::string Render(const Snapshot& s);

// A label value as the format writes it between double quotes: backslash,
// double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace corvane::metrics
