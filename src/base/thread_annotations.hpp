// Lock annotations for clang's thread-safety analysis, and a mutex that
// carries them.
//
// `GUARDED_BY(mu)` on a member says it is read and written only with `mu`
// held; `REQUIRES(mu)` on a function that its caller holds `mu`. `Mutex` is a
// std::mutex the analysis knows as a capability; `MutexLock` holds one for a
// scope, and `CondVar` waits on such a scope. A condition-variable predicate
// runs with the lock held, which the analysis cannot see from inside the
// lambda: it states so with `mu.AssertHeld()`. With g++ the macros expand to
// nothing; the clang builds (-Wthread-safety) check them.
//
// Thread safety: Mutex, MutexLock and CondVar are what their std
// counterparts are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define CORVANE_TSA(x) __attribute__((x))
#else
#define CORVANE_TSA(x)
#endif

#define CAPABILITY(x) CORVANE_TSA(capability(x))
#define SCOPED_CAPABILITY CORVANE_TSA(scoped_lockable)
#define GUARDED_BY(x) CORVANE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) CORVANE_TSA(pt_guarded_by(x))
#define REQUIRES(...) CORVANE_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVANE_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CORVANE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVANE_TSA(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CORVANE_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_TSA(no_thread_safety_analysis)

namespace corvane::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock (checked by nothing).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A std::condition_variable that waits on a MutexLock's scope.
class CondVar {
 public:
  template <typename Pred>
  void Wait(MutexLock& lock, Pred ready) {
    cv_.wait(lock.lock_, std::move(ready));
  }
  // False when the time ran out with `ready` still false.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> d, Pred ready) {
    return cv_.wait_for(lock.lock_, d, std::move(ready));
  }
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Dur> t, Pred ready) {
    return cv_.wait_until(lock.lock_, t, std::move(ready));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace corvane::base
