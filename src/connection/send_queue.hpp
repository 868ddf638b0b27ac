// The client's send queue: outbound messages bounded in bytes, kept across
// connections, with the accounting of agent lines that could not be queued.
//
// Producers (the agent's line reader through the bridge, the lifecycle
// events, and the client when it reports a handler error) put messages
// without waiting; a
// message that does not fit the byte budget is refused at once. A message
// costs its size plus `kMessageOverhead`, so a flood of tiny messages is
// bounded too. One consumer at a time (the session of the current connection,
// on the io thread) takes a batch, writes it, and hands it back saying how
// many of its messages were written; the rest go back to the front, in order,
// for the next connection. The bytes of a batch still count against the
// budget while it is out.
//
// Agent lines that are dropped (queue full, not connected, too long, too
// old) are counted by cause, and reported at most once per `report_every`
// (a second), each report with the counts since the last, so that every
// dropped line is counted exactly once whether the drops come as one stall,
// a slow reader or a flood. For the log: `NoteDropped` tells the caller to
// log a drop itself only for the first of its cause since the last report,
// and only when no report came within the period; the "Dropped agent output
// lines" warning per cause follows once the run of drops has ended (a line
// is queued, or the drops have paused for `kNoticeQuiet`) and the period
// has passed since the last. For the API: one agent_error notice "dropped N
// agent output lines: <reason>" per cause, queued together with the first
// line accepted after the gap when the period has passed (the line is
// refused unless both fit), else once the drops have paused for
// `kNoticeQuiet` and the period has passed (the consumer times that:
// `NoticeDue`, `FlushQuietNotices`) and there is room. A line accepted
// within the period goes alone; its gap is told with the next notice. While
// a connection is down (the queue is not open) and lines are not held, a
// line never overtakes a gap's notice: it is refused as "not connected".
//
// Holding (`hold` above 0): agent lines queued while the queue is closed
// wait, within the budget, for the next connection, each for at most `hold`.
// Lines older than that are taken out where they stand, and one notice
// "dropped N agent output lines: too old" takes their place, so the API
// reads the gap where it was. The age is looked at when a batch is taken and
// when a line would not fit (the old lines make room for new ones). A held
// line that fits goes in even while a gap's notice waits: the notice goes
// into the queue before it when due, so the order holds across the outage.
//
// A message costs what it holds (its capacity, or its size when it fits in
// the string itself) plus `kMessageOverhead`. A producer may reserve room
// before it builds a large message, so that the message is never built
// unless it fits: memory of messages queued, out and being built stays
// within the budget.
//
// When the queue gains work while no consumer run is scheduled, it calls the
// wake function; the consumer's `TakeBatch` returning
// false ends the scheduled run. In the daemon producers and the consumer
// share the loop thread, so the lines of one read are queued before the
// consumer's run, woken once, takes them.
//
// Threads: one thread, the loop's (the client carries every call there): the
// queue has no lock. The wake function is called on that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/sync.hpp"

namespace corvane::connection {

// Reasons of dropped agent lines, as the API and the log read them.
inline constexpr std::string_view kDropQueueFull = "send buffer full";
inline constexpr std::string_view kDropNotConnected = "not connected";
inline constexpr std::string_view kDropLineTooLong = "line too long";
inline constexpr std::string_view kDropTooOld = "too old";

struct SendQueueOptions {
  // How long an agent line queued while closed waits for a connection; 0:
  // such lines are refused by the caller ("not connected").
  std::chrono::steady_clock::duration hold{0};
  // The least time between two reports of drops, to the log and to the API.
  std::chrono::steady_clock::duration report_every = std::chrono::seconds(1);
  // The clock (steady_clock::now when empty); tests drive time with it.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class SendQueue final : public sync::Waitable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMessageOverhead = 64;
  static constexpr std::chrono::milliseconds kNoticeQuiet{150};

  explicit SendQueue(std::size_t budget_bytes, SendQueueOptions options = {});
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Set once, before any producer runs.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

  // Queues an agent line's message; false (the message untouched) when it
  // does not fit, with the cause in `refused` (kDropQueueFull, or
  // kDropNotConnected while the queue is closed after a gap). Ends a run of
  // drops. `reserved` bytes of an earlier Reserve are given back first.
  bool PutLine(std::string& message, std::string_view* refused = nullptr, std::size_t reserved = 0);
  // Holds `bytes` of the budget for a message about to be built; false when
  // they do not fit now. Give them back with PutLine or Release.
  bool Reserve(std::size_t bytes);
  void Release(std::size_t bytes);
  // Why a line would be refused now: kDropNotConnected while the queue is
  // closed after a gap, else kDropQueueFull.
  std::string_view RefusalReason() const;
  // What a message of `size` bytes built to that exact capacity costs.
  static std::size_t CostOf(std::size_t size) { return size + kMessageOverhead; }
  // Queues a message of the daemon's own; false when it does not fit.
  bool Put(std::string& message);
  // Counts an agent line that was not queued. True when the caller is to
  // log this drop: the first of `reason` since the last report, with no
  // report of drops in the last `report_every`.
  bool NoteDropped(std::string_view reason);
  // Whether lines queued while closed are held for the next connection.
  bool holds() const { return hold_.count() > 0; }
  // Open while a connection is up: notices are queued only then.
  void SetOpen(bool open);
  // When the current gap's notices (if no line comes first) or the log of
  // its drops are due: the drops have paused and the period has passed; or
  // nothing when there is neither to give.
  std::optional<Clock::time_point> NoticeDue() const;
  // Queues the current gap's notices that fit and logs its drops, as far as
  // each is due by `now`.
  void FlushQuietNotices(Clock::time_point now);

  // Consumer. Moves up to `max_messages` (at least one) and about
  // `max_bytes` from the front into `out`; false when there is nothing to
  // take or another batch is still out.
  bool TakeBatch(std::vector<std::string>& out, std::size_t max_messages, std::size_t max_bytes);
  // True once after the queue has drained from a backlog of at least
  // `kTrimAfterBytes`: the memory it held can go back to the system.
  bool TakeDrainedBacklog();
  static constexpr std::size_t kTrimAfterBytes = 8u << 20;
  // Hands a batch back: its first `written` messages are done, the rest go
  // back to the front in order. Clears `batch`.
  void FinishBatch(std::vector<std::string>& batch, std::size_t written);


  bool Ready() const override { return size() > 0; }
  std::size_t used_bytes() const;
  std::size_t budget_bytes() const { return budget_; }
  std::size_t size() const;

 public:
  struct Count {
    std::string reason;
    std::int64_t count;
  };

 private:
  struct Item {
    std::string message;
    Clock::time_point expires = Clock::time_point::max();  // a held line's deadline
    std::int64_t too_old = 0;  // for a "too old" notice: the lines it stands for
  };
  struct Meta {
    Clock::time_point expires;
    std::int64_t too_old;
  };
  // Drop counts that the log has yet to show, taken out when due.
  using Ended = std::vector<Count>;

  static std::size_t cost(const std::string& m);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  bool due(const std::optional<Clock::time_point>& last, Clock::time_point now) const {
    return !last || now - *last >= report_every_;
  }
  bool fits(std::size_t c) const { return c <= budget_ && used_ <= budget_ - c; }
  // Queues `m`; true when the caller must call the wake function.
  bool push(std::string&& m, Clock::time_point expires = Clock::time_point::max());
  // Queues the notices that fit, in order, while open.
  bool flushNotices(Clock::time_point now);
  // Counts `n` dropped lines of `reason` for the log.
  void countDrop(std::string_view reason, std::int64_t n);
  // The counts the log is to show now, if due (the run has ended or
  // paused, and the period has passed).
  Ended takeLog(Clock::time_point now);
  static void logDrops(const Ended& ended);
  // Takes out held lines older than `hold`, each run of them replaced by
  // one "too old" notice.
  void expire(Clock::time_point now);
  // Ends a run of `run` old lines in `kept`: a "too old" notice in their
  // place, or added to the one just before. Sets `run` to 0.
  void endTooOldRun(std::deque<Item>& kept, std::int64_t& run);
  // The deadline of a line held from `t`; a hold beyond the clock's range
  // never ends.
  Clock::time_point heldUntil(Clock::time_point t) const {
    return hold_ >= Clock::time_point::max() - t ? Clock::time_point::max() : t + hold_;
  }
  // Whether a line put now would be held.
  bool holdsNow() const { return !open_ && hold_.count() > 0; }
  bool quiet(Clock::time_point now) const {
    return !unreported_.empty() && now >= last_drop_ + kNoticeQuiet;
  }
  void NotifyWaiters() const override {
    if (wake_) wake_();
  }
  // Calls the wake function when `needed`.
  void wake(bool needed);

  const std::size_t budget_;
  const Clock::duration hold_;
  const Clock::duration report_every_;
  const std::function<Clock::time_point()> now_;
  std::function<void()> wake_;
  std::deque<Item> items_;
  std::vector<Meta> batch_meta_;  // of the batch out, in its order
  // No held line in the queue expires before this.
  Clock::time_point next_expiry_ = Clock::time_point::max();
  std::size_t used_ = 0;  // queued and out bytes
  bool scheduled_ = false;  // a consumer run will come
  bool batch_out_ = false;
  bool open_ = false;
  std::size_t peak_ = 0;  // the most queued since the last drain
  bool drained_backlog_ = false;
  std::vector<Count> episode_;  // drops the log has not shown
  bool run_ended_ = false;  // a line was queued since the last drop
  std::vector<Count> unreported_;  // drops the API has not been told of
  Clock::time_point last_drop_;
  std::optional<Clock::time_point> last_notice_;  // the last notices queued
  std::optional<Clock::time_point> last_log_;  // the last drop log line
};

}  // namespace corvane::connection
