// The notification protocol of sd_notify(3), without libsystemd: the address
// from $NOTIFY_SOCKET, one datagram socket kept open for the process's life
// (created on the first message), one non-blocking sendto(2) per message. All state sits
// behind one mutex; messages are rare (start, status changes, a watchdog ping
// every few seconds), so nothing is gained by anything finer.
#include "notify/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace corvane::notify {
namespace {

struct State {
  std::mutex mu;
  bool loaded = false;                   // guarded by mu
  std::string socket_name;               // guarded by mu; empty: notifications off
  std::optional<base::Duration> period;  // guarded by mu
  int fd = -1;                           // guarded by mu
  bool stopping = false;                 // STOPPING=1 sent; guarded by mu
  bool ready = false;                    // READY=1 sent; guarded by mu
  bool reloading = false;                // RELOADING=1 sent, its READY=1 not yet; guarded by mu
};

State& state() {
  static State s;
  return s;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A decimal number that fits; none for anything else (empty, signs, junk).
std::optional<unsigned long long> ParseUnsigned(const std::string& text) {
  unsigned long long v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

void LoadLocked(State& s, bool take) {
  if (s.loaded) return;
  s.loaded = true;
  s.socket_name = Env("NOTIFY_SOCKET");
  s.period.reset();
  const std::optional<unsigned long long> usec = ParseUnsigned(Env("WATCHDOG_USEC"));
  const std::string pid_text = Env("WATCHDOG_PID");
  const std::optional<unsigned long long> pid = ParseUnsigned(pid_text);
  const bool for_us = pid_text.empty() || (pid && *pid == static_cast<unsigned long long>(::getpid()));
  // Beyond what nanoseconds hold the period is of no use anyway.
  if (usec && *usec > 0 && *usec < 9'000'000'000'000'000ULL && for_us) {
    s.period = std::chrono::duration_cast<base::Duration>(std::chrono::microseconds(*usec));
  }
  if (take) {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
}

base::Error SendLocked(State& s, std::string_view message) {
  LoadLocked(s, false);
  if (s.socket_name.empty()) return {};
  const std::string& name = s.socket_name;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // "@name" is the abstract name "\0name"; anything else must be a path.
  // The abstract name's length is exact (no terminating NUL); a path's
  // includes its NUL.
  if (name[0] != '/' && name[0] != '@') {
    return base::Error("notify: unsupported NOTIFY_SOCKET address: " + name);
  }
  if (name.size() >= sizeof addr.sun_path) {
    return base::Error("notify: NOTIFY_SOCKET address too long: " + name);
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    len += 1;
  }

  if (s.fd < 0) {
    s.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return base::Error::FromErrno("notify: socket", errno);
  }
  // Never waits: when the service manager's queue is full the message is
  // dropped with an error (EAGAIN) rather than stall the caller (the agent's
  // exit waiter, the bridge's run) behind a busy service manager.
  ssize_t n;
  while ((n = ::sendto(s.fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&addr), len)) < 0 &&
         errno == EINTR) {
  }
  if (n < 0) return base::Error::FromErrno("notify: sendto " + name, errno);
  if (static_cast<std::size_t>(n) != message.size()) return base::Error("notify: short datagram to " + name);
  return {};
}

}  // namespace

void TakeEnvironment() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.loaded = false;
  LoadLocked(s, true);
}

base::Error Send(std::string_view message) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return SendLocked(s, message);
}

namespace {
// READY=1 and STATUS: nothing once the shutdown has been announced. The
// check and the send share the lock with Stopping, so no thread's late
// status can follow STOPPING=1.
base::Error SendUnlessStopping(std::string_view message) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.stopping) return {};
  return SendLocked(s, message);
}
}  // namespace

base::Error Ready() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.stopping) return {};
  s.ready = true;
  s.reloading = false;
  return SendLocked(s, "READY=1");
}

base::Error Reloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.stopping || !s.ready) return {};
  s.reloading = true;
  return SendLocked(s, "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

base::Error Reloaded() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.stopping || !s.reloading) return {};
  s.reloading = false;
  return SendLocked(s, "READY=1");
}

base::Error Status(std::string_view text) {
  std::string message = "STATUS=";
  message.append(text);
  for (std::size_t i = 7; i < message.size(); ++i) {
    if (message[i] == '\n') message[i] = ' ';
  }
  return SendUnlessStopping(message);
}

base::Error Stopping() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.stopping = true;
  return SendLocked(s, "STOPPING=1");
}

base::Error Watchdog() { return Send("WATCHDOG=1"); }

std::optional<base::Duration> WatchdogPeriod() {
  State& s = state();
  std::lock_guard lock(s.mu);
  LoadLocked(s, false);
  return s.period;
}

namespace testing {
void Reset() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.loaded = false;
  s.stopping = false;
  s.ready = false;
  s.reloading = false;
}
}  // namespace testing

}  // namespace corvane::notify
