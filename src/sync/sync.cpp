/*
 * Implements the waiting side of the `Waitable` types and the cancellation tree. A thread in
 * `WaitAny` registers one `Waiter` with the listed items, then alternates between testing `Ready`
 * and sleeping until a change sets the waiter's flag. `DeferredWakeups` scopes form a per-thread
 * stack that postpones such wake-ups. `Context` builds on `DoneSignal` and passes cancellation
 * down through weak links to its children. The lock order is an item's `waiters_mu_` first, then
 * the waiter's `mu`.
 */
#include "sync/sync.hpp"

#include <algorithm>

namespace corvane::sync {

// One thread's wait in WaitAny: the Waitables it subscribed to set `signaled`
// and wake it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;  // guarded by mu
};

// `waiters_mu_` stays held through the notification: `Unsubscribe` needs it too, so a `Waiter` on
// another thread's stack cannot go away while it is in use here.
void Waitable::NotifyWaiters() const {
  std::lock_guard lock(waiters_mu_);
  for (Waiter* w : waiters_) {
    {
      std::lock_guard wl(w->mu);
      w->signaled = true;
    }
    w->cv.notify_one();
  }
}

namespace {
// The innermost open scope of this thread, null outside any; the rest are reached through
// `outer_`.
thread_local DeferredWakeups* t_deferred = nullptr;
}  // namespace

DeferredWakeups::DeferredWakeups() : outer_(t_deferred) { t_deferred = this; }

DeferredWakeups::~DeferredWakeups() {
  // Must come before the loop: with this scope still current, each item would be found already
  // held here and its wake-up lost.
  t_deferred = outer_;
  // An inner scope hands what it holds to the outer one, which is current now.
  for (std::size_t i = 0; i < count_; ++i) held_[i]->NotifyWaitersDeferrable();
  count_ = 0;
}

void DeferredWakeups::Flush() {
  const std::size_t n = count_;
  count_ = 0;
  for (std::size_t i = 0; i < n; ++i) held_[i]->NotifyWaiters();
}

void Waitable::NotifyWaitersDeferrable() const {
  DeferredWakeups* d = t_deferred;
  if (d != nullptr) {
    for (std::size_t i = 0; i < d->count_; ++i) {
      // Already held: one wake-up covers all puts of the run.
      if (d->held_[i] == this) return;
    }
    if (d->count_ < DeferredWakeups::kSlots) {
      d->held_[d->count_++] = this;
      return;
    }
  }
  NotifyWaiters();
}

void Waitable::NotifyWaitersNow() const {
  for (DeferredWakeups* d = t_deferred; d != nullptr; d = d->outer_) {
    for (std::size_t i = 0; i < d->count_; ++i) {
      if (d->held_[i] == this) {
        // The last entry fills the gap, so order is not kept: removing A from {A, B, C} leaves {C,
        // B}.
        d->held_[i] = d->held_[--d->count_];
        break;
      }
    }
  }
  NotifyWaiters();
}

void Waitable::Subscribe(Waiter* w) const {
  std::lock_guard lock(waiters_mu_);
  waiters_.push_back(w);
}

void Waitable::Unsubscribe(Waiter* w) const {
  std::lock_guard lock(waiters_mu_);
  // Removes all entries of `w`, so an item listed twice in one `WaitAny` is cleared by the first
  // call.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

std::optional<std::size_t> WaitAny(std::initializer_list<const Waitable*> items,
                                   std::optional<base::Duration> timeout) {
  // The deadline saturates, so a huge timeout waits long instead of
  // overflowing into the past.
  using Clock = std::chrono::steady_clock;
  const bool timed = timeout.has_value();
  Clock::time_point deadline = Clock::time_point::max();
  if (timed) {
    const auto now = Clock::now();
    // A zero or negative timeout only polls; one too large to add to `now` leaves the deadline at
    // the maximum.
    if (*timeout <= base::Duration::zero()) {
      deadline = now;
    } else if (*timeout < Clock::time_point::max() - now) {
      deadline = now + *timeout;
    }
  }
  auto first_ready = [&]() -> std::optional<std::size_t> {
    std::size_t i = 0;
    for (const Waitable* item : items) {
      if (item->Ready()) return i;
      ++i;
    }
    return std::nullopt;
  };
  if (auto i = first_ready()) return i;

  Waiter waiter;
  for (const Waitable* item : items) item->Subscribe(&waiter);
  std::optional<std::size_t> result;
  for (;;) {
    // Subscribed before this check, so no change after it goes unnoticed.
    if ((result = first_ready())) break;
    std::unique_lock lock(waiter.mu);
    if (timed) {
      if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.signaled; })) break;
    } else {
      waiter.cv.wait(lock, [&] { return waiter.signaled; });
    }
    // Cleared before the next readiness check, so a change during that check sets it again and the
    // next wait returns at once.
    waiter.signaled = false;
  }
  // `waiter` lives on this stack and must be off all lists before the function returns.
  for (const Waitable* item : items) item->Unsubscribe(&waiter);
  // A change may have landed in the last instant before the time-out.
  if (!result) result = first_ready();
  return result;
}

bool DoneSignal::Fire() {
  {
    std::lock_guard lock(mu_);
    if (fired_.load(std::memory_order_relaxed)) return false;
    // Stored under `mu_` so that a thread in `Wait` cannot test the flag, miss the notification
    // and then sleep forever.
    fired_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  NotifyWaiters();
  return true;
}

void DoneSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_.load(std::memory_order_relaxed); });
}

bool DoneSignal::WaitFor(base::Duration timeout) const {
  return WaitAny({this}, timeout).has_value();
}

const base::Error& Canceled() {
  static const base::Error kCanceled("context canceled");
  return kCanceled;
}

ContextPtr Context::Background() { return std::make_shared<Context>(Key{}); }

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(Key{});
  if (parent) {
    {
      // `Cancel` fires under this same lock, so the child is either listed before the list is
      // taken or sees the parent cancelled.
      std::lock_guard lock(parent->mu_);
      if (!parent->Cancelled()) {
        // Drop entries of children that are gone, so a long-lived parent
        // does not grow with every derived context.
        auto& kids = parent->children_;
        kids.erase(std::remove_if(kids.begin(), kids.end(),
                                  [](const std::weak_ptr<Context>& c) { return c.expired(); }),
                   kids.end());
        kids.push_back(child);
        return child;
      }
    }
    child->Cancel();
  }
  return child;
}

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> kids;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mu_);
    if (!done_.Fire()) return;
    // Both lists are moved out and used without the lock, so a callback may call back into this
    // context.
    kids.swap(children_);
    calls.swap(on_cancel_);
  }
  // Firing `done_` woke those waiting on `done_`; waiters on the context itself are a separate
  // list.
  NotifyWaiters();
  for (auto& fn : calls) fn();
  for (auto& weak : kids) {
    if (auto kid = weak.lock()) kid->Cancel();
  }
}

void Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!Cancelled()) {
      on_cancel_.push_back(std::move(fn));
      return;
    }
  }
  // Runs outside the lock, as the callbacks in `Cancel` do.
  fn();
}

}  // namespace corvane::sync
