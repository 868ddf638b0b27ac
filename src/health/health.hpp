// Health answers one question for the service manager's watchdog: is the
// daemon still making progress, or is some part of it stuck?
//
// Parts register what can be checked from outside: a `LockWatch` beside each
// mutex, which records (one atomic store) since when the mutex is held, and
// named probes, callbacks that prove a thread still answers (the connection
// client's probe posts a no-op to its io thread and waits for it). `Check`
// runs through all of them and returns the first failure, naming the part.
// `Watchdog` (watchdog.hpp) calls it before each ping.
//
// Thread safety: everything here may be used from any thread. A LockWatch and
// a ProbeRegistration unregister in their destructors; Check never calls a
// probe after its registration is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace corvane::health {

// Watches one mutex (or any exclusive section). Hold a `Held` scope while the
// mutex is held:
//
//   std::lock_guard lock(mu_);
//   health::LockWatch::Held held(mu_watch_);
//
// Only one holder at a time: not for shared locks.
class LockWatch {
 public:
  explicit LockWatch(std::string name);
  ~LockWatch();
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

  class Held {
   public:
    explicit Held(LockWatch& watch);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    LockWatch& watch_;
  };

  const std::string& name() const { return name_; }
  // How long the section has been held at `now` (steady clock); none when
  // it is not held.
  std::optional<base::Duration> HeldFor(std::chrono::steady_clock::time_point now) const;

 private:
  const std::string name_;
  // Steady-clock nanoseconds since its epoch at which the section was
  // entered; 0 while nobody holds it.
  std::atomic<std::int64_t> since_{0};
};

// Proves that a part answers within `bound`; an error says why it does not.
using Probe = std::function<base::Error(base::Duration bound)>;

// Keeps a probe registered while it lives.
class ProbeRegistration {
 public:
  ProbeRegistration() = default;
  ~ProbeRegistration();
  ProbeRegistration(ProbeRegistration&& other) noexcept;
  ProbeRegistration& operator=(ProbeRegistration&& other) noexcept;

 private:
  friend ProbeRegistration RegisterProbe(std::string name, Probe probe);
  explicit ProbeRegistration(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;  // 0: nothing registered
};

[[nodiscard]] ProbeRegistration RegisterProbe(std::string name, Probe probe);

// None when every watched lock has been held for at most `bound` and every
// probe passes within `bound`; else the first failure:
//   "lock bridge held for 12.5s (bound 7.5s)", "io thread: no answer in 7.5s".
// A probe that ignores its bound and blocks holds Check up with it: the
// watchdog then stops pinging, which is the right outcome for a stuck part.
base::Error Check(base::Duration bound);

}  // namespace corvane::health
