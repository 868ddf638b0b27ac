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

void AddCount(std::vector<SendQueue::Count>& counts, std::string_view reason, bool merge_any) {
  if (merge_any) {
    for (auto& c : counts) {
      if (c.reason == reason) {
        ++c.count;
        return;
      }
    }
  } else if (!counts.empty() && counts.back().reason == reason) {
    ++counts.back().count;
    return;
  }
  counts.push_back({std::string(reason), 1});
}

// The metrics' cause of a drop reason.
metrics::DropCause DropCauseOf(std::string_view reason) {
  if (reason == kDropNotConnected) return metrics::DropCause::kNotConnected;
  if (reason == kDropQueueFull) return metrics::DropCause::kBufferFull;
  if (reason == kDropLineTooLong) return metrics::DropCause::kTooLong;
  return metrics::DropCause::kOther;
}

}  // namespace

SendQueue::SendQueue(std::size_t budget_bytes) : budget_(budget_bytes) {}

std::size_t SendQueue::cost(const std::string& m) {
  const std::size_t held = m.capacity() > kInlineCapacity ? m.capacity() : m.size();
  return held + kMessageOverhead;
}

void SendQueue::wake(bool needed, bool urgent) {
  if (urgent) {
    NotifyWaitersNow();
  } else if (needed) {
    NotifyWaitersDeferrable();
  }
}

bool SendQueue::pushLocked(std::string&& m) {
  used_ += cost(m);
  if (used_ > peak_) peak_ = used_;
  items_.push_back(std::move(m));
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

bool SendQueue::flushNoticesLocked() {
  if (!open_) return false;
  bool need_wake = false;
  std::size_t done = 0;
  for (; done < unreported_.size(); ++done) {
    std::string notice = EncodeAgentErrorPayload(
        kAgentError, DropNoticeText(unreported_[done].count, unreported_[done].reason));
    if (!fits(cost(notice))) break;
    need_wake |= pushLocked(std::move(notice));
  }
  unreported_.erase(unreported_.begin(), unreported_.begin() + static_cast<std::ptrdiff_t>(done));
  metrics::GapNoticesQueued(done);
  return need_wake;
}

bool SendQueue::PutLine(std::string& message, std::string_view* refused, std::size_t reserved) {
  std::vector<Count> ended;
  std::vector<std::string> spent;  // freed here, after the lock
  bool need_wake = false;
  bool queued = false;
  bool urgent = false;
  {
    base::MutexLock lock(mu_);
    used_ -= reserved;
    spent.swap(spent_);
    spent_bytes_ = 0;
    const std::size_t c = cost(message);
    if (unreported_.empty()) {
      queued = fits(c);
    } else if (open_) {
      // The gap's notices go first, in the same breath as the line.
      std::vector<std::string> notices;
      std::size_t notices_cost = 0;
      for (const Count& u : unreported_) {
        notices.push_back(EncodeAgentErrorPayload(kAgentError, DropNoticeText(u.count, u.reason)));
        notices_cost += cost(notices.back());
      }
      queued = fits(notices_cost + c);
      if (queued) {
        for (std::string& n : notices) need_wake |= pushLocked(std::move(n));
        unreported_.clear();
        metrics::GapNoticesQueued(notices.size());
      }
    }
    if (queued) {
      need_wake |= pushLocked(std::move(message));
      ended.swap(episode_);
    } else if (refused != nullptr) {
      *refused = !open_ && !unreported_.empty() ? kDropNotConnected : kDropQueueFull;
    }
    urgent = urgentLocked(need_wake);
  }
  wake(need_wake, urgent);
  for (const Count& c : ended) {
    log::Warn("Dropped agent output lines", {{"count", c.count}, {"reason", c.reason}});
  }
  return queued;
}

bool SendQueue::Reserve(std::size_t bytes) {
  base::MutexLock lock(mu_);
  if (!fits(bytes)) return false;
  used_ += bytes;
  return true;
}

std::string_view SendQueue::RefusalReason() const {
  base::MutexLock lock(mu_);
  return !open_ && !unreported_.empty() ? kDropNotConnected : kDropQueueFull;
}

void SendQueue::Release(std::size_t bytes) {
  base::MutexLock lock(mu_);
  used_ -= bytes;
}

bool SendQueue::Put(std::string& message) {
  std::vector<std::string> spent;  // freed here, after the lock
  bool need_wake = false;
  bool urgent = false;
  {
    base::MutexLock lock(mu_);
    spent.swap(spent_);
    spent_bytes_ = 0;
    if (!fits(cost(message))) return false;
    need_wake = pushLocked(std::move(message));
    urgent = urgentLocked(need_wake);
  }
  wake(need_wake, urgent);
  return true;
}

bool SendQueue::urgentLocked(bool waking) {
  // A wake-up held back while the queue fills is given once a quarter of
  // the budget waits, so the consumer never starts late enough to refuse.
  if (waking) {
    deferred_ = true;
    return false;
  }
  if (deferred_ && used_ >= budget_ / 4) {
    deferred_ = false;
    return true;
  }
  return false;
}

bool SendQueue::NoteDropped(std::string_view reason) {
  bool first = true;
  bool gap_starts = false;
  {
    base::MutexLock lock(mu_);
    for (const Count& c : episode_) {
      if (c.reason == reason) first = false;
    }
    AddCount(episode_, reason, true);
    gap_starts = unreported_.empty() && open_;
    AddCount(unreported_, reason, false);
    last_drop_ = Clock::now();
  }
  metrics::LineDropped(DropCauseOf(reason));
  // The consumer times the gap's notice from here on.
  if (gap_starts) NotifyWaitersNow();
  return first;
}

void SendQueue::SetOpen(bool open) {
  bool gap = false;
  {
    base::MutexLock lock(mu_);
    open_ = open;
    gap = open && !unreported_.empty();
  }
  if (gap) NotifyWaitersNow();
}

std::optional<SendQueue::Clock::time_point> SendQueue::NoticeDue() const {
  base::MutexLock lock(mu_);
  if (!open_ || unreported_.empty()) return std::nullopt;
  return last_drop_ + kNoticeQuiet;
}

void SendQueue::FlushQuietNotices(Clock::time_point now) {
  bool need_wake = false;
  {
    base::MutexLock lock(mu_);
    if (quietLocked(now)) need_wake = flushNoticesLocked();
  }
  wake(need_wake);
}

bool SendQueue::TakeBatch(std::vector<std::string>& out, std::size_t max_messages,
                          std::size_t max_bytes) {
  base::MutexLock lock(mu_);
  deferred_ = false;
  if (batch_out_ || items_.empty()) {
    if (!batch_out_ && peak_ >= kTrimAfterBytes) drained_backlog_ = true;
    if (!batch_out_) peak_ = 0;
    scheduled_ = false;
    return false;
  }
  std::size_t bytes = 0;
  std::size_t n = 0;
  while (!items_.empty() && n < max_messages && (n == 0 || bytes + items_.front().size() <= max_bytes)) {
    bytes += items_.front().size();
    out.push_back(std::move(items_.front()));
    items_.pop_front();
    ++n;
  }
  batch_out_ = true;
  return true;
}

bool SendQueue::TakeDrainedBacklog() {
  base::MutexLock lock(mu_);
  return std::exchange(drained_backlog_, false);
}

void SendQueue::FinishBatch(std::vector<std::string>& batch, std::size_t written) {
  bool need_wake = false;
  {
    base::MutexLock lock(mu_);
    for (std::size_t i = 0; i < written && i < batch.size(); ++i) {
      used_ -= cost(batch[i]);
      metrics::MessageSent(batch[i].size());
      const std::size_t held = batch[i].capacity();
      if (held > kInlineCapacity && held <= kSpentMessageBytes && spent_bytes_ + held <= kSpentBytes) {
        if (spent_.capacity() == 0) spent_.reserve(batch.size());
        spent_bytes_ += held;
        spent_.push_back(std::move(batch[i]));
      }
    }
    for (std::size_t i = batch.size(); i > written; --i) items_.push_front(std::move(batch[i - 1]));
    batch_out_ = false;
    // A paused gap whose notice found no room gets it now, if there is.
    if (quietLocked(Clock::now())) need_wake = flushNoticesLocked();
    if (!items_.empty() && !scheduled_) {
      scheduled_ = true;
      need_wake = true;
    }
  }
  batch.clear();
  wake(need_wake);
}

std::size_t SendQueue::spent_bytes() const {
  base::MutexLock lock(mu_);
  return spent_bytes_;
}

std::size_t SendQueue::used_bytes() const {
  base::MutexLock lock(mu_);
  return used_;
}

std::size_t SendQueue::size() const {
  base::MutexLock lock(mu_);
  return items_.size();
}

}  // namespace corvane::connection
