/*
 * Checks a message bridge from outside: the client settings that setup derives, the life of the
 * agent process during a run, and the fate of agent output with no connection. Tests build their
 * settings with Cfg, pass them to Bridge::Setup and then look at client_config() or at the traces
 * a run leaves. Those traces are a file written by a shell script in the agent's place and log
 * lines caught by LogCapture. Run blocks while the agent lives, so the test that stops it from
 * outside puts it on a second thread.
 */
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "log/log.hpp"

namespace corvane::bridge {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

// Log lines written into a memory file for the test to read.
class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", MFD_CLOEXEC)) { log::testing::SetOutputFd(fd_); }
  ~LogCapture() {
    // The log goes back to standard error before the descriptor is closed; the other way round, a
    // late line could reach a closed descriptor or whatever file reused its number.
    log::testing::SetOutputFd(2);
    close(fd_);
  }
  // pread keeps its own offset and leaves the descriptor's file position alone, so reading does
  // not move the place where a plain write would continue.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
  }

 private:
  int fd_;
};

// A loopback port that nothing listens on, so dials fail at once.
std::string ClosedPortURL() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0 here, which lets the kernel pick a free port; getsockname then reads the
  // choice back into the same address.
  bind(s, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Owns a fresh directory and deletes it with its contents. Tests declare it before the bridge, so
// it is destroyed after the bridge and the agent script outlives its user.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bridge_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An agent CLI that writes its arguments to a file and waits for its stdin
// to end.
std::string WriteArgsAgent(const TempDir& dir) {
  const fs::path script = dir.path() / "agent.sh";
  // The arguments go to args.tmp first and are then renamed, so a reader that sees args finds it
  // complete. With exec, cat replaces the shell, and the started process itself ends when its
  // stdin does.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " << (dir.path() / "args.tmp").string()
                        << " && mv " << (dir.path() / "args.tmp").string() << " "
                        << (dir.path() / "args").string() << "\nexec cat >/dev/null\n";
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

// Polls up to 1000 times with 5 ms between, so it gives up after roughly 5 s and the caller's
// assertion fails instead of hanging.
bool WaitForFile(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

SetupConfig Cfg(std::string api_url, std::string pi, std::string token = "t",
               connection::Config conn = {}) {
  SetupConfig c;
  c.APIURL = std::move(api_url);
  c.VMID = "vm-1";
  c.AgentToken = std::move(token);
  c.PiCLIPath = std::move(pi);
  c.Connection = std::move(conn);
  return c;
}

TEST(BridgeSetup, URLIsJoinedVerbatim) {
  const struct {
    const char* api_url;
    const char* token;
    const char* want;
  } cases[] = {
      {"ws://api.example", "tok", "ws://api.example/agent/connect?token=tok"},
      {"ws://api.example/", "tok", "ws://api.example//agent/connect?token=tok"},  // no slash removed
      {"wss://h:9/base", "a&b c%2F", "wss://h:9/base/agent/connect?token=a&b c%2F"},  // not encoded
      {"", "", "/agent/connect?token="},
  };
  for (const auto& c : cases) {
    auto b = Bridge::Setup(Cfg(c.api_url, "pi", c.token));
    EXPECT_EQ(b->client_config().URL, c.want) << c.api_url;
    EXPECT_EQ(b->client_config().VMID, "vm-1");
    EXPECT_EQ(b->client_config().Token, c.token);
  }
}

TEST(BridgeSetup, OnlyZeroDurationsTakeDefaults) {
  using base::Duration;
  // The five entries are reconnect, maximum reconnect, ping, read deadline and write wait, in that
  // order; entries left out are zero. A ping of 8 s gives a deadline of 16 s, while
  // Duration::max() must stay at the maximum because doubling it would overflow. Negative values
  // pass through unchanged.
  const Duration s = seconds(1);
  const struct {
    Duration in[5];
    Duration want[5];
  } cases[] = {
      {{}, {5 * s, 60 * s, 30 * s, 60 * s, 10 * s}},
      {{2 * s}, {2 * s, 60 * s, 30 * s, 60 * s, 10 * s}},
      // The read deadline left zero follows the ping: two periods.
      {{0 * s, 0 * s, 8 * s}, {5 * s, 60 * s, 8 * s, 16 * s, 10 * s}},
      {{0 * s, 0 * s, Duration::max()}, {5 * s, 60 * s, Duration::max(), Duration::max(), 10 * s}},
      {{-s, Duration(1), 3 * s, -2 * s, 7 * s}, {-s, Duration(1), 3 * s, -2 * s, 7 * s}},
  };
  for (const auto& c : cases) {
    connection::Config in;
    // This URL must not survive: the last check of the loop expects the one joined from APIURL and
    // the empty token.
    in.URL = "ignored";
    in.ReconnectInterval = c.in[0];
    in.MaxReconnectInterval = c.in[1];
    in.PingInterval = c.in[2];
    in.PongWait = c.in[3];
    in.WriteWait = c.in[4];
    auto b = Bridge::Setup(Cfg("ws://x", "pi", "", in));
    const auto& got = b->client_config();
    EXPECT_EQ(got.ReconnectInterval, c.want[0]);
    EXPECT_EQ(got.MaxReconnectInterval, c.want[1]);
    EXPECT_EQ(got.PingInterval, c.want[2]);
    EXPECT_EQ(got.PongWait, c.want[3]);
    EXPECT_EQ(got.WriteWait, c.want[4]);
    EXPECT_EQ(got.URL, "ws://x/agent/connect?token=");
  }
}

// A reload's connection settings reach the client built as at Setup (URL
// joined, zero durations defaulted), but the buffer bounds stay those of
// Setup: the queue and the reader were sized with them.
TEST(BridgeSetup, ReconfigureRebuildsTheClientSettingsButKeepsTheBufferBounds) {
  connection::Config first;
  first.SendBufferBytes = 1 << 20;
  first.MaxMessageBytes = 2 << 20;
  auto b = Bridge::Setup(Cfg("ws://a", "pi", "old", first));
  connection::Config later;
  later.ReconnectInterval = seconds(3);
  later.SendBufferBytes = 5 << 20;
  later.MaxMessageBytes = 6 << 20;
  SetupConfig next = Cfg("wss://b/", "pi", "new", later);
  next.VMID = "vm-2";

  b->Reconfigure(next, /*connection=*/false, /*agent=*/true);
  EXPECT_EQ(b->client_config().URL, "ws://a/agent/connect?token=old") << "agent settings only";

  b->Reconfigure(next, /*connection=*/true, /*agent=*/false);
  const auto& got = b->client_config();
  EXPECT_EQ(got.URL, "wss://b//agent/connect?token=new");
  EXPECT_EQ(got.Token, "new");
  EXPECT_EQ(got.VMID, "vm-2");
  EXPECT_EQ(got.ReconnectInterval, seconds(3));
  EXPECT_EQ(got.MaxReconnectInterval, seconds(60));
  EXPECT_EQ(got.PingInterval, seconds(30));
  EXPECT_EQ(got.SendBufferBytes, std::size_t{1} << 20);
  EXPECT_EQ(got.MaxMessageBytes, std::size_t{2} << 20);
}

TEST(BridgeRun, StartsAgentWithRPCArgumentsAndStopsOnStop) {
  TempDir dir;
  const std::string agent = WriteArgsAgent(dir);
  auto b = Bridge::Setup(Cfg(ClosedPortURL(), agent));
  auto ctx = sync::Context::Background();
  auto run = std::async(std::launch::async, [&] { return b->Run(ctx); });

  // The file shows that the agent is running, hence that the first Run is under way before the
  // second one is tried below.
  ASSERT_TRUE(WaitForFile(dir.path() / "args"));
  std::ifstream in(dir.path() / "args");
  std::stringstream args;
  args << in.rdbuf();
  EXPECT_EQ(args.str(), agent + "\n--mode\nrpc\n");

  // A second Run while one is under way returns at once.
  EXPECT_TRUE(b->Run(ctx).ok());

  // Either the cancelled context or Stop may end the run first, so both a success and Canceled are
  // accepted below.
  ctx->Cancel();
  b->Stop();
  ASSERT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
  base::Error err = run.get();
  EXPECT_TRUE(err.ok() || err.Is(sync::Canceled())) << err.text();
}

TEST(BridgeRun, StartFailureIsReturnedAndALaterRunTriesAgain) {
  LogCapture logs;
  auto b = Bridge::Setup(Cfg(ClosedPortURL(), "/nonexistent/corvane-pi"));
  auto ctx = sync::Context::Background();
  // The second round shows that a failed start leaves the bridge able to run again; the log must
  // then hold the starting line twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::Error err = b->Run(ctx);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text().rfind("failed to start process: ", 0), 0u) << err.text();
  }
  const std::string text = logs.Text();
  EXPECT_EQ(text.find("Connecting to API"), std::string::npos) << text;
  size_t n = 0;
  for (size_t p = 0; (p = text.find("Starting message bridge", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 2u);
}

TEST(BridgeRun, RunAfterStopStartsAndStopsAgentWithoutConnecting) {
  LogCapture logs;
  TempDir dir;
  auto b = Bridge::Setup(Cfg(ClosedPortURL(), WriteArgsAgent(dir)));
  b->Stop();
  b->Stop();  // a second Stop changes nothing
  // Run is called on the test's own thread, so it has to return by itself because of the earlier
  // Stop.
  EXPECT_TRUE(b->Run(sync::Context::Background()).ok());
  const std::string text = logs.Text();
  EXPECT_NE(text.find("Started pi CLI process"), std::string::npos) << text;
  EXPECT_NE(text.find("Stopping pi CLI process"), std::string::npos) << text;
  EXPECT_EQ(text.find("Connecting to API"), std::string::npos) << text;
}

// The first line of a run of drops is logged, the rest are counted.
TEST(BridgeOutput, DroppedWithOneWarningWhileNotConnected) {
  LogCapture logs;
  auto b = Bridge::Setup(Cfg("ws://127.0.0.1:1", "pi"));
  // Run is not called, so there is no connection. An object, plain text and a JSON null are all
  // dropped, and the caller still gets success for each.
  for (std::string_view line : {R"({"type":"x"})", "plain", "null"}) {
    EXPECT_TRUE(b->HandleProcessOutput(std::string(line)).ok());
  }
  const std::string text = logs.Text();
  size_t n = 0;
  for (size_t p = 0; (p = text.find("Cannot send output: not connected to API", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 1u) << text;
}

}  // namespace
}  // namespace corvane::bridge
