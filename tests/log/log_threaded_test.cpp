// Many threads log at once to one pipe: every line must come out whole, and
// every line the pipe could not take at once is counted.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace corvane::log {
namespace {

TEST(LogThreadedTest, LinesOfManyThreadsNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  testing::SetOutputFd(fds[1]);
  testing::SetTerminal(false);
  // Smaller than the logger asks for, so that the pipe fills often.
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 16384), 0);

  // Drain the pipe while the writers run, so that it fills now and then and
  // lines go out in pieces (some are longer than the pipe's atomic size) or
  // are dropped.
  std::string all;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      all.append(buf, static_cast<std::size_t>(n));
    }
  });

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string pad(t % 2 == 0 ? 6000 : 10, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        Info("Line", {{"thread", t}, {"seq", i}, {"pad", pad}});
      }
    });
  }
  for (auto& w : writers) w.join();
  // Once the pipe is empty one more line goes out whole, after whatever was
  // left of a line and the count of the last lines dropped.
  for (int n = 1; n > 0;) {
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &n), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Info("end");
  testing::SetOutputFd(STDERR_FILENO);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::map<int, int> next_seq;
  std::istringstream in(all);
  std::string line;
  int count = 0;
  long dropped = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.rfind("time=", 0), 0u) << line.substr(0, 120);
    if (const auto at = line.find(" msg=\"Log lines dropped while standard error was blocked\" count=");
        at != std::string::npos) {
      dropped += std::stol(line.substr(line.rfind('=') + 1));
      continue;
    }
    if (line.find(" msg=end") != std::string::npos) {
      EXPECT_TRUE(in.peek() == EOF) << "the last line";
      continue;
    }
    ++count;
    int thread = -1;
    int seq = -1;
    char pad_char = 0;
    const auto pad_at = line.find(" pad=");
    const auto seq_at = line.find(" seq=");
    const auto thread_at = line.find(" thread=");
    ASSERT_NE(pad_at, std::string::npos) << line.substr(0, 120);
    ASSERT_NE(seq_at, std::string::npos) << line.substr(0, 120);
    ASSERT_NE(thread_at, std::string::npos) << line.substr(0, 120);
    thread = std::stoi(line.substr(thread_at + 8));
    seq = std::stoi(line.substr(seq_at + 5));
    pad_char = line[pad_at + 5];
    const std::string want_pad(thread % 2 == 0 ? 6000 : 10, static_cast<char>('a' + thread));
    ASSERT_EQ(line.substr(pad_at + 5, seq_at - pad_at - 5), want_pad) << "thread " << thread;
    ASSERT_EQ(pad_char, 'a' + thread);
    // Each thread's lines come out in the order it wrote them.
    EXPECT_GE(seq, next_seq[thread]) << "thread " << thread;
    next_seq[thread] = seq + 1;
  }
  EXPECT_EQ(count + dropped, kThreads * kLines);
  RecordProperty("dropped", static_cast<int>(dropped));
}

}  // namespace
}  // namespace corvane::log
