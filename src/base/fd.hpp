// Owned file descriptors and whole writes.
//
// `Fd` owns one descriptor: it closes it once, when destroyed or reset, and
// holds -1 when empty. close() is never retried: on Linux the descriptor is
// gone even when close reports EINTR, and a retry could close a descriptor
// another thread has just been given. `Pipe` is a pair of them made by
// pipe2(O_CLOEXEC). `WriteAll` writes a whole buffer, continuing short writes
// and retrying EINTR; `WriteAllVec` does the same for an iovec array.
//
// Thread safety: an Fd is a value owned by one thread at a time; moving it
// hands the descriptor over. The write functions keep no state.
#pragma once

#include <sys/uio.h>

#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace corvane::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it; the Fd is empty after.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Both ends of a pipe, close-on-exec.
struct Pipe {
  Fd read;
  Fd write;

  // pipe2(O_CLOEXEC); the error is "pipe2: <cause>".
  static Result<Pipe> Make();
};

// Writes all of `data` to `fd`. Returns 0 or the errno value of the failure.
int WriteAll(int fd, std::string_view data);

// Writes all of `iov` to `fd`, advancing the array in place over what has
// been written. Returns 0 or the errno value of the failure.
int WriteAllVec(int fd, struct iovec* iov, int iovcnt);

}  // namespace corvane::base
