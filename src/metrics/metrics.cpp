// The process-wide counters, their snapshot and its text.
#include "metrics/metrics.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "base/thread_annotations.hpp"

namespace corvane::metrics {

namespace {

using Clock = std::chrono::steady_clock;

// Each event count is an atomic of its own, so a reader may catch one of a pair, such as messages
// and bytes, before the other has moved. Only values that must change together sit behind a mutex.
// No function here holds both mutexes at once, so there is no lock order to keep.
struct Counters {
  std::atomic<std::int64_t> sent_messages{0};
  std::atomic<std::int64_t> sent_bytes{0};
  std::atomic<std::int64_t> received_messages{0};
  std::atomic<std::int64_t> received_bytes{0};
  // Indexed by the numeric value of DropCause. A new cause needs kDropCauses and the label table
  // extended with it, or the index runs past the end.
  std::array<std::atomic<std::int64_t>, kDropCauses> dropped{};
  std::atomic<std::int64_t> gap_notices{0};
  std::atomic<std::int64_t> dials_connected{0};
  std::atomic<std::int64_t> dials_failed{0};
  std::array<std::atomic<std::int64_t>, kStartCauses> starts{};
  std::atomic<std::int64_t> exits_stopped{0};
  std::atomic<std::int64_t> exits_by_itself{0};

  base::Mutex connection_mu;
  bool connected GUARDED_BY(connection_mu) = false;
  // Means something only while connected is true. The running connection's time is not in
  // connected_before until it ends.
  Clock::time_point connected_since GUARDED_BY(connection_mu);
  std::chrono::nanoseconds connected_before GUARDED_BY(connection_mu){0};  // of ended connections

  base::Mutex sources_mu;
  // Starts at 1 because id 0 marks a registration that holds nothing.
  std::uint64_t next_source GUARDED_BY(sources_mu) = 1;
  std::map<std::uint64_t, std::function<std::size_t()>> queue_sources GUARDED_BY(sources_mu);
};

// Never destroyed: hooks may run on threads that outlive main's statics.
Counters& C() {
  // The language makes this initialisation thread-safe, so the first calls may come from several
  // threads at once.
  static Counters* const c = new Counters();
  return *c;
}

void Bump(std::atomic<std::int64_t>& counter, std::int64_t by = 1) {
  // Relaxed order is enough: no increment is lost, and no reader infers other data from a count.
  counter.fetch_add(by, std::memory_order_relaxed);
}

std::int64_t Read(const std::atomic<std::int64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// Waits on sources_mu while a Collect is calling the sources. Once this returns the callback
// cannot run again, so its owner may then destroy what it reads.
void Unregister(std::uint64_t id) {
  if (id == 0) return;
  Counters& c = C();
  base::MutexLock lock(c.sources_mu);
  c.queue_sources.erase(id);
}

// "# HELP" text: backslash and line feed escaped.
void AppendHelp(std::string& out, std::string_view help) {
  // Double quotes pass through unchanged, unlike in EscapeLabelValue, because help text is not
  // quoted.
  for (const char ch : help) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
}

// Appends to a string owned by the caller, which must outlive the writer. Call Family once for a
// metric and then write its samples, so that they stay grouped under their header.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    AppendHelp(out_, help);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // A sample without labels, or with one label.
  void Sample(std::string_view name, std::int64_t value, std::string_view label = {},
              std::string_view label_value = {}) {
    SampleText(name, std::to_string(value), label, label_value);
  }

  // Takes the value as finished text, for numbers that are not whole. Metric and label names are
  // written as given, so they must already be valid; only the label's value is escaped. With an
  // empty label, label_value is ignored.
  void SampleText(std::string_view name, std::string_view value, std::string_view label = {},
                  std::string_view label_value = {}) {
    out_ += name;
    if (!label.empty()) {
      out_ += '{';
      out_ += label;
      out_ += "=\"";
      out_ += EscapeLabelValue(label_value);
      out_ += "\"}";
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

 private:
  std::string& out_;
};

// Seconds with three decimals, from nanoseconds (truncated to milliseconds).
std::string SecondsText(std::chrono::nanoseconds d) {
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string frac = std::to_string(ms % 1000);
  // The zeros keep the fraction at three digits: 5007 ms leaves a remainder of 7, padded to "007",
  // giving "5.007". The duration must not be negative, as a minus sign would count as a digit
  // here.
  return std::to_string(ms / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

}  // namespace

void MessageSent(std::size_t bytes) {
  Bump(C().sent_messages);
  Bump(C().sent_bytes, static_cast<std::int64_t>(bytes));
}

void MessageReceived(std::size_t bytes) {
  Bump(C().received_messages);
  Bump(C().received_bytes, static_cast<std::int64_t>(bytes));
}

void LinesDropped(DropCause cause, std::int64_t count) { Bump(C().dropped[static_cast<std::size_t>(cause)], count); }

void GapNoticesQueued(std::size_t count) {
  // Adding zero would change nothing, so the atomic add is skipped.
  if (count != 0) Bump(C().gap_notices, static_cast<std::int64_t>(count));
}

void Dialled(bool connected) { Bump(connected ? C().dials_connected : C().dials_failed); }

void SetConnected(bool connected) {
  Counters& c = C();
  const Clock::time_point now = Clock::now();
  base::MutexLock lock(c.connection_mu);
  // A repeated state must not touch the times. With true at 10 s, true again at 15 s and false at
  // 20 s, the total grows by 10 s; restarting the span at 15 s would lose half of it, and a second
  // false would add the span twice.
  if (connected == c.connected) return;
  c.connected = connected;
  if (connected) {
    c.connected_since = now;
  } else {
    c.connected_before += now - c.connected_since;
  }
}

void AgentStarted(StartCause cause) { Bump(C().starts[static_cast<std::size_t>(cause)]); }

void AgentExited(bool stopped) { Bump(stopped ? C().exits_stopped : C().exits_by_itself); }

SourceRegistration::~SourceRegistration() { Unregister(id_); }

// Leaves id 0 in the source object, so its destructor does not remove the registration that has
// moved here.
SourceRegistration::SourceRegistration(SourceRegistration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

SourceRegistration& SourceRegistration::operator=(SourceRegistration&& other) noexcept {
  // Without this test a self-move would unregister the source that the object is meant to keep.
  if (this != &other) {
    Unregister(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SourceRegistration RegisterSendQueueBytes(std::function<std::size_t()> read) {
  Counters& c = C();
  base::MutexLock lock(c.sources_mu);
  // Ids are handed out in sequence and not reused, so removing one registration cannot hit a later
  // one.
  const std::uint64_t id = c.next_source++;
  c.queue_sources.emplace(id, std::move(read));
  return SourceRegistration(id);
}

// With starts of 1, 2, 0 and 3 in enum order, the result is 5. Publisher::Publish feeds this
// running total to its RestartWindow.
std::int64_t Snapshot::restarts() const {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < kStartCauses; ++i) {
    if (i != static_cast<std::size_t>(StartCause::kStart)) n += starts[i];
  }
  return n;
}

// Leaves version and recent_restarts at their defaults; Publisher::Publish fills them in before
// rendering.
Snapshot Collect(Clock::time_point now) {
  Counters& c = C();
  Snapshot s;
  s.sent_messages = Read(c.sent_messages);
  s.sent_bytes = Read(c.sent_bytes);
  s.received_messages = Read(c.received_messages);
  s.received_bytes = Read(c.received_bytes);
  for (std::size_t i = 0; i < kDropCauses; ++i) s.dropped[i] = Read(c.dropped[i]);
  s.gap_notices = Read(c.gap_notices);
  s.dials_connected = Read(c.dials_connected);
  s.dials_failed = Read(c.dials_failed);
  for (std::size_t i = 0; i < kStartCauses; ++i) s.starts[i] = Read(c.starts[i]);
  s.exits_stopped = Read(c.exits_stopped);
  s.exits_by_itself = Read(c.exits_by_itself);
  {
    base::MutexLock lock(c.connection_mu);
    s.connected = c.connected;
    s.connected_time = c.connected_before;
    // The caller took now earlier, so a connection may have come up since; the comparison keeps a
    // negative span out. With 30 s from ended connections, up since 100 s and now at 105 s, the
    // result is 35 s.
    if (c.connected && now > c.connected_since) s.connected_time += now - c.connected_since;
  }
  {
    // Held during the callbacks, so a source must not register or drop a registration from inside
    // its read function.
    base::MutexLock lock(c.sources_mu);
    for (const auto& [id, read] : c.queue_sources) {
      s.send_queue_bytes += static_cast<std::int64_t>(read());
    }
  }
  return s;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Works in one pass over the input, so the backslashes it adds are not escaped again.
  for (const char ch : value) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// Depends on the snapshot alone and reads no live counter, so equal snapshots give equal text.
std::string Render(const Snapshot& s) {
  std::string out;
  out.reserve(4096);
  Writer w(out);

  w.Family("corvane_agent_build_info", "gauge",
           "The daemon's version, as a label; the value is always 1.");
  w.Sample("corvane_agent_build_info", 1, "version", s.version);

  w.Family("corvane_agent_api_sent_messages_total", "counter",
           "Messages written to the API: agent lines and the daemon's own messages.");
  w.Sample("corvane_agent_api_sent_messages_total", s.sent_messages);
  w.Family("corvane_agent_api_sent_bytes_total", "counter",
           "Bytes of the messages written to the API, without WebSocket framing.");
  w.Sample("corvane_agent_api_sent_bytes_total", s.sent_bytes);
  w.Family("corvane_agent_api_received_messages_total", "counter", "Messages read from the API.");
  w.Sample("corvane_agent_api_received_messages_total", s.received_messages);
  w.Family("corvane_agent_api_received_bytes_total", "counter",
           "Bytes of the messages read from the API, without WebSocket framing.");
  w.Sample("corvane_agent_api_received_bytes_total", s.received_bytes);

  w.Family("corvane_agent_dropped_lines_total", "counter",
           "Agent output lines not sent to the API, by cause.");
  // Causes still at zero are written too, so each series is present from the first write.
  for (std::size_t i = 0; i < kDropCauses; ++i) {
    w.Sample("corvane_agent_dropped_lines_total", s.dropped[i], "cause", kDropCauseLabels[i]);
  }
  w.Family("corvane_agent_gap_notices_total", "counter",
           "Notices of dropped lines queued for the API, one per cause of each gap.");
  w.Sample("corvane_agent_gap_notices_total", s.gap_notices);

  w.Family("corvane_agent_api_dials_total", "counter", "Dials of the API, by outcome.");
  w.Sample("corvane_agent_api_dials_total", s.dials_connected, "outcome", "connected");
  w.Sample("corvane_agent_api_dials_total", s.dials_failed, "outcome", "failed");
  w.Family("corvane_agent_api_connected", "gauge",
           "1 while the connection to the API is up, else 0.");
  w.Sample("corvane_agent_api_connected", s.connected ? 1 : 0);
  w.Family("corvane_agent_api_connected_seconds_total", "counter",
           "Seconds the connection to the API has been up, over all connections.");
  // Goes through SampleText because the value has a fraction, which Sample cannot take.
  w.SampleText("corvane_agent_api_connected_seconds_total", SecondsText(s.connected_time));

  w.Family("corvane_agent_pi_starts_total", "counter", "Starts of the agent CLI, by cause.");
  for (std::size_t i = 0; i < kStartCauses; ++i) {
    w.Sample("corvane_agent_pi_starts_total", s.starts[i], "cause", kStartCauseLabels[i]);
  }
  w.Family("corvane_agent_pi_exits_total", "counter",
           "Exits of the agent CLI: stopped=\"true\" when the daemon asked it to end, \"false\" "
           "when it ended by "
           "itself.");
  w.Sample("corvane_agent_pi_exits_total", s.exits_stopped, "stopped", "true");
  w.Sample("corvane_agent_pi_exits_total", s.exits_by_itself, "stopped", "false");
  w.Family("corvane_agent_pi_recent_restarts", "gauge",
           "Starts of the agent CLI other than the daemon's first (cause other than \"start\") in "
           "the last 10 minutes.");
  // A gauge, since the count falls again as restarts leave the window.
  w.Sample("corvane_agent_pi_recent_restarts", s.recent_restarts);

  w.Family(
      "corvane_agent_send_queue_bytes", "gauge",
      "Bytes held by the send queue: messages waiting or being written, with their bookkeeping.");
  w.Sample("corvane_agent_send_queue_bytes", s.send_queue_bytes);
  return out;
}

}  // namespace corvane::metrics
