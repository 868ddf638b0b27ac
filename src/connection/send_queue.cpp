// The byte-bounded send queue with drop accounting and notices.
#include "connection/send_queue.hpp"

#include <utility>

#include "connection/payload.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace corvane::connection {

namespace {

// What a std::string holds without a heap block.
const std::size_t kInlineCapacity = std::string().capacity();

// Adds `n` drops of `reason`, one entry per cause in the order of first
// occurrence.
void AddCount(std::vector<SendQueue::Count>& counts, std::string_view reason, std::int64_t n) {
  for (auto& c : counts) {
    if (c.reason == reason) {
      c.count += n;
      return;
    }
  }
  counts.push_back({std::string(reason), n});
}

// The metrics' cause of a drop reason.
metrics::DropCause DropCauseOf(std::string_view reason) {
  if (reason == kDropNotConnected) return metrics::DropCause::kNotConnected;
  if (reason == kDropQueueFull) return metrics::DropCause::kBufferFull;
  if (reason == kDropLineTooLong) return metrics::DropCause::kTooLong;
  if (reason == kDropTooOld) return metrics::DropCause::kTooOld;
  return metrics::DropCause::kOther;
}

}  // namespace

SendQueue::SendQueue(std::size_t budget_bytes, SendQueueOptions options)
    : budget_(budget_bytes),
      hold_(options.hold),
      report_every_(options.report_every),
      now_(std::move(options.now)) {}

std::size_t SendQueue::cost(const std::string& m) {
  // A heap string is charged by capacity: 150 characters in a 200-byte block cost 264. Moving it
  // keeps the block, so FinishBatch subtracts what pushLocked added, provided nobody resizes the
  // string in between.
  const std::size_t held = m.capacity() > kInlineCapacity ? m.capacity() : m.size();
  return held + kMessageOverhead;
}

void SendQueue::wake(bool needed) {
  if (needed) NotifyWaiters();
}

bool SendQueue::push(std::string&& m, Clock::time_point expires) {
  used_ += cost(m);
  if (used_ > peak_) peak_ = used_;
  if (expires < next_expiry_) next_expiry_ = expires;
  items_.push_back({std::move(m), expires, 0});
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

bool SendQueue::flushNotices(Clock::time_point now) {
  if (!open_) return false;
  bool need_wake = false;
  std::size_t done = 0;
  for (; done < unreported_.size(); ++done) {
    std::string notice = EncodeAgentErrorPayload(
        kAgentError, DropNoticeText(unreported_[done].count, unreported_[done].reason));
    if (!fits(cost(notice))) break;
    need_wake |= push(std::move(notice));
  }
  if (done > 0) last_notice_ = now;
  unreported_.erase(unreported_.begin(), unreported_.begin() + static_cast<std::ptrdiff_t>(done));
  metrics::GapNoticesQueued(done);
  return need_wake;
}

void SendQueue::countDrop(std::string_view reason, std::int64_t n) {
  AddCount(episode_, reason, n);
  metrics::LinesDropped(DropCauseOf(reason), n);
}

SendQueue::Ended SendQueue::takeLog(Clock::time_point now) {
  Ended ended;
  if (episode_.empty() || !due(last_log_, now)) return ended;
  if (!run_ended_ && now < last_drop_ + kNoticeQuiet) return ended;
  ended.swap(episode_);
  run_ended_ = false;
  last_log_ = now;
  return ended;
}

void SendQueue::logDrops(const Ended& ended) {
  for (const Count& c : ended) {
    log::Warn("Dropped agent output lines", {{"count", c.count}, {"reason", c.reason}});
  }
}

// A run of old lines becomes one notice where it stood; a run right after
// an earlier "too old" notice adds to that one.
void SendQueue::endTooOldRun(std::deque<Item>& kept, std::int64_t& run) {
  if (run == 0) return;
  if (!kept.empty() && kept.back().too_old > 0) {
    Item& n = kept.back();
    used_ -= cost(n.message);
    n.too_old += run;
    n.message = EncodeAgentErrorPayload(kAgentError, DropNoticeText(n.too_old, kDropTooOld));
    used_ += cost(n.message);
  } else {
    Item n{EncodeAgentErrorPayload(kAgentError, DropNoticeText(run, kDropTooOld)), Clock::time_point::max(), run};
    used_ += cost(n.message);
    kept.push_back(std::move(n));
  }
  run = 0;
}

void SendQueue::expire(Clock::time_point now) {
  if (now < next_expiry_) return;
  std::deque<Item> kept;
  Clock::time_point next = Clock::time_point::max();
  std::int64_t run = 0;
  std::int64_t total = 0;
  for (Item& it : items_) {
    if (it.expires <= now) {
      used_ -= cost(it.message);
      ++run;
      ++total;
      continue;
    }
    endTooOldRun(kept, run);
    if (it.expires < next) next = it.expires;
    kept.push_back(std::move(it));
  }
  endTooOldRun(kept, run);
  items_.swap(kept);
  next_expiry_ = next;
  if (total == 0) return;
  // Nothing follows these drops: the log may show them once the period
  // allows.
  countDrop(kDropTooOld, total);
  run_ended_ = true;
}

bool SendQueue::PutLine(std::string& message, std::string_view* refused, std::size_t reserved) {
  Ended ended;
  bool need_wake = false;
  bool queued = false;
  {
    used_ -= reserved;
    const bool holding = holdsNow();
    // The clock is read only when time matters to this line.
    const bool timed = holding || !unreported_.empty() || !episode_.empty();
    const Clock::time_point t = timed ? now() : Clock::time_point{};
    const std::size_t c = cost(message);
    if (!open_ && !holding && !unreported_.empty()) {
      // Not held: a line may not overtake the gap's notice.
      if (refused != nullptr) *refused = kDropNotConnected;
    } else {
      // The gap's notices go first, in the same breath as the line, when
      // the period since the last allows; else the line goes alone.
      std::vector<std::string> notices;
      std::size_t notices_cost = 0;
      if (!unreported_.empty() && due(last_notice_, t)) {
        for (const Count& u : unreported_) {
          notices.push_back(EncodeAgentErrorPayload(kAgentError, DropNoticeText(u.count, u.reason)));
          notices_cost += cost(notices.back());
        }
      }
      if (holding && !fits(notices_cost + c)) expire(t);
      queued = fits(notices_cost + c);
      if (queued) {
        if (!notices.empty()) {
          for (std::string& n : notices) need_wake |= push(std::move(n));
          unreported_.clear();
          last_notice_ = t;
          metrics::GapNoticesQueued(notices.size());
        }
        need_wake |= push(std::move(message), holding ? heldUntil(t) : Clock::time_point::max());
        if (!episode_.empty()) run_ended_ = true;
        ended = takeLog(t);
      } else if (refused != nullptr) {
        *refused = kDropQueueFull;
      }
    }
  }
  wake(need_wake);
  logDrops(ended);
  return queued;
}

bool SendQueue::Reserve(std::size_t bytes) {
  if (!fits(bytes) && holdsNow()) expire(now());
  if (!fits(bytes)) return false;
  used_ += bytes;
  return true;
}

std::string_view SendQueue::RefusalReason() const {
  return !open_ && !holdsNow() && !unreported_.empty() ? kDropNotConnected : kDropQueueFull;
}

void SendQueue::Release(std::size_t bytes) {
  used_ -= bytes;
}

bool SendQueue::Put(std::string& message) {
  bool need_wake = false;
  {
    if (!fits(cost(message))) return false;
    need_wake = push(std::move(message));
  }
  wake(need_wake);
  return true;
}

bool SendQueue::NoteDropped(std::string_view reason) {
  bool first = true;
  bool gap_starts = false;
  {
    const Clock::time_point t = now();
    for (const Count& c : episode_) {
      if (c.reason == reason) first = false;
    }
    first = first && due(last_log_, t);
    if (first) last_log_ = t;
    countDrop(reason, 1);
    run_ended_ = false;
    gap_starts = unreported_.empty() && open_;
    AddCount(unreported_, reason, 1);
    last_drop_ = t;
  }
  // The consumer times the gap's notice from here on.
  wake(gap_starts);
  return first;
}

void SendQueue::SetOpen(bool open) {
  open_ = open;
  // The consumer times what is to be reported.
  wake(open && (!unreported_.empty() || !episode_.empty()));
}

std::optional<SendQueue::Clock::time_point> SendQueue::NoticeDue() const {
  std::optional<Clock::time_point> at;
  auto periodAfter = [&](const std::optional<Clock::time_point>& last, Clock::time_point from) {
    if (last && *last + report_every_ > from) return *last + report_every_;
    return from;
  };
  if (open_ && !unreported_.empty()) at = periodAfter(last_notice_, last_drop_ + kNoticeQuiet);
  if (!episode_.empty()) {
    const Clock::time_point log_at = periodAfter(last_log_, run_ended_ ? Clock::time_point{} : last_drop_ + kNoticeQuiet);
    if (!at || log_at < *at) at = log_at;
  }
  return at;
}

void SendQueue::FlushQuietNotices(Clock::time_point now) {
  bool need_wake = false;
  Ended ended;
  {
    if (quiet(now) && due(last_notice_, now)) need_wake = flushNotices(now);
    ended = takeLog(now);
  }
  wake(need_wake);
  logDrops(ended);
}

bool SendQueue::TakeBatch(std::vector<std::string>& out, std::size_t max_messages,
                          std::size_t max_bytes) {
  if (hold_.count() > 0 && !batch_out_) expire(now());
  if (batch_out_ || items_.empty()) {
    if (!batch_out_ && peak_ >= kTrimAfterBytes) drained_backlog_ = true;
    if (!batch_out_) peak_ = 0;
    scheduled_ = false;
    return false;
  }
  std::size_t bytes = 0;
  std::size_t n = 0;
  // Without holding every message has the same ages and counts: none.
  const bool keep_meta = hold_.count() > 0;
  batch_meta_.clear();
  while (!items_.empty() && n < max_messages &&
         (n == 0 || bytes + items_.front().message.size() <= max_bytes)) {
    Item& front = items_.front();
    bytes += front.message.size();
    if (keep_meta) batch_meta_.push_back({front.expires, front.too_old});
    out.push_back(std::move(front.message));
    items_.pop_front();
    ++n;
  }
  batch_out_ = true;
  return true;
}

bool SendQueue::TakeDrainedBacklog() {
  return std::exchange(drained_backlog_, false);
}

void SendQueue::FinishBatch(std::vector<std::string>& batch, std::size_t written) {
  bool need_wake = false;
  {
    for (std::size_t i = 0; i < written && i < batch.size(); ++i) {
      used_ -= cost(batch[i]);
      metrics::MessageSent(batch[i].size());
    }
    for (std::size_t i = batch.size(); i > written; --i) {
      const Meta m = i - 1 < batch_meta_.size() ? batch_meta_[i - 1] : Meta{Clock::time_point::max(), 0};
      if (m.expires < next_expiry_) next_expiry_ = m.expires;
      items_.push_front({std::move(batch[i - 1]), m.expires, m.too_old});
    }
    batch_meta_.clear();
    batch_out_ = false;
    // A paused gap whose notice found no room gets it now, if there is.
    const Clock::time_point t = now();
    if (quiet(t) && due(last_notice_, t)) need_wake = flushNotices(t);
    if (!items_.empty() && !scheduled_) {
      scheduled_ = true;
      need_wake = true;
    }
  }
  batch.clear();
  wake(need_wake);
}

std::size_t SendQueue::used_bytes() const {
  return used_;
}

std::size_t SendQueue::size() const {
  return items_.size();
}

}  // namespace corvane::connection
