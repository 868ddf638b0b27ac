#include "base/thread.hpp"

#include <atomic>
#include <cerrno>

namespace corvane::base {
namespace {
// Starts left before the armed failure; 0 when none is armed.
std::atomic<int> g_starts_to_failure{0};
}  // namespace

namespace detail {

Error InjectedThreadFailure() {
  int left = g_starts_to_failure.load(std::memory_order_relaxed);
  while (left > 0) {
    if (g_starts_to_failure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left == 1) return Error::FromErrno("thread", EAGAIN);
      return {};
    }
  }
  return {};
}

}  // namespace detail

namespace testing {
void FailNthThreadStart(int n) { g_starts_to_failure.store(n > 0 ? n : 0, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace corvane::base
