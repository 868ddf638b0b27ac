// Many threads log at once to one pipe: every line must come out whole.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

  // Drain the pipe while the writers run, so that they block on a full pipe
  // and write in pieces; some lines are longer than the pipe's atomic size.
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
  testing::SetOutputFd(STDERR_FILENO);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::map<int, int> next_seq;
  std::istringstream in(all);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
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
    ASSERT_EQ(line.rfind("time=", 0), 0u);
    // Each thread's lines come out in the order it wrote them.
    EXPECT_EQ(seq, next_seq[thread]++) << "thread " << thread;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace corvane::log
