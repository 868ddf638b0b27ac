// Health checks and the watchdog that depends on them. The watchdog cases run
// the real thread against a datagram socket standing in for the service
// manager, and wedge one part on purpose: a watched lock held too long, or an
// io thread (a small task loop like the connection client's) blocked in a
// task, found by a probe that posts a no-op to it.
#include "health/health.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "health/watchdog.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "notify_socket.hpp"

namespace corvane::health {
namespace {

using std::chrono::milliseconds;

// A task loop on a thread of its own: the shape of an io thread.
class TaskThread {
 public:
  TaskThread() : thread_([this] { loop(); }) {}
  ~TaskThread() {
    Post(nullptr);
    thread_.join();
  }
  // nullptr ends the loop.
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  // The probe the connection client registers for its io thread.
  base::Error Probe(base::Duration bound) {
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> done = answered->get_future();
    Post([answered] { answered->set_value(); });
    if (done.wait_for(bound) != std::future_status::ready) {
      return base::Error("no answer in " + base::FormatDuration(bound));
    }
    return {};
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;
      task();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

TEST(HealthCheckTest, LocksAndProbes) {
  EXPECT_TRUE(Check(milliseconds(1)).ok()) << "nothing registered";

  LockWatch bridge("bridge");
  LockWatch client("client");
  EXPECT_TRUE(Check(milliseconds(1)).ok()) << "nothing held";
  {
    LockWatch::Held held(client);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(Check(milliseconds(10'000)).ok()) << "held within the bound";
    const base::Error err = Check(milliseconds(5));
    EXPECT_EQ(err.text().rfind("lock client held for ", 0), 0u) << err.text();
    EXPECT_NE(err.text().find(" (bound 5ms)"), std::string::npos) << err.text();
  }
  EXPECT_TRUE(Check(milliseconds(5)).ok()) << "released";

  int calls = 0;
  base::Duration seen{0};
  {
    ProbeRegistration ok_probe = RegisterProbe("io thread", [&](base::Duration bound) {
      ++calls;
      seen = bound;
      return base::Error();
    });
    EXPECT_TRUE(Check(milliseconds(7)).ok());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, milliseconds(7)) << "the probe gets the bound";

    // Moved: still registered once.
    ProbeRegistration moved = std::move(ok_probe);
    EXPECT_TRUE(Check(milliseconds(7)).ok());
    EXPECT_EQ(calls, 2);

    ProbeRegistration failing =
        RegisterProbe("reader", [](base::Duration) { return base::Error("no answer in 7ms"); });
    EXPECT_EQ(Check(milliseconds(7)).text(), "reader: no answer in 7ms");

    // A lock held too long is reported first.
    LockWatch::Held held(bridge);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(Check(milliseconds(5)).text().rfind("lock bridge held for ", 0), 0u);
  }
  const int before = calls;
  EXPECT_TRUE(Check(milliseconds(5)).ok()) << "registrations gone with their owners";
  EXPECT_EQ(calls, before) << "an unregistered probe is not called";
}

// Captures the logger's lines through a pipe.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    log::testing::SetOutputFd(fds_[1]);
    log::testing::SetTerminal(false);
  }
  ~LogCapture() {
    log::testing::SetOutputFd(STDERR_FILENO);
    log::testing::SetTerminal(std::nullopt);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Waits until `text` has been logged; everything logged so far is kept.
  bool WaitFor(const std::string& text, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) Read();
    }
    return true;
  }
  const std::string& Text() {
    Read();
    return text_;
  }
  std::size_t Count(const std::string& text) {
    Read();
    std::size_t n = 0;
    for (auto at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1)) ++n;
    return n;
  }

 private:
  void Read() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
  }
  int fds_[2] = {-1, -1};
  std::string text_;
};

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() : sock_("@corvane-watchdog-test-" + std::to_string(::getpid())) {
    ::setenv("NOTIFY_SOCKET", sock_.name().c_str(), 1);
    notify::testing::Reset();
  }
  ~WatchdogTest() override {
    ::unsetenv("NOTIFY_SOCKET");
    notify::testing::Reset();
  }

  // Pings every 500 ms; checks bounded at 250 ms, long enough for a healthy
  // task loop to answer on a loaded machine.
  static constexpr milliseconds kPeriod{1000};

  // A healthy daemon pings; the wedge (entered by `wedge`, left by
  // `release`) stops the pings, is logged once, and the pings resume once
  // the part is released.
  void ExpectWedgeStopsPings(const std::function<void()>& wedge, const std::function<void()>& release,
                             const std::string& error_prefix) {
    base::Result<std::unique_ptr<Watchdog>> started = Watchdog::Start(kPeriod, [] { return notify::Watchdog(); });
    ASSERT_TRUE(started.ok()) << started.error().text();
    Watchdog& dog = *started.value();
    ASSERT_TRUE(sock_.ReceiveUntil("WATCHDOG=1", milliseconds(5000))) << "healthy: pings";
    ASSERT_TRUE(sock_.ReceiveUntil("WATCHDOG=1", milliseconds(5000)));

    wedge();
    ASSERT_TRUE(log_.WaitFor("msg=\"Watchdog check failed\"", milliseconds(5000))) << log_.Text();
    // Every ping of a check that passed before the wedge was seen has been
    // sent by now (the same thread logs the failure after it).
    sock_.Drain();
    std::vector<std::string> seen;
    // Over two ticks and a half.
    EXPECT_FALSE(sock_.ReceiveUntil("WATCHDOG=1", milliseconds(1300), &seen)) << "no ping while wedged";
    EXPECT_TRUE(seen.empty());

    release();
    ASSERT_TRUE(sock_.ReceiveUntil("WATCHDOG=1", milliseconds(5000))) << "pings resume";
    EXPECT_TRUE(log_.WaitFor("level=info msg=\"Watchdog check passed again\"", milliseconds(5000)));
    dog.Stop();

    EXPECT_EQ(log_.Count("msg=\"Watchdog check failed\""), 1u) << "once per episode:\n" << log_.Text();
    const std::string want = "level=error msg=\"Watchdog check failed\" error=\"" + error_prefix;
    EXPECT_NE(log_.Text().find(want), std::string::npos) << log_.Text();
    sock_.Drain();
    EXPECT_EQ(sock_.Receive(milliseconds(700)), std::nullopt) << "no ping after Stop";
  }

  testutil::NotifySocket sock_;
  LogCapture log_;
};

TEST_F(WatchdogTest, WedgedLockStopsPings) {
  LockWatch watch("process");
  std::optional<LockWatch::Held> held;
  ExpectWedgeStopsPings([&] { held.emplace(watch); }, [&] { held.reset(); }, "lock process held for ");
}

TEST_F(WatchdogTest, WedgedIoThreadStopsPings) {
  TaskThread io;
  ProbeRegistration probe = RegisterProbe("io thread", [&io](base::Duration bound) { return io.Probe(bound); });
  std::promise<void> unblock;
  std::shared_future<void> gate = unblock.get_future().share();
  ExpectWedgeStopsPings([&] { io.Post([gate] { gate.wait(); }); }, [&] { unblock.set_value(); },
                        "io thread: no answer in 250ms");
}

TEST_F(WatchdogTest, CancelEndsPingsWithoutWaiting) {
  base::Result<std::unique_ptr<Watchdog>> started = Watchdog::Start(kPeriod, [] { return notify::Watchdog(); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(sock_.ReceiveUntil("WATCHDOG=1", milliseconds(5000)));
  started.value()->Cancel();
  sock_.Drain();
  EXPECT_EQ(sock_.Receive(milliseconds(700)), std::nullopt);
}

}  // namespace
}  // namespace corvane::health
