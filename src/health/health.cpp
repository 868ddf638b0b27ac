// The registry behind health::Check: the watched locks in one list under a
// mutex held only to add, remove or read them; the probes in another list
// under a mutex that Check holds while it calls them, so that a probe is
// never called once its registration is gone (unregistering waits for a
// running Check, at most the bound per probe).
#include "health/health.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::health {
namespace {

using Clock = std::chrono::steady_clock;

struct NamedProbe {
  std::uint64_t id;
  std::string name;
  Probe probe;
};

struct Registry {
  std::mutex watches_mu;
  std::vector<const LockWatch*> watches;  // guarded by watches_mu
  std::mutex probes_mu;
  std::vector<NamedProbe> probes;  // guarded by probes_mu
  std::uint64_t next_id = 1;       // guarded by probes_mu
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: used until _Exit
  return *r;
}

std::int64_t Ticks(Clock::time_point t) {
  return std::max<std::int64_t>(1, std::chrono::duration_cast<base::Duration>(t.time_since_epoch()).count());
}

void Unregister(std::uint64_t id) {
  if (id == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.probes_mu);
  std::erase_if(r.probes, [id](const NamedProbe& p) { return p.id == id; });
}

}  // namespace

LockWatch::LockWatch(std::string name) : name_(std::move(name)) {
  Registry& r = registry();
  std::lock_guard lock(r.watches_mu);
  r.watches.push_back(this);
}

LockWatch::~LockWatch() {
  Registry& r = registry();
  std::lock_guard lock(r.watches_mu);
  std::erase(r.watches, this);
}

LockWatch::Held::Held(LockWatch& watch) : watch_(watch) {
  watch_.since_.store(Ticks(Clock::now()), std::memory_order_relaxed);
}

LockWatch::Held::~Held() { watch_.since_.store(0, std::memory_order_relaxed); }

std::optional<base::Duration> LockWatch::HeldFor(Clock::time_point now) const {
  const std::int64_t since = since_.load(std::memory_order_relaxed);
  if (since == 0) return std::nullopt;
  return base::Duration(std::max<std::int64_t>(0, Ticks(now) - since));
}

ProbeRegistration::~ProbeRegistration() { Unregister(id_); }

ProbeRegistration::ProbeRegistration(ProbeRegistration&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ProbeRegistration& ProbeRegistration::operator=(ProbeRegistration&& other) noexcept {
  if (this != &other) {
    Unregister(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ProbeRegistration RegisterProbe(std::string name, Probe probe) {
  Registry& r = registry();
  std::lock_guard lock(r.probes_mu);
  const std::uint64_t id = r.next_id++;
  r.probes.push_back(NamedProbe{id, std::move(name), std::move(probe)});
  return ProbeRegistration(id);
}

base::Error Check(base::Duration bound) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.watches_mu);
    const Clock::time_point now = Clock::now();
    for (const LockWatch* w : r.watches) {
      const std::optional<base::Duration> held = w->HeldFor(now);
      if (held && *held > bound) {
        return base::Error("lock " + w->name() + " held for " + base::FormatDuration(*held) + " (bound " +
                           base::FormatDuration(bound) + ")");
      }
    }
  }
  std::lock_guard lock(r.probes_mu);
  for (const NamedProbe& p : r.probes) {
    if (base::Error err = p.probe(bound); !err.ok()) return base::Error::Wrap(p.name, err);
  }
  return {};
}

}  // namespace corvane::health
