// Thread starts that fail as values.
//
// std::thread reports a thread the system cannot create (the tasks limit,
// which the daemon shares with the agent's tools, or memory) by throwing
// std::system_error. StartThread turns that into an Error,
// "thread: resource temporarily unavailable", for its caller to handle:
// every thread of the daemon is started through it.
//
// Thread safety: may be called from any thread; the test seam too.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace corvane::base {

namespace detail {
// The failure the test seam has armed for this start, if any; counts the start.
Error InjectedThreadFailure();
}  // namespace detail

// Starts `body` on a new thread. On failure `body` has been destroyed without
// running.
template <typename F>
Result<std::thread> StartThread(F&& body) {
  if (Error injected = detail::InjectedThreadFailure(); !injected.ok()) return injected;
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return Error::FromErrno("thread", e.code().value());
  }
}

namespace testing {
// Makes the n-th StartThread from now on (1 for the next one) fail as the
// system would with EAGAIN; every later start succeeds. 0 disarms.
void FailNthThreadStart(int n);
}  // namespace testing

}  // namespace corvane::base
