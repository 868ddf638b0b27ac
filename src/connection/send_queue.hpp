// The client's send queue: outbound messages bounded in bytes, kept across
// connections, with the accounting of agent lines that could not be queued.
//
// Producers (the agent's output readers through the bridge, and the client's
// reader when it reports a handler error) put messages without waiting; a
// message that does not fit the byte budget is refused at once. A message
// costs its size plus `kMessageOverhead`, so a flood of tiny messages is
// bounded too. One consumer at a time (the session of the current connection,
// on the io thread) takes a batch, writes it, and hands it back saying how
// many of its messages were written; the rest go back to the front, in order,
// for the next connection. The bytes of a batch still count against the
// budget while it is out.
//
// Agent lines that are dropped (queue full, not connected, too long) are
// counted by cause. The first drop of a cause in a run of drops is for the
// caller to log; the run ends at the next agent line queued, which logs one
// "Dropped agent output lines" warning per cause. The API is told of every
// gap once, with one agent_error notice "dropped N agent output lines:
// <reason>" per cause in it: the notices go into the queue together with
// the first line accepted after the gap (the line is refused unless both
// fit), or, when no line comes, once the drops have paused for
// `kNoticeQuiet` (the consumer times that: `NoticeDue`, `FlushQuietNotices`)
// and there is room. While a connection is down (the queue is not open) a
// line never overtakes a gap's notice: it is refused as "not connected".
//
// A message costs what it holds (its capacity, or its size when it fits in
// the string itself) plus `kMessageOverhead`. A producer may reserve room
// before it builds a large message, so that the message is never built
// unless it fits: memory of messages queued, out and being built stays
// within the budget.
//
// When the queue gains work while no consumer run is scheduled, it calls the
// wake function (outside its lock); the consumer's `TakeBatch` returning
// false ends the scheduled run. Inside a `sync::DeferredWakeups` scope on the
// producer's thread the wake-up waits for the end of the scope (the lines of
// one read wake the consumer once), unless a quarter of the budget is used.
//
// Small messages the consumer is done with go back to the producers' side:
// the next Put or PutLine frees them, on the thread that most likely made
// them. Freed on the io thread instead, each one took the allocator's arena
// lock that the producer was allocating under, and the producer's arena kept
// shrinking and growing; that halved the rate of 200-byte messages. At most
// `kSpentBytes` wait so, beyond the budget.
//
// Thread safety: every operation may be called from any thread.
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

#include "base/thread_annotations.hpp"
#include "sync/sync.hpp"

namespace corvane::connection {

// Reasons of dropped agent lines, as the API and the log read them.
inline constexpr std::string_view kDropQueueFull = "send buffer full";
inline constexpr std::string_view kDropNotConnected = "not connected";
inline constexpr std::string_view kDropLineTooLong = "line too long";

class SendQueue final : public sync::Waitable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMessageOverhead = 64;
  static constexpr std::chrono::milliseconds kNoticeQuiet{150};

  explicit SendQueue(std::size_t budget_bytes);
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
  // Counts an agent line that was not queued. True for the first drop of
  // `reason` in the current run of drops.
  bool NoteDropped(std::string_view reason);
  // Open while a connection is up: notices are queued only then.
  void SetOpen(bool open);
  // When the notices of the current gap are due if no line comes first
  // (the drops have paused), or nothing when there are none to send.
  std::optional<Clock::time_point> NoticeDue() const;
  // Queues the current gap's notices that fit, if the drops have paused by
  // `now`.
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

  // Messages of at most this capacity go back to be freed by a producer,
  // up to `kSpentBytes` of them at a time; larger ones are freed at once.
  static constexpr std::size_t kSpentMessageBytes = 1024;
  static constexpr std::size_t kSpentBytes = 1u << 20;
  // Bytes of finished messages waiting for a producer to free them.
  std::size_t spent_bytes() const;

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
  static std::size_t cost(const std::string& m);
  bool fits(std::size_t c) const REQUIRES(mu_) { return c <= budget_ && used_ <= budget_ - c; }
  // Queues `m`; true when the caller must call the wake function.
  bool pushLocked(std::string&& m) REQUIRES(mu_);
  // Queues the notices that fit, in order, while open.
  bool flushNoticesLocked() REQUIRES(mu_);
  bool quietLocked(Clock::time_point now) const REQUIRES(mu_) {
    return !unreported_.empty() && now >= last_drop_ + kNoticeQuiet;
  }
  // Whether a held-back wake-up must be given now.
  bool urgentLocked(bool waking) REQUIRES(mu_);
  // Calls the wake function, now or at the end of the caller's deferral
  // scope.
  void NotifyWaiters() const override {
    if (wake_) wake_();
  }
  void wake(bool needed, bool urgent = false);

  const std::size_t budget_;
  std::function<void()> wake_;
  mutable base::Mutex mu_;
  std::deque<std::string> items_ GUARDED_BY(mu_);
  std::size_t used_ GUARDED_BY(mu_) = 0;  // queued and out bytes
  bool scheduled_ GUARDED_BY(mu_) = false;  // a consumer run will come
  bool batch_out_ GUARDED_BY(mu_) = false;
  bool open_ GUARDED_BY(mu_) = false;
  bool deferred_ GUARDED_BY(mu_) = false;  // a wake-up waits in a deferral scope
  std::size_t peak_ GUARDED_BY(mu_) = 0;  // the most queued since the last drain
  bool drained_backlog_ GUARDED_BY(mu_) = false;
  std::vector<Count> episode_ GUARDED_BY(mu_);  // drops since the last line queued
  std::vector<Count> unreported_ GUARDED_BY(mu_);  // drops the API has not been told of
  Clock::time_point last_drop_ GUARDED_BY(mu_);
  std::vector<std::string> spent_ GUARDED_BY(mu_);  // written, for a producer to free
  std::size_t spent_bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::connection
