// Loop: the daemon's event loop, one io_context run by one thread.
//
// The API connection (its socket and timers) and the agent CLI (its pipes,
// its pidfd, its timers) share one Loop, so that a line the agent prints is
// read, queued and written to the socket on one thread, with no hand-off to
// another core on the way. A component built without a loop of its caller
// makes one of its own (the unit tests do).
//
// Threads: `Start`, `Stop`, `Post`, `Call` and `RunsHere` from any thread;
// what is posted runs on the loop thread, one handler at a time, in the
// order posted. `Call` from the loop thread runs its function at once (it
// never waits for itself). Ownership: the Loop owns its io_context and its
// thread; destroying it stops the thread, and handlers still pending are
// destroyed without running.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::loop {

class Loop {
 public:
  Loop();
  ~Loop();  // NOLINT(bugprone-exception-escape): see loop.cpp
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& context();
  // Starts the loop thread; nothing once it runs. Fails when the thread
  // cannot be created ("thread: …").
  base::Error Start();
  // Runs the handlers already posted, then ends the thread. The loop can be
  // started again.
  void Stop();
  bool Running() const;
  // True on the loop thread.
  bool RunsHere() const;
  void Post(std::function<void()> fn);
  // Calls `fn` on the loop each time `fd` is readable, until the loop is
  // destroyed; `fd` stays the caller's and must outlive the loop.
  void OnReadable(int fd, std::function<void()> fn);
  // Calls `fn` on the loop once `delay` has passed (never, should the loop
  // stop first).
  void After(base::Duration delay, std::function<void()> fn);

  // Runs `fn` on the loop thread and returns its result: at once on the loop
  // thread, otherwise posted and waited for. A loop that is not running runs
  // it on the caller's thread (nothing else touches the loop's objects then).
  template <typename F>
  auto Call(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (RunsHere() || !Running()) return fn();
    Completion done;
    if constexpr (std::is_void_v<R>) {
      Post([&] {
        fn();
        done.Complete();
      });
      done.Wait();
    } else {
      std::optional<R> result;
      Post([&] {
        result.emplace(fn());
        done.Complete();
      });
      done.Wait();
      return std::move(*result);
    }
  }

 private:
  // A one-time signal that may be destroyed as soon as Wait returns (the
  // loop thread touches nothing of it after the waiter can see it done).
  class Completion {
   public:
    void Complete() {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_one();
    }
    void Wait() {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_; });
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
  };

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::loop
