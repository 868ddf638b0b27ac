// The watchdog's thread: a fixed schedule of ticks every half period on the
// steady clock; at each tick one health check and, when it passes, one ping.
#include "health/watchdog.hpp"

#include <chrono>
#include <utility>

#include "base/thread.hpp"
#include "health/health.hpp"
#include "log/log.hpp"

namespace corvane::health {

Watchdog::Watchdog(base::Duration period, Ping ping) : period_(period), ping_(std::move(ping)) {}

base::Result<std::unique_ptr<Watchdog>> Watchdog::Start(base::Duration period, Ping ping) {
  std::unique_ptr<Watchdog> dog(new Watchdog(period, std::move(ping)));
  Watchdog* const self = dog.get();
  base::Result<std::thread> thread = base::StartThread([self] { self->loop(); });
  if (!thread.ok()) return thread.error();
  dog->thread_ = std::move(thread).value();
  return dog;
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Cancel() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void Watchdog::Stop() {
  Cancel();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Watchdog::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Watchdog::loop() {
  const base::Duration interval = period_ / 2;
  const base::Duration bound = period_ / 4;
  bool failing = false;
  bool ping_failing = false;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, next, [this] { return stopped_; })) return;
    }
    next += interval;
    // A tick missed (the machine slept, a check took long): start afresh
    // rather than ping in a burst.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;

    base::Error err = Check(bound);
    if (stopped()) return;
    if (!err.ok()) {
      if (!failing) log::Err("Watchdog check failed", {{"error", err}});
      failing = true;
      continue;
    }
    if (failing) log::Info("Watchdog check passed again");
    failing = false;
    if (base::Error ping_err = ping_(); !ping_err.ok()) {
      if (!ping_failing) log::Warn("Failed to notify the service manager", {{"error", ping_err}});
      ping_failing = true;
    } else {
      ping_failing = false;
    }
  }
}

}  // namespace corvane::health
