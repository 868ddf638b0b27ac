/*
 * Exercises an owning descriptor wrapper and the write-everything helpers on real pipes. Ownership
 * is checked from outside, by asking the kernel whether a descriptor number is still open. The
 * write tests run a reader thread beside the writer and close the write end afterwards, which is
 * what lets the reader finish and be joined.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(FdTest, ClosesOnceAndIsEmptyAfterMoveOrRelease) {
  auto p = Pipe::Make();
  ASSERT_TRUE(p.ok()) << p.error().text();
  // The raw numbers are saved first, because the wrappers report -1 once they have given their
  // descriptor away.
  const int r = p.value().read.get();
  const int w = p.value().write.get();
  EXPECT_TRUE(IsOpen(r));
  EXPECT_TRUE(::fcntl(r, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(w, F_GETFD) & FD_CLOEXEC);
  {
    Fd moved(std::move(p.value().read));
    EXPECT_EQ(p.value().read.get(), -1);
    EXPECT_FALSE(p.value().read);
    EXPECT_EQ(moved.get(), r);
    Fd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(moved.get(), -1);
    EXPECT_TRUE(IsOpen(r));
  }
  EXPECT_FALSE(IsOpen(r));

  const int kept = p.value().write.Release();
  EXPECT_EQ(kept, w);
  EXPECT_EQ(p.value().write.get(), -1);
  EXPECT_TRUE(IsOpen(w));
  // Release left the descriptor open with no owner, so a new Fd adopts it and closes it through
  // Reset.
  Fd again(kept);
  again.Reset();
  EXPECT_FALSE(IsOpen(w));
  again.Reset();  // empty: nothing to close
  EXPECT_EQ(again.get(), -1);
}

TEST(FdTest, AssignmentClosesTheOldDescriptor) {
  auto a = Pipe::Make();
  auto b = Pipe::Make();
  ASSERT_TRUE(a.ok() && b.ok());
  const int old = a.value().read.get();
  const int taken = b.value().read.get();
  a.value().read = std::move(b.value().read);
  // Nothing is opened between the assignment and this check, so the old number cannot have been
  // reused here.
  EXPECT_FALSE(IsOpen(old));
  EXPECT_EQ(a.value().read.get(), taken);
  EXPECT_TRUE(IsOpen(taken));
}

// Reads everything until EOF.
std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(WriteAllTest, WritesWholeBuffersThroughShortWrites) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  // A pipe takes 64 KiB at a time: the larger sizes take several writes.
  const Case cases[] = {
      {"empty", 0}, {"small", 10}, {"pipe size", 65536}, {"many writes", 1 << 20}};
  for (const Case& c : cases) {
    for (bool vec : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (vec ? " writev" : " write"));
      auto p = Pipe::Make();
      ASSERT_TRUE(p.ok());
      std::string data(c.size, '\0');
      // The pattern repeats every 26 bytes and 65536 % 26 is 16, so a lost or repeated pipe-sized
      // chunk shifts the letters and shows in the comparison.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
      std::string got;
      // The reader must already run during the write: 1 MiB does not fit in the pipe, and the
      // writer would block forever.
      std::thread reader([&] { got = Drain(p.value().read.get()); });
      int err;
      if (vec) {
        // Split unevenly so that a short write ends inside an element.
        const std::size_t cut = c.size / 3;
        char lf = '\n';
        struct iovec iov[3] = {{data.data(), cut}, {data.data() + cut, c.size - cut}, {&lf, 1}};
        err = WriteAllVec(p.value().write.get(), iov, 3);
        data += '\n';
      } else {
        err = WriteAll(p.value().write.get(), data);
      }
      // The reader sees end of file only after this close; without it the join would hang.
      p.value().write.Reset();
      reader.join();
      EXPECT_EQ(err, 0);
      EXPECT_EQ(got, data);
    }
  }
}

TEST(WriteAllTest, ReportsTheFailure) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  char c = 'x';
  struct iovec iov = {&c, 1};
  EXPECT_EQ(WriteAllVec(-1, &iov, 1), EBADF);
}

}  // namespace
}  // namespace corvane::base
