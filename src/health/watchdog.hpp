// Watchdog pings the service manager (WATCHDOG=1) every half period, but only
// after `health::Check` has passed: a daemon with a stuck part falls silent
// and the service manager restarts it once the period has gone by.
//
// The check's bound is a quarter of the period, so a check that waits its
// full bound still leaves the next ping well inside the period. The first
// failed check of an episode is logged at error level ("Watchdog check
// failed" with `error`), the first passing check after it at info level.
//
// Thread safety: one thread of its own, started by Start and joined by Stop
// (or the destructor); Stop and Cancel may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace corvane::health {

class Watchdog {
 public:
  using Ping = std::function<base::Error()>;
  // Starts the pings; `ping` sends one keep-alive (notify::Watchdog in the
  // daemon). Fails when the thread cannot be created.
  static base::Result<std::unique_ptr<Watchdog>> Start(base::Duration period, Ping ping);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Ends the pings; returns once the thread has ended (a check under way is
  // waited for, at most its bound per probe).
  void Stop();
  // Ends the pings without waiting: for a shutdown that must not be held up
  // by a stuck part. A check under way sends nothing and logs nothing.
  void Cancel();

 private:
  Watchdog(base::Duration period, Ping ping);
  void loop();
  bool stopped();

  const base::Duration period_;
  const Ping ping_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace corvane::health
