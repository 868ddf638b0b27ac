#include "log/log.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace corvane::log {
namespace {

using namespace std::chrono_literals;

constexpr std::time_t kTime = 1700000000;  // 2023-11-14T22:13:20Z

// Reads whatever is buffered on a non-blocking descriptor.
std::string Drain(int fd) {
  // Returns when read() finds no more data (EAGAIN), reaches end of file or fails; the three look
  // the same to the caller. An empty string therefore means that nothing was waiting, which the
  // filtering tests rely on.
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;
  }
}

// The zone is process-wide. tzset() makes the C library take up the new TZ value at once, as not
// every time conversion rereads it.
void SetTimeZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Captures log lines on a pipe, with the clock fixed and the zone UTC.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // Only the read end is non-blocking, so reading after a suppressed line returns at once
    // instead of hanging the test.
    ASSERT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    SetTimeZone("UTC");
    testing::SetOutputFd(fds_[1]);
    testing::SetTime(kTime);
    SetLevel(Level::kInfo);
  }
  // The logger is moved back to stderr before the pipe is closed, so it is never left holding a
  // closed descriptor number that a later open could reuse.
  void TearDown() override {
    testing::SetOutputFd(STDERR_FILENO);
    testing::SetTime(std::nullopt);
    testing::SetTerminal(std::nullopt);
    SetLevel(Level::kInfo);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Empties the pipe, so each expectation sees just the lines logged since the previous call.
  std::string Read() { return Drain(fds_[0]); }

  // Read end first, then the write end given to the logger. The -1 values keep TearDown from
  // closing an unrelated descriptor if pipe2 fails.
  int fds_[2] = {-1, -1};
};

TEST_F(LogTest, PlainLayoutOnAPipe) {
  const base::Error err("failed to read config file: open /x: no such file or directory");
  // Each case logs one line; the pipe is not a terminal, so the layout is plain.
  Info("Starting Corvane Agent Wrapper");
  EXPECT_EQ(Read(),
            "time=\"2023-11-14T22:13:20Z\" level=info msg=\"Starting Corvane Agent Wrapper\"\n");

  Info("Configuration loaded", {{"vm_id", "dev-vm"}, {"api_url", "ws://127.0.0.1:8080"}});
  EXPECT_EQ(Read(),
            "time=\"2023-11-14T22:13:20Z\" level=info msg=\"Configuration loaded\" "
            "api_url=\"ws://127.0.0.1:8080\" vm_id=dev-vm\n")
      << "fields in ascending key order, URL quoted for its colon";

  Err("Bridge error", {{"error", err}});
  EXPECT_EQ(Read(),
            "time=\"2023-11-14T22:13:20Z\" level=error msg=\"Bridge error\" "
            "error=\"failed to read config file: open /x: no such file or directory\"\n");

  Warn("Odd", {{"b", ""}, {"a", "x/y@z^1+2.3_-"}, {"c", -42}, {"B", 7}});
  EXPECT_EQ(Read(),
            "time=\"2023-11-14T22:13:20Z\" level=warning msg=Odd B=7 a=x/y@z^1+2.3_- b= c=-42\n")
      << "empty value bare, byte order puts upper case first, safe characters unquoted";

  Info("Reconnecting", {{"delay", base::Duration(5s)}, {"next", base::Duration(1500ms)}});
  EXPECT_EQ(Read(),
            "time=\"2023-11-14T22:13:20Z\" level=info msg=Reconnecting delay=5s next=1.5s\n");

  Info("Received signal, shutting down", {{"signal", Signal{SIGTERM}}});
  EXPECT_EQ(Read(),
            "time=\"2023-11-14T22:13:20Z\" level=info msg=\"Received signal, shutting down\" "
            "signal=terminated\n");

  // Control characters and the invalid byte 0xff come out as backslash escapes, while valid UTF-8
  // passes through unchanged inside the quotes.
  Info("Tabs\tand \"quotes\"", {{"line", "a\nb\xff"}, {"word", "中文"}});
  EXPECT_EQ(Read(),
            "time=\"2023-11-14T22:13:20Z\" level=info msg=\"Tabs\\tand \\\"quotes\\\"\" "
            "line=\"a\\nb\\xff\" word=\"中文\"\n")
      << "any non-ASCII character makes a value quoted";
}

// A field whose key clashes with a built-in one gets the prefix "fields.", and sorting uses the
// new name, so fields.time lands before k. Of two fields with the same key the later wins: k=2.
TEST_F(LogTest, ReservedKeysAndDuplicates) {
  Info("m", {{"time", "t"}, {"msg", "x"}, {"level", "l"}, {"k", "1"}, {"k", "2"}});
  EXPECT_EQ(Read(),
            "time=\"2023-11-14T22:13:20Z\" level=info msg=m fields.level=l fields.msg=x "
            "fields.time=t k=2\n");
}

// The threshold is inclusive: at kInfo, info lines pass and debug lines do not. Trace ranks below
// debug, so it stays hidden even at kDebug.
TEST_F(LogTest, LevelFiltering) {
  EXPECT_EQ(GetLevel(), Level::kInfo);
  Debug("hidden");
  EXPECT_EQ(Read(), "");
  EXPECT_FALSE(Enabled(Level::kDebug));
  EXPECT_TRUE(Enabled(Level::kInfo));
  EXPECT_TRUE(Enabled(Level::kError));

  SetLevel(Level::kDebug);
  Debug("shown");
  EXPECT_EQ(Read(), "time=\"2023-11-14T22:13:20Z\" level=debug msg=shown\n");
  Log(Level::kTrace, "still hidden");
  EXPECT_EQ(Read(), "");

  SetLevel(Level::kError);
  Warn("hidden");
  Info("hidden");
  Err("kept");
  EXPECT_EQ(Read(), "time=\"2023-11-14T22:13:20Z\" level=error msg=kept\n");
}

TEST_F(LogTest, ColoredLayout) {
  // Overrides detection, since the pipe would otherwise select the plain layout.
  testing::SetTerminal(true);
  Info("Configuration loaded", {{"vm_id", "dev-vm"}, {"api_url", "ws://h:1"}});
  EXPECT_EQ(Read(), "\x1b[36mINFO\x1b[0m[2023-11-14T22:13:20Z] Configuration loaded" +
                        std::string(44 - 20, ' ') +  // the message padded to 44 characters
                        " " +                        // the blank after the message
                        " \x1b[36mapi_url\x1b[0m=\"ws://h:1\" \x1b[36mvm_id\x1b[0m=dev-vm\n");

  struct Case {
    Level level;
    const char* prefix;
  };
  const Case cases[] = {
      {Level::kError, "\x1b[31mERRO\x1b[0m["},
      {Level::kWarning, "\x1b[33mWARN\x1b[0m["},
      {Level::kDebug, "\x1b[37mDEBU\x1b[0m["},
      {Level::kTrace, "\x1b[37mTRAC\x1b[0m["},
  };
  SetLevel(Level::kTrace);
  for (const auto& c : cases) {
    Log(c.level, "x");
    // rfind with position 0 can match only at the start, so this is a prefix test. The + 1 skips
    // the escape byte, which keeps a failure message from colouring the console.
    EXPECT_EQ(Read().rfind(c.prefix, 0), 0u) << c.prefix + 1;
  }

  // One final line feed is removed; the padding counts characters, not bytes;
  // a long message is never cut.
  Info("中文\n");
  // Two characters in six bytes: 44 - 2 gives 42 blanks of padding, then the one blank that
  // follows every message.
  EXPECT_EQ(Read(),
            "\x1b[36mINFO\x1b[0m[2023-11-14T22:13:20Z] 中文" + std::string(42, ' ') + " \n");
  const std::string long_msg(50, 'm');
  Info(long_msg, {{"k", "v w"}});
  // At 50 characters the message gets no padding. The two blanks are the one after the message and
  // the one before the field.
  EXPECT_EQ(Read(), "\x1b[36mINFO\x1b[0m[2023-11-14T22:13:20Z] " + long_msg +
                        "  \x1b[36mk\x1b[0m=\"v w\"\n");
}

// No terminal override is set here, so the coloured layout must come from detection on the
// descriptor given to the logger. The message has 13 characters, hence 44 - 13 = 31 blanks of
// padding.
TEST_F(LogTest, TerminalIsDetectedOnAPty) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  testing::SetOutputFd(slave);
  Warn("On a terminal");
  // The terminal turns LF into CR LF on output.
  EXPECT_EQ(Drain(master), "\x1b[33mWARN\x1b[0m[2023-11-14T22:13:20Z] On a terminal" +
                               std::string(31, ' ') + " \r\n");
  ::close(master);
  ::close(slave);
}

TEST_F(LogTest, Timestamps) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX rules count offsets west of UTC as positive, so XST-05:45 prints as +05:45: 22:13:20
  // plus 5:45 is 03:58:20 on the next day. UTC itself prints as Z, not as +00:00.
  const Case cases[] = {
      {"UTC", "2023-11-14T22:13:20Z"},
      {"Asia/Kolkata", "2023-11-15T03:43:20+05:30"},
      {"America/St_Johns", "2023-11-14T18:43:20-03:30"},
      {"XST-05:45", "2023-11-15T03:58:20+05:45"},  // POSIX rule, no zone file needed
      {"XST+10", "2023-11-14T12:13:20-10:00"},
  };
  for (const auto& c : cases) {
    SetTimeZone(c.tz);
    EXPECT_EQ(FormatTimestamp(kTime), c.want) << c.tz;
  }
  SetTimeZone("Asia/Kolkata");
  Info("x");
  EXPECT_EQ(Read(), "time=\"2023-11-15T03:43:20+05:30\" level=info msg=x\n");
  SetTimeZone("UTC");
}

TEST(SignalNameTest, Names) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGUSR1), "user defined signal 1");
  // Numbers without a name of their own fall back to "signal N".
  EXPECT_EQ(SignalName(40), "signal 40");
  EXPECT_EQ(SignalName(0), "signal 0");
}

TEST_F(LogTest, FailedWriteIsReportedOnStderr) {
  int dead[2];
  int err[2];
  ASSERT_EQ(::pipe2(dead, O_CLOEXEC), 0);
  // Non-blocking because err[1] is still open when the pipe is drained; a blocking read would wait
  // forever after the last message.
  ASSERT_EQ(::pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
  ::close(dead[0]);  // no reader: every write fails with EPIPE
  struct sigaction ignore {};
  struct sigaction old {};
  // By default SIGPIPE would kill the test process before write() could return EPIPE.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  // Keeps the real stderr reachable while descriptor 2 points at the pipe, so that it can be put
  // back before the expectation runs.
  const int saved_stderr = ::dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_EQ(::dup2(err[1], STDERR_FILENO), STDERR_FILENO);

  testing::SetOutputFd(dead[1]);
  Info("lost line");
  Info("lost again");

  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::sigaction(SIGPIPE, &old, nullptr);
  // One report per lost line: a failed write neither stops the logger nor silences later reports.
  EXPECT_EQ(Drain(err[0]),
            "Failed to write to log, write: broken pipe\n"
            "Failed to write to log, write: broken pipe\n");
  ::close(dead[1]);
  ::close(err[0]);
  ::close(err[1]);
}

// ---- An output that stalls ----

constexpr char kDroppedMsg[] = "msg=\"Log lines dropped while standard error was blocked\"";

// Fills the output from the test's own side until it takes no more: lines
// of 4096 bytes, then single line feeds. Returns the bytes written.
std::size_t FillUp(int fd) {
  const std::string filler = std::string(4095, 'f') + "\n";
  std::size_t total = 0;
  for (std::string_view piece : {std::string_view(filler), std::string_view("\n")}) {
    for (;;) {
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        const ssize_t w = ::write(fd, piece.data(), piece.size());
        if (w <= 0) break;
        total += static_cast<std::size_t>(w);
        continue;
      }
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }
  return total;
}

// The lines of `text` that are not the filler.
std::string WithoutFiller(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size() - 1;
    const std::string_view line(text.data() + at, lf + 1 - at);
    if (line != "\n" && line != std::string(4095, 'f') + "\n") out += line;
    at = lf + 1;
  }
  return out;
}

// A full pipe or socket that nobody reads costs lines, never a wait: they
// are dropped and counted, and the count goes out before the first line
// that finds the output moving again.
TEST_F(LogTest, AStalledOutputDropsLinesAndCountsThem) {
  struct Case {
    const char* name;
    bool socket;
  } cases[] = {{"pipe", false}, {"socket", true}};
  for (const Case& c : cases) {
    int fds[2];
    if (c.socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);  // the test's own filling only
    testing::SetOutputFd(fds[1]);
    Info("before");
    ASSERT_GT(FillUp(fds[1]), 0u) << c.name;

    // Each returns at once: a write that waited would hang the test here.
    Info("lost", {{"n", 1}});
    Warn("lost", {{"n", 2}});
    Err("lost", {{"n", 3}});
    EXPECT_EQ(WithoutFiller(Drain(fds[0])),
              "time=\"2023-11-14T22:13:20Z\" level=info msg=before\n")
        << c.name;

    Info("after");
    EXPECT_EQ(Drain(fds[0]),
              "time=\"2023-11-14T22:13:20Z\" level=warning " + std::string(kDroppedMsg) + " count=3\n"
              "time=\"2023-11-14T22:13:20Z\" level=info msg=after\n")
        << c.name;
    Info("again");
    EXPECT_EQ(Drain(fds[0]), "time=\"2023-11-14T22:13:20Z\" level=info msg=again\n")
        << c.name << ": the count is told once";
    testing::SetOutputFd(fds_[1]);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A line longer than the room left goes out in part; its rest goes out
// before anything else, so that no line is torn, and lines that come while
// the rest waits are dropped and counted.
TEST_F(LogTest, ALineTakenInPartIsFinishedFirst) {
  ASSERT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_GT(FillUp(fds_[1]), 0u);
  // Room for one page: less than the long line.
  char page[4096];
  ASSERT_EQ(::read(fds_[0], page, sizeof page), static_cast<ssize_t>(sizeof page));
  const std::string pad(10000, 'p');
  const std::string long_line = "time=\"2023-11-14T22:13:20Z\" level=info msg=long pad=" + pad + "\n";
  Info("long", {{"pad", pad}});
  Info("while the rest waits");

  std::string out = Drain(fds_[0]);
  Info("next");
  Info("last");
  out += Drain(fds_[0]);
  EXPECT_EQ(WithoutFiller(out),
            long_line + "time=\"2023-11-14T22:13:20Z\" level=warning " + kDroppedMsg +
                " count=1\n"
                "time=\"2023-11-14T22:13:20Z\" level=info msg=next\n"
                "time=\"2023-11-14T22:13:20Z\" level=info msg=last\n");
}

// The logger writes to a pipe through a description of its own: standard
// error's own description, which others share, stays blocking.
TEST_F(LogTest, TheSharedDescriptionStaysBlocking) {
  Info("x");
  EXPECT_EQ(::fcntl(fds_[1], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(Read(), "time=\"2023-11-14T22:13:20Z\" level=info msg=x\n");
}

// EXPECT_EXIT runs the statement in a child process, so the logger settings made there do not
// reach this one. The expected text is a pattern searched for in the child's stderr, which lets it
// leave out the timestamp, as the clock is not fixed here.
TEST(LogDeathTest, FatalWritesTheLineThenExitsWithOne) {
  EXPECT_EXIT(
      {
        testing::SetOutputFd(STDERR_FILENO);
        testing::SetTerminal(false);
        Fatal("Failed to load configuration", {{"error", "api_url is required"}});
      },
      ::testing::ExitedWithCode(1),
      "level=fatal msg=\"Failed to load configuration\" error=\"api_url is required\"");
  // Logging at kFatal through the general Log call must end the process too, not just the Fatal
  // shorthand.
  EXPECT_EXIT(
      {
        testing::SetOutputFd(STDERR_FILENO);
        testing::SetTerminal(false);
        SetLevel(Level::kInfo);
        Log(Level::kFatal, "Through Log");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Through Log\"");
}

}  // namespace
}  // namespace corvane::log
