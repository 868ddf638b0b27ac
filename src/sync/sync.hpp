// Concurrency primitives: done signal, cancellation context, bounded queue,
// and waiting for the first of several of them.
//
// `DoneSignal` fires at most once; any number of threads may wait for it or
// test it. A `Context` is a node of a cancellation tree: cancelling it fires
// its done signal and cancels every context derived from it; its error after
// cancellation is the one cancellation error, `Canceled()`, which callers
// recognise by identity (`err.Is(sync::Canceled())`). `BoundedQueue` is a FIFO
// of fixed capacity whose `TryPut` refuses at once when full. All three are
// `Waitable`, so `WaitAny` can wait for the first of several with a timeout.
//
// Thread safety: every operation of every type here may be called from any
// thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"

namespace corvane::sync {

struct Waiter;

// Something `WaitAny` can wait on. Subclasses call `NotifyWaiters` after every
// change that may make `Ready` true, without holding their own lock (a queue
// only when it stops being empty: see `DeferredWakeups`).
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // True when a wait on this would not block now.
  virtual bool Ready() const = 0;

 protected:
  // Virtual so that a subclass may wake its consumer some other way.
  virtual void NotifyWaiters() const;
  // `NotifyWaiters`, or, inside a `DeferredWakeups` scope on this thread, at
  // the end of that scope (see there).
  void NotifyWaitersDeferrable() const;
  // Takes a deferred wake-up back: it is given now.
  void NotifyWaitersNow() const;

 private:
  friend std::optional<std::size_t> WaitAny(std::initializer_list<const Waitable*>,
                                            std::optional<base::Duration>);
  friend class DeferredWakeups;
  void Subscribe(Waiter* w) const;
  void Unsubscribe(Waiter* w) const;

  mutable std::mutex waiters_mu_;
  mutable std::vector<Waiter*> waiters_;  // guarded by waiters_mu_
};

// Holds back, on the calling thread, the wake-ups that `BoundedQueue::TryPut`
// owes to `WaitAny` waiters, until the scope ends: a producer that puts many
// values in a row wakes a waiting consumer once, with the whole run ready for
// it, rather than at the first value. A queue that fills to a quarter of its
// capacity wakes its waiters at once all the same, so a consumer never starts
// late enough to find it full. `Take` callers are woken at once as before.
// Scopes nest (the inner one hands its wake-ups to the outer one). Every queue
// put to in a scope must outlive the scope.
//
// The scope is thread-local: it holds back only what the thread that created
// it puts, and it must end on that thread. It acts on whatever `Waitable` is
// put to through `NotifyWaitersDeferrable`, not only `BoundedQueue`: the
// agent's output readers open one per read, and the lines they queue reach
// the connection's `SendQueue`, whose `NotifyWaiters` override wakes the io
// thread rather than `WaitAny` waiters. At the end of the outermost scope
// each held queue's (virtual) `NotifyWaiters` is called once, on this thread
// (the scope itself holds no lock). More than 8 distinct queues in one scope:
// the ninth and later are woken at once.
class DeferredWakeups {
 public:
  DeferredWakeups();
  ~DeferredWakeups();
  DeferredWakeups(const DeferredWakeups&) = delete;
  DeferredWakeups& operator=(const DeferredWakeups&) = delete;

  // Gives the wake-ups held so far.
  void Flush();

 private:
  friend class Waitable;
  static constexpr std::size_t kSlots = 8;
  DeferredWakeups* outer_;
  const Waitable* held_[kSlots];
  std::size_t count_ = 0;
};

// Waits until one of `items` is ready, or until `timeout` has elapsed on the
// monotonic clock (no timeout: wait without end). Returns the index of the
// first ready item in the list, or nothing on timeout. Readiness of a queue
// means it was not empty at that moment; another consumer may still win it.
std::optional<std::size_t> WaitAny(std::initializer_list<const Waitable*> items,
                                   std::optional<base::Duration> timeout = std::nullopt);

// A one-shot signal.
class DoneSignal final : public Waitable {
 public:
  // Fires the signal; returns true for the call that fired it, false when it
  // had fired already.
  bool Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  void Wait() const;
  // Returns true when fired within `timeout`.
  bool WaitFor(base::Duration timeout) const;
  bool Ready() const override { return Fired(); }

 private:
  std::atomic<bool> fired_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// The cancellation error: "context canceled". One value, compared by identity.
const base::Error& Canceled();

class Context;
using ContextPtr = std::shared_ptr<Context>;

// A cancellable context. Created only through `Background` and `WithCancel`.
class Context final : public Waitable {
 public:
  // A new root context.
  static ContextPtr Background();
  // A new context that is cancelled when `parent` is (at once when it already
  // is), or by its own `Cancel`.
  static ContextPtr WithCancel(const ContextPtr& parent);

  // Cancels this context and every context derived from it. Idempotent.
  void Cancel();
  // Calls `fn` once, on the thread that cancels this context (at once, on
  // the caller's thread, when it already is). `fn` must not wait: it runs
  // inside Cancel, typically to post work to an event loop.
  void OnCancel(std::function<void()> fn);
  bool Cancelled() const { return done_.Fired(); }
  // No error before cancellation; `Canceled()` after it.
  base::Error Err() const { return Cancelled() ? Canceled() : base::Error(); }
  const DoneSignal& Done() const { return done_; }
  bool Ready() const override { return Cancelled(); }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  struct Key {};

 public:
  explicit Context(Key) {}

 private:
  DoneSignal done_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Context>> children_;  // guarded by mu_
  std::vector<std::function<void()>> on_cancel_;  // guarded by mu_
};

// A FIFO queue of fixed capacity.
template <typename T>
class BoundedQueue final : public Waitable {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity), urgent_(capacity / 4 > 1 ? capacity / 4 : 2) {}

  // Puts `v` at the back without waiting; false (and `v` untouched) when full.
  // `WaitAny` waiters are woken only when the queue stops being empty: one
  // that waits has seen it empty after subscribing, so the put that ends that
  // emptiness is the one that owes it the wake-up.
  bool TryPut(T&& v) {
    std::size_t n;
    bool takers;
    {
      base::MutexLock lock(mu_);
      n = items_.size();
      if (n >= capacity_) return false;
      items_.push_back(std::move(v));
      ++n;
      takers = takers_ > 0;
    }
    if (takers) cv_.NotifyOne();
    if (n == 1) {
      NotifyWaitersDeferrable();
    } else if (n == urgent_) {
      NotifyWaitersNow();
    }
    return true;
  }
  bool TryPut(const T& v) {
    T copy(v);
    return TryPut(std::move(copy));
  }

  // Takes the front value without waiting.
  std::optional<T> TryTake() {
    base::MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Takes the front value, waiting while the queue is empty.
  T Take() {
    base::MutexLock lock(mu_);
    ++takers_;
    cv_.Wait(lock, [&] {
      mu_.AssertHeld();
      return !items_.empty();
    });
    --takers_;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Moves up to `max` values from the front to the back of `out`, without
  // waiting; returns how many were moved.
  std::size_t TakeUpTo(std::vector<T>& out, std::size_t max) {
    base::MutexLock lock(mu_);
    std::size_t n = 0;
    while (n < max && !items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++n;
    }
    return n;
  }

  std::size_t size() const {
    base::MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  bool Ready() const override { return size() > 0; }

 private:
  const std::size_t capacity_;
  const std::size_t urgent_;  // a held wake-up is given once this many wait
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  std::size_t takers_ GUARDED_BY(mu_) = 0;  // Take callers waiting
};

}  // namespace corvane::sync
