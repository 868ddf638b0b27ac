/*
 * Descriptor replacement, pipe creation and write loops; the loops hand errno back as a plain int,
 * while Pipe::Make wraps it in an Error.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace corvane::base {

void Fd::Reset(int fd) {
  // The member changes before the close, so the object never holds a number already closed.
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);  // never retried, see the header
}

Result<Pipe> Pipe::Make() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::FromErrno("pipe2", errno);
  Pipe p;
  p.read.Reset(ends[0]);
  p.write.Reset(ends[1]);
  return p;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int WriteAllVec(int fd, struct iovec* iov, int iovcnt) {
  while (iovcnt > 0) {
    const ssize_t n = ::writev(fd, iov, iovcnt);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(n);
    // Skips buffers written in full, empty ones included: with lengths 4 and 6, n = 7 drops the
    // first and leaves 3, so the second resumes at its byte 3.
    while (iovcnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --iovcnt;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

}  // namespace corvane::base
