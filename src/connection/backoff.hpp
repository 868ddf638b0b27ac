// The reconnect delays: the interval doubled after each failed connection
// up to a cap, and the share of it drawn at random so that a fleet that lost
// one API together does not dial it again in lock-step.
//
// Threads: pure functions of their arguments (the generator is the
// caller's); callable from any thread.
#pragma once

#include <cstdint>
#include <random>

#include "base/duration.hpp"

namespace corvane::connection {

// `interval` doubled `n` times, at most `max` (and never overflowing).
base::Duration DoubledDelay(base::Duration interval, base::Duration max, std::int64_t n);
// A delay drawn uniformly from [(1 - j) * d, d], j taken within 0..1.
base::Duration Jitter(base::Duration d, double j, std::mt19937_64& rng);
// A seed from the kernel's random source, or the clock and the process id
// when that fails: the jitter spreads dials over time and guards no secret.
std::uint64_t JitterSeed();

}  // namespace corvane::connection
