/*
 * Checks how the metrics file is written: atomically through a temporary file, at the right times,
 * and with log lines that do not repeat during a run of failures. The file tests work in a fresh
 * directory for each test, and the publisher tests also send the log into a pipe so that its lines
 * can be counted. Time points are passed in by hand from a fixed t0, so periods and windows of
 * minutes are stepped through without waiting.
 */
#include "metrics/publisher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace corvane::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so a test that cares whether the file is
// there must ask Exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, which does not follow links, so a dangling symbolic link counts as existing too.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class MetricsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-metrics-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(MetricsFileTest, WritesReplacesAndLeavesNoTemporaryFile) {
  const std::string path = dir_ + "/corvane.prom";
  // The temporary file sits in the target's own directory, because a rename is atomic only within
  // one file system.
  EXPECT_EQ(TempPathFor(path), dir_ + "/.corvane.prom.tmp");
  EXPECT_EQ(TempPathFor("x.prom"), ".x.prom.tmp");

  // A collector reads the file as another user: 0644 whatever the umask.
  const mode_t old_umask = ::umask(077);
  // Under umask 077 a plain create with 0644 would give 0600. The umask belongs to the whole
  // process, so it is restored before the first ASSERT, which could leave the test early.
  const base::Error first = WriteFileAtomically(path, "a 1\n");
  ::umask(old_umask);
  ASSERT_TRUE(first.ok()) << first.text();
  EXPECT_EQ(ReadAll(path), "a 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_TRUE(WriteFileAtomically(path, "b 2\n").ok());
  EXPECT_EQ(ReadAll(path), "b 2\n");
  EXPECT_FALSE(Exists(TempPathFor(path)));

  // A temporary file left by a crash, with another mode, is taken over.
  {
    // The old text is longer than the four bytes written next, so a tail of it would show if the
    // file were not truncated. The block closes the stream, which flushes it before the next
    // write.
    std::ofstream stale(TempPathFor(path));
    stale << "stale, longer than the new content";
  }
  ASSERT_EQ(::chmod(TempPathFor(path).c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileAtomically(path, "c 3\n").ok());
  EXPECT_EQ(ReadAll(path), "c 3\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(Exists(TempPathFor(path)));
}

TEST_F(MetricsFileTest, FailuresAreErrorValuesAndLeaveNothingBehind) {
  // No such directory: the open fails.
  const std::string missing = dir_ + "/no/such/dir/m.prom";
  const base::Error open_err = WriteFileAtomically(missing, "x\n");
  // The message names the temporary path and not the target, since that is the file opened first.
  EXPECT_EQ(open_err.text(),
            "open " + dir_ + "/no/such/dir/.m.prom.tmp: no such file or directory");

  // The target is a directory: the rename fails, the temporary file goes.
  const std::string target_dir = dir_ + "/taken.prom";
  ASSERT_EQ(::mkdir(target_dir.c_str(), 0755), 0);
  const std::string in_it = target_dir + "/f";
  // Puts a file into the directory, so that the check below can tell that the failed rename left
  // its content alone.
  ASSERT_TRUE(WriteFileAtomically(in_it, "keep\n").ok());
  const base::Error rename_err = WriteFileAtomically(target_dir, "x\n");
  EXPECT_EQ(rename_err.text(),
            "rename " + dir_ + "/.taken.prom.tmp to " + target_dir + ": is a directory");
  EXPECT_FALSE(Exists(dir_ + "/.taken.prom.tmp"));
  EXPECT_EQ(ReadAll(in_it), "keep\n");

  // A symbolic link in the temporary file's place is not followed.
  const std::string linked = dir_ + "/l.prom";
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "victim\n"; }
  // If the link were followed, the write would land in victim and replace its text with x.
  ASSERT_EQ(::symlink(victim.c_str(), TempPathFor(linked).c_str()), 0);
  EXPECT_FALSE(WriteFileAtomically(linked, "x\n").ok());
  EXPECT_EQ(ReadAll(victim), "victim\n");
}

TEST(RestartWindowTest, CountsTheRestartsOfTheLastWindow) {
  const Clock::time_point t0{};
  RestartWindow w(10min, t0);
  // The steps run in order on one window, and total is a running count. The result is total minus
  // the total of the last sample at or before the window's start. At 11min the window starts at
  // 1min, where the total was 2, so 3 - 2 = 1; at 41min it starts at 31min, the last sample before
  // that is the 19min one with 5, and 9 - 5 = 4.
  const struct {
    Clock::duration at;
    std::int64_t total;
    std::int64_t want;
    const char* why;
  } steps[] = {
      {0s, 0, 0, "nothing yet"},
      {1min, 2, 2, "both within the window since the start"},
      {9min, 3, 3, "still within the first window"},
      {11min, 3, 1, "the 2 before 1min are older than the window ending at 11min"},
      {19min, 5, 2, "the sample at 9min (total 3) is the base"},
      {40min, 5, 0, "quiet for longer than the window"},
      {41min, 9, 4, "four new ones"},
  };
  for (const auto& s : steps) EXPECT_EQ(w.Sample(t0 + s.at, s.total), s.want) << s.why;
}

// Captures the log on a pipe.
class PublisherTest : public MetricsFileTest {
 protected:
  void SetUp() override {
    MetricsFileTest::SetUp();
    // Non-blocking, so that LogLines stops at an empty pipe; the write end stays open, and a
    // blocking read would wait there forever.
    ASSERT_EQ(::pipe2(log_, O_CLOEXEC | O_NONBLOCK), 0);
    log::testing::SetOutputFd(log_[1]);
  }
  void TearDown() override {
    // The log goes back to stderr before the pipe is closed, or later lines would be written to a
    // closed or reused descriptor.
    log::testing::SetOutputFd(STDERR_FILENO);
    ::close(log_[0]);
    ::close(log_[1]);
    MetricsFileTest::TearDown();
  }
  // The log lines written since the last call.
  std::vector<std::string> LogLines() {
    // Reading takes the bytes out of the pipe, which is why each call returns only what is new.
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(log_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int log_[2] = {-1, -1};
};

TEST_F(PublisherTest, WritesWhenDueAndEveryPeriodAfter) {
  const std::string path = dir_ + "/m.prom";
  const Clock::time_point t0{};
  Publisher p(path, 15s, "9.9.9", t0);

  EXPECT_EQ(p.PollTimeout(t0), 0);  // the first write is due at once
  p.PublishIfDue(t0);
  ASSERT_TRUE(Exists(path));
  EXPECT_NE(ReadAll(path).find("corvane_agent_build_info{version=\"9.9.9\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(p.PollTimeout(t0), 15000);
  // Half a millisecond is left. Rounded down it would be 0, and the caller's poll would return at
  // once, again and again, until the write was due.
  EXPECT_EQ(p.PollTimeout(t0 + 14999500us), 1);  // rounded up, never an early wake

  // Removes the file, so that finding it again proves a new write.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  p.PublishIfDue(t0 + 14s);
  EXPECT_FALSE(Exists(path)) << "written before it was due";
  p.PublishIfDue(t0 + 15s);
  EXPECT_TRUE(Exists(path));

  // A loop that fell behind by more than a period does not catch up with a
  // burst of writes.
  p.PublishIfDue(t0 + 100s);
  // The next write is due at 115s; those missed at 30, 45, 60, 75 and 90s are dropped.
  EXPECT_EQ(p.PollTimeout(t0 + 100s), 15000);

  // A period below a second is taken as one second.
  Publisher fast(dir_ + "/fast.prom", 0s, "v", t0);
  fast.PublishIfDue(t0);
  EXPECT_EQ(fast.PollTimeout(t0), 1000);
  // Successful writes log nothing unless they end a run of failures.
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(PublisherTest, LogsOncePerRunOfFailures) {
  const std::string sub = dir_ + "/later";
  const std::string path = sub + "/m.prom";
  const Clock::time_point t0{};
  Publisher p(path, 1s, "v", t0);

  // The directory does not exist yet. Each of the three calls returns its error, but only the
  // first one logs.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.Publish(t0 + i * 1s).ok());
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=warning msg=\"Failed to write metrics file\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("error=\"open " + sub + "/.m.prom.tmp: no such file or directory\""),
            std::string::npos)
      << lines[0];

  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  // The first success after failures logs one line with the number of failed writes, 3; the second
  // success adds none.
  EXPECT_TRUE(p.Publish(t0 + 3s).ok());
  EXPECT_TRUE(p.Publish(t0 + 4s).ok());
  lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=info msg=\"Metrics file written again\" failed_writes=3"),
            std::string::npos)
      << lines[0];

  // A new run of failures is told again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // rmdir removes only an empty directory, so the file had to be unlinked first.
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  EXPECT_FALSE(p.Publish(t0 + 5s).ok());
  EXPECT_FALSE(p.Publish(t0 + 6s).ok());
  lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Failed to write metrics file"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace corvane::metrics
