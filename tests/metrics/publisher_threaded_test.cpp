// A reader that opens the metrics file while it is rewritten sees one whole
// version of it, never a part.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "metrics/publisher.hpp"

namespace corvane::metrics {
namespace {

std::string ReadFd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(MetricsFileThreadedTest, ReaderSeesTheOldOrTheNewContentOnly) {
  char tmpl[] = "/tmp/corvane-metrics-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/m.prom";
  // Large enough to take several writes, so that a file written in place
  // would be seen short or mixed.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 19, 'b');
  ASSERT_TRUE(WriteFileAtomically(path, a).ok());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        bad.fetch_add(1);  // the target is never missing
        continue;
      }
      const std::string got = ReadFd(fd);
      ::close(fd);
      if (got != a && got != b) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(WriteFileAtomically(path, i % 2 ? a : b).ok());
  }
  // The reader has had its chance at every state, however the threads ran.
  while (reads.load() < 50) std::this_thread::yield();
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  const std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace corvane::metrics
