#include "connection/backoff.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace corvane::connection {

base::Duration DoubledDelay(base::Duration interval, base::Duration max, std::int64_t n) {
  base::Duration d = interval;
  if (d >= max) return max;
  if (d.count() <= 0) return d;
  // Doubling stops as soon as the next step would pass the cap, so the
  // product never overflows.
  for (std::int64_t i = 0; i < n; ++i) {
    if (d.count() > max.count() / 2) return max;
    d *= 2;
  }
  return std::min(d, max);
}

base::Duration Jitter(base::Duration d, double j, std::mt19937_64& rng) {
  if (!(j > 0) || d.count() <= 0) return d;  // NaN counts as 0
  const std::int64_t n = d.count();
  const double span = std::min(j, 1.0) * static_cast<double>(n);
  // Near the top of the range the double may round above n: then the
  // whole of [0, n] is the range.
  const std::int64_t lo = span >= static_cast<double>(n) ? 0 : n - static_cast<std::int64_t>(span);
  return base::Duration(std::uniform_int_distribution<std::int64_t>(lo, n)(rng));
}

std::uint64_t JitterSeed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         (static_cast<std::uint64_t>(::getpid()) << 32);
}

}  // namespace corvane::connection
