#include "loop/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sync/sync.hpp"

namespace corvane::loop {
namespace {

using namespace std::chrono_literals;

// Call runs on the loop thread and hands the result back; from the loop
// thread itself it runs at once (a handler that calls it does not wait for
// itself); before Start it runs on the caller.
TEST(LoopTest, CallRunsOnTheLoopAndNeverWaitsForItself) {
  Loop loop;
  EXPECT_FALSE(loop.Running());
  EXPECT_EQ(loop.Call([&] { return std::this_thread::get_id(); }), std::this_thread::get_id());

  ASSERT_TRUE(loop.Start().ok());
  ASSERT_TRUE(loop.Start().ok()) << "a second start changes nothing";
  const std::thread::id on_loop = loop.Call([&] { return std::this_thread::get_id(); });
  EXPECT_NE(on_loop, std::this_thread::get_id());
  EXPECT_FALSE(loop.RunsHere());
  const std::string nested = loop.Call([&] {
    EXPECT_TRUE(loop.RunsHere());
    return loop.Call([&] { return std::string(std::this_thread::get_id() == on_loop ? "inline" : "elsewhere"); });
  });
  EXPECT_EQ(nested, "inline");

  // Many callers at once: each gets its own result.
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      for (int j = 0; j < 200; ++j) {
        if (loop.Call([&] { return i * 1000 + j; }) == i * 1000 + j) right.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right.load(), 8 * 200);
}

// Stop runs what was posted before it, in order, and leaves a timer that has
// not fired behind; the loop starts again afterwards.
TEST(LoopTest, StopRunsWhatWasPostedAndTheLoopStartsAgain) {
  Loop loop;
  ASSERT_TRUE(loop.Start().ok());
  std::vector<int> order;
  sync::DoneSignal gate;
  loop.Post([&] { gate.Wait(); });
  for (int i = 0; i < 3; ++i) loop.Post([&order, i] { order.push_back(i); });
  bool timer_fired = false;
  boost::asio::steady_timer timer(loop.context(), 1h);
  timer.async_wait([&](const boost::system::error_code& ec) { timer_fired = !ec; });
  gate.Fire();
  loop.Stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(timer_fired);
  EXPECT_FALSE(loop.Running());

  ASSERT_TRUE(loop.Start().ok());
  EXPECT_EQ(loop.Call([] { return 7; }), 7);
  loop.Call([&] { timer.cancel(); });
  loop.Stop();  // before the timer goes
}

}  // namespace
}  // namespace corvane::loop
