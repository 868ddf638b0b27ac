// The notification protocol against a real datagram socket: what arrives, for
// path and abstract addresses; nothing sent without NOTIFY_SOCKET; the
// watchdog period read from the environment; faults reported as errors.
#include "notify/notify.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <cstdlib>
#include <string>

#include "notify_socket.hpp"

namespace corvane::notify {
namespace {

using std::chrono::milliseconds;
using testutil::NotifySocket;

// The sender's settings live in process environment variables and in state that outlasts a single
// call: after Stopping(), for example, later Status() and Ready() calls send nothing. The fixture
// therefore pairs each change of the environment with testing::Reset(), so that no test inherits
// settings or a stop from the one before. Most tests bind a NotifySocket, point the sender at it,
// call the sender and compare the datagrams received.
class NotifyTest : public ::testing::Test {
 protected:
  // Clearing before the test also removes variables inherited from whatever started the test
  // program.
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    // Comes after the variables are gone, so nothing set earlier is picked up again.
    testing::Reset();
  }
  // Replaces an earlier address, so loops can call it once per round without Clear().
  static void Use(const std::string& socket_name) {
    ::setenv("NOTIFY_SOCKET", socket_name.c_str(), 1);
    testing::Reset();
  }
};

TEST_F(NotifyTest, MessagesArriveOnPathAndAbstractSockets) {
  // The process id keeps test programs running at the same time from binding the same name.
  const std::string names[] = {
      "/tmp/corvane-notify-test-" + std::to_string(::getpid()),
      "@corvane-notify-test-" + std::to_string(::getpid()),
  };
  for (const std::string& name : names) {
    // Bound before the first send; with no socket at the path, Ready() would return an error.
    NotifySocket sock(name);
    Use(name);
    ASSERT_TRUE(Ready().ok()) << name;
    EXPECT_EQ(sock.Receive(milliseconds(2000)), "READY=1") << name;
    ASSERT_TRUE(Status("connected to api.example.com").ok());
    EXPECT_EQ(sock.Receive(milliseconds(2000)), "STATUS=connected to api.example.com");
    // A line feed would start an assignment of its own.
    ASSERT_TRUE(Status("dial failed:\nREADY=1").ok());
    EXPECT_EQ(sock.Receive(milliseconds(2000)), "STATUS=dial failed: READY=1");
    ASSERT_TRUE(Watchdog().ok());
    EXPECT_EQ(sock.Receive(milliseconds(2000)), "WATCHDOG=1");
    ASSERT_TRUE(Stopping().ok());
    EXPECT_EQ(sock.Receive(milliseconds(2000)), "STOPPING=1");
    // A zero timeout is enough, as a local datagram is already queued when its send returns.
    EXPECT_EQ(sock.Receive(milliseconds(0)), std::nullopt) << "one datagram per message";
  }
}

// systemd 253 and later refuse a RELOADING=1 without the monotonic time at
// which the reload began; each reload ends with one READY=1; nothing of a
// reload is told while the service is still starting.
TEST_F(NotifyTest, ReloadingCarriesTheMonotonicTime) {
  const std::string name = "@corvane-notify-reload-" + std::to_string(::getpid());
  NotifySocket sock(name);
  Use(name);
  auto usec_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
  };
  // Still starting: a reload then is no state of the service's.
  EXPECT_TRUE(Reloading().ok());
  EXPECT_TRUE(Reloaded().ok());
  EXPECT_EQ(sock.Receive(milliseconds(100)), std::nullopt);
  ASSERT_TRUE(Ready().ok());
  EXPECT_EQ(sock.Receive(milliseconds(2000)), "READY=1");

  const std::uint64_t before = usec_now();
  ASSERT_TRUE(Reloading().ok());
  const std::uint64_t after = usec_now();
  const std::optional<std::string> got = sock.Receive(milliseconds(2000));
  ASSERT_TRUE(got.has_value());
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(got->substr(0, prefix.size()), prefix) << *got;
  const std::string digits = got->substr(prefix.size());
  ASSERT_FALSE(digits.empty());
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << *got;
  const std::uint64_t stamp = std::stoull(digits);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  ASSERT_TRUE(Reloaded().ok());
  EXPECT_EQ(sock.Receive(milliseconds(2000)), "READY=1");
  EXPECT_TRUE(Reloaded().ok());
  EXPECT_EQ(sock.Receive(milliseconds(100)), std::nullopt) << "one READY=1 per reload";
  // Like READY=1, nothing after the stop was announced.
  ASSERT_TRUE(Reloading().ok());
  EXPECT_NE(sock.Receive(milliseconds(2000)), std::nullopt);
  ASSERT_TRUE(Stopping().ok());
  EXPECT_EQ(sock.Receive(milliseconds(2000)), "STOPPING=1");
  EXPECT_TRUE(Reloaded().ok());
  EXPECT_TRUE(Reloading().ok());
  EXPECT_EQ(sock.Receive(milliseconds(100)), std::nullopt);
}

// The connection loop may still be winding down when main announces the
// stop: its "reconnecting" status must not follow STOPPING=1.
TEST_F(NotifyTest, NoStatusOrReadinessAfterStopping) {
  const std::string name = "@corvane-notify-stop-" + std::to_string(::getpid());
  NotifySocket sock(name);
  Use(name);
  ASSERT_TRUE(Stopping().ok());
  EXPECT_EQ(sock.Receive(milliseconds(2000)), "STOPPING=1");
  // A suppressed message still reports success, so only the silent socket below shows that it was
  // dropped.
  EXPECT_TRUE(Status("reconnecting in 5s").ok());
  EXPECT_TRUE(Ready().ok());
  EXPECT_EQ(sock.Receive(milliseconds(100)), std::nullopt);
  // The watchdog is main's to cancel; a ping still goes out.
  ASSERT_TRUE(Watchdog().ok());
  EXPECT_EQ(sock.Receive(milliseconds(2000)), "WATCHDOG=1");
}

TEST_F(NotifyTest, NothingWithoutNotifySocket) {
  const std::string name = "@corvane-notify-unset-" + std::to_string(::getpid());
  NotifySocket sock(name);
  // The nullptr round depends on SetUp() having unset the variable and must come first, since no
  // round removes what an earlier one set.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value) ::setenv("NOTIFY_SOCKET", value, 1);
    testing::Reset();
    EXPECT_TRUE(Ready().ok());
    EXPECT_TRUE(Status("x").ok());
    EXPECT_TRUE(Watchdog().ok());
  }
  // One check after the loop covers the calls of both rounds.
  EXPECT_EQ(sock.Receive(milliseconds(100)), std::nullopt);
}

TEST_F(NotifyTest, FaultsAreErrors) {
  struct Case {
    std::string socket;
    std::string error;
  };
  const std::string missing = "/tmp/corvane-notify-missing-" + std::to_string(::getpid());
  // The first two cases fail in the send: a path without a file is not found, while an unbound
  // abstract name is refused. The last address has 121 characters, more than the 108 bytes Linux
  // gives sun_path.
  const Case cases[] = {
      {missing, "notify: sendto " + missing + ": no such file or directory"},
      {"@corvane-notify-nobody-" + std::to_string(::getpid()),
       "notify: sendto @corvane-notify-nobody-" + std::to_string(::getpid()) + ": connection refused"},
      {"relative/path", "notify: unsupported NOTIFY_SOCKET address: relative/path"},
      {"/" + std::string(120, 'x'), "notify: NOTIFY_SOCKET address too long: /" + std::string(120, 'x')},
  };
  for (const Case& c : cases) {
    Use(c.socket);
    EXPECT_EQ(Ready().text(), c.error);
  }
}

TEST_F(NotifyTest, AFullQueueDropsMessagesWithoutWaiting) {
  // Nobody reads: the socket's queue fills, and each further message fails
  // at once instead of blocking the caller.
  const std::string name = "@corvane-notify-full-" + std::to_string(::getpid());
  NotifySocket sock(name);
  Use(name);
  base::Error last;
  // Stops at the first error. The limit of 5000 ends the loop if no send ever fails, and the text
  // comparison then reports it.
  for (int i = 0; i < 5000 && last.ok(); ++i) last = Watchdog();
  EXPECT_EQ(last.text(), "notify: sendto " + name + ": resource temporarily unavailable");
  sock.Drain();
  EXPECT_TRUE(Watchdog().ok()) << "sends again once there is room";
}

TEST_F(NotifyTest, WatchdogPeriodFromTheEnvironment) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* usec;  // nullptr: unset
    std::string pid;   // empty: unset
    std::optional<std::chrono::milliseconds> want;
  };
  // Microseconds become milliseconds, so 250000 gives 250. The period counts only when the pid is
  // unset or this process's own.
  const Case cases[] = {
      {"30000000", "", std::chrono::milliseconds(30000)},
      {"250000", me, std::chrono::milliseconds(250)},
      {"30000000", std::to_string(::getpid() + 1), std::nullopt},  // another process's watchdog
      {"30000000", "junk", std::nullopt},
      {nullptr, "", std::nullopt},
      {"0", "", std::nullopt},       // watchdog off
      {"-5", "", std::nullopt},      // not a number the manager writes
      {"12s", "", std::nullopt},
      {"", "", std::nullopt},
      {"99999999999999999999999", "", std::nullopt},  // does not fit
  };
  for (const Case& c : cases) {
    // Each case sets only the variables it has; without this, the pid "junk" would linger into the
    // cases after it.
    Clear();
    if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    testing::Reset();
    const std::optional<base::Duration> got = WatchdogPeriod();
    const std::string label = std::string(c.usec ? c.usec : "(unset)") + " pid " + c.pid;
    // Stops on a mismatch, so *c.want below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << label;
    if (got) {
      EXPECT_EQ(*got, *c.want) << label;
    }
  }
}

TEST_F(NotifyTest, TakeEnvironmentKeepsTheSettingsAndHidesThemFromChildren) {
  const std::string name = "@corvane-notify-take-" + std::to_string(::getpid());
  NotifySocket sock(name);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  // Neither Use() nor Reset() runs after the variables are set, so the sender has to get them
  // through this call.
  TakeEnvironment();
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
  EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  // The variable is already gone, so the 2000000 microseconds must come from the kept copy.
  EXPECT_EQ(WatchdogPeriod(), base::Duration(std::chrono::seconds(2)));
  ASSERT_TRUE(Ready().ok());
  EXPECT_EQ(sock.Receive(milliseconds(2000)), "READY=1");
}

}  // namespace
}  // namespace corvane::notify
