// The cost of one log line, formatted and written, on the descriptors that
// standard error is in practice:
//   BM_LogLine/devnull  a character device (plain write),
//   BM_LogLine/pipe     a pipe that a thread drains as fast as it can (a
//                       container's log pipe, journald's stdout pipe),
//   BM_LogLine/socket   a stream socket drained the same way (journald's
//                       stream socket),
//   BM_LogLineDropped   a pipe that nobody reads: the line is dropped and
//                       counted (the cost of a line while the reader stalls).
// The line is a typical one: message and three fields, plain layout.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "log/log.hpp"

namespace corvane::log {
namespace {

enum Target { kDevNull, kPipe, kSocket };

void LogOneLine(std::int64_t i) {
  Info("Connecting to API", {{"url", "ws://127.0.0.1:8080/agent/connect?token=REDACTED"},
                             {"attempt", i},
                             {"vm_id", "dev-vm"}});
}

void BM_LogLine(benchmark::State& state) {
  const auto target = static_cast<Target>(state.range(0));
  int fds[2] = {-1, -1};
  std::int64_t delivered = 0;  // lines the drain saw; read after the join
  std::thread drain;
  if (target == kDevNull) {
    fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else {
    const int made = target == kPipe ? ::pipe2(fds, O_CLOEXEC)
                                     : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    if (made != 0) {
      state.SkipWithError("cannot make the descriptor pair");
      return;
    }
    drain = std::thread([&, rd = fds[0]] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(rd, buf, sizeof buf)) > 0) {
        delivered += static_cast<std::int64_t>(std::count(buf, buf + n, '\n'));
      }
    });
  }
  testing::SetOutputFd(fds[1]);
  testing::SetTerminal(false);
  std::int64_t i = 0;
  for (auto _ : state) LogOneLine(++i);
  state.SetItemsProcessed(state.iterations());
  testing::SetOutputFd(STDERR_FILENO);
  testing::SetTerminal(std::nullopt);
  ::close(fds[1]);  // the drain sees the end
  if (drain.joinable()) {
    drain.join();
    // Lines the reader did not keep up with were dropped and counted.
    state.counters["delivered"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
  }
  if (fds[0] >= 0) ::close(fds[0]);
}
BENCHMARK(BM_LogLine)->Arg(kDevNull)->Arg(kPipe)->Arg(kSocket)->ArgNames({"target"});

void BM_LogLineDropped(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    state.SkipWithError("cannot make the pipe");
    return;
  }
  testing::SetOutputFd(fds[1]);
  testing::SetTerminal(false);
  const std::string page(4096, '\n');
  while (::write(fds[1], page.data(), page.size()) > 0) {
  }
  std::int64_t i = 0;
  for (auto _ : state) LogOneLine(++i);
  state.SetItemsProcessed(state.iterations());
  testing::SetOutputFd(STDERR_FILENO);
  testing::SetTerminal(std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_LogLineDropped);

}  // namespace
}  // namespace corvane::log

BENCHMARK_MAIN();
