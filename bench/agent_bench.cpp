// Line delivery of the agent process supervisor, and the spawn and the
// /proc scan of the tree, which run on the daemon's loop.
//
// fake-pi prints COUNT lines of SIZE bytes ("__emit COUNT SIZE plain"). Two
// readers take the same output:
//   the supervisor's reader, each line handed to a no-op handler (the line
//   copy it owns included), and
//   plain read() of the child's stdout into one reused 64 KiB buffer: the
//   limit set by the child and the pipe.
// BM_LineDelivery/200 reports lines/s, BM_LineDelivery/65536 and /1000000
// MB/s, each beside the raw rate and as a ratio to it. Lines of 65536 bytes
// and more (with their LF) are longer than the reader's 64 KiB buffer, so
// these two measure how the reader takes a line that needs more room (and
// gives it back after each line).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <vector>
#include <cstring>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/process.hpp"
#include "agent/spawn.hpp"
#include "agent/tree.hpp"
#include "log/log.hpp"
#include "sync/sync.hpp"

extern char** environ;

namespace {

const std::string kFakePi = CORVANE_BINARY_DIR "/tests/fakes/fake-pi";
constexpr std::string_view kEmitDone = R"({"type":"emit_done"})";

// Lines per iteration, about 100 MB of output whatever the size.
long CountFor(long size) { return std::max(100L, 100L * 1000 * 1000 / (size + 1)); }

std::string EmitCommand(long count, long size) {
  return corvane::agent::EncodePiRPCMessage(
      {"prompt", "__emit " + std::to_string(count) + " " + std::to_string(size) + " plain", ""});
}

// The supervisor's reader: each line to a no-op handler.
class SupervisedReader {
 public:
  explicit SupervisedReader(long size)
      : count_(CountFor(size)),
        cmd_(EmitCommand(count_, size)),
        process_(kFakePi, {"--mode", "rpc"}, [this](std::string line) { return Handle(std::move(line)); }) {}
  ~SupervisedReader() { process_.Stop().IgnoreError(); }

  corvane::base::Error Start() { return process_.Start(corvane::sync::Context::Background()); }
  // One emit of COUNT lines, to its end; false when lines were lost.
  bool RunOnce() {
    const long lines_before = lines_.load();
    if (!process_.Send(cmd_).ok()) return false;
    std::unique_lock lock(mu_);
    const long want = ++want_;
    cv_.wait(lock, [&] { return done_ >= want; });
    return lines_.load() - lines_before == count_;
  }

 private:
  corvane::base::Error Handle(std::string line) {
    if (line.size() == kEmitDone.size() && line == kEmitDone) {
      std::lock_guard lock(mu_);
      ++done_;
      cv_.notify_all();
    } else {
      lines_.fetch_add(1, std::memory_order_relaxed);
    }
    benchmark::DoNotOptimize(line.data());
    return {};
  }

  const long count_;
  const std::string cmd_;
  std::atomic<long> lines_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  long done_ = 0;  // guarded by mu_
  long want_ = 0;  // guarded by mu_
  corvane::agent::Process process_;
};

// The limit: plain read() of the same child's stdout into one reused buffer.
class RawReader {
 public:
  explicit RawReader(long size)
      : count_(CountFor(size)),
        cmd_(EmitCommand(count_, size) + "\n"),
        want_(count_ * (size + 1) + static_cast<long>(kEmitDone.size()) + 1),
        buf_(new char[64 * 1024]) {}
  ~RawReader() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  bool Start() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* argv[] = {const_cast<char*>(kFakePi.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, kFakePi.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    return rc == 0;
  }
  bool RunOnce() {
    if (write(in_, cmd_.data(), cmd_.size()) != static_cast<ssize_t>(cmd_.size())) return false;
    long got = 0;
    while (got < want_) {
      const ssize_t n = read(out_, buf_.get(), 64 * 1024);
      if (n <= 0) return false;
      got += n;
    }
    return got == want_;
  }

 private:
  const long count_;
  const std::string cmd_;
  const long want_;
  std::unique_ptr<char[]> buf_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

double Seconds(const std::function<bool()>& f, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  ok = f() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration runs one emit through each reader, alternating, so that the
// load of a shared machine hits both alike. Counters give the best and the
// median rate of each and their ratios.
void BM_LineDelivery(benchmark::State& state) {
  const long size = state.range(0);
  const long count = CountFor(size);
  corvane::log::SetLevel(corvane::log::Level::kWarning);
  SupervisedReader supervised(size);
  RawReader raw(size);
  if (!supervised.Start().ok() || !raw.Start()) {
    state.SkipWithError("cannot start fake-pi at " CORVANE_BINARY_DIR "/tests/fakes/fake-pi");
    return;
  }
  std::vector<double> raw_times, supervised_times;
  bool ok = true;
  for (auto _ : state) {
    raw_times.push_back(Seconds([&] { return raw.RunOnce(); }, ok));
    supervised_times.push_back(Seconds([&] { return supervised.RunOnce(); }, ok));
  }
  if (!ok) {
    state.SkipWithError("lines lost or a read failed");
    return;
  }
  auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double bytes = static_cast<double>(count) * static_cast<double>(size + 1);
  if (size < 4096) {
    state.counters["raw_Mlines/s_best"] = count / best(raw_times) / 1e6;
    state.counters["lines_Mlines/s_best"] = count / best(supervised_times) / 1e6;
    state.counters["lines_Mlines/s_median"] = count / median(supervised_times) / 1e6;
  } else {
    state.counters["raw_MB/s_best"] = bytes / best(raw_times) / 1e6;
    state.counters["lines_MB/s_best"] = bytes / best(supervised_times) / 1e6;
    state.counters["lines_MB/s_median"] = bytes / median(supervised_times) / 1e6;
  }
  state.counters["ratio_best"] = best(raw_times) / best(supervised_times);
  state.counters["ratio_median"] = median(raw_times) / median(supervised_times);
}

BENCHMARK(BM_LineDelivery)
    ->Arg(200)
    ->Arg(65536)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// The steps of an agent's life that run on the daemon's loop and make
// system calls that may take a while: the spawn (pipes, posix_spawn, pidfd,
// start time) and the scan of /proc for its tree (what Interrupt and the
// sweep at each exit do; the machine's process count is reported with it).
void BM_SpawnOnTheLoop(benchmark::State& state) {
  for (auto _ : state) {
    corvane::base::Result<corvane::agent::Spawned> s = corvane::agent::SpawnAgent(kFakePi, {"--mode", "rpc"}, "");
    if (!s.ok()) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    state.PauseTiming();
    s.value().in.Reset();  // fake-pi ends at the end of its input
    while (::waitpid(s.value().pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    corvane::agent::UnregisterAgent(s.value().pid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SpawnOnTheLoop)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_TreeScan(benchmark::State& state) {
  corvane::base::Result<corvane::agent::Spawned> s = corvane::agent::SpawnAgent(kFakePi, {"--mode", "rpc"}, "");
  if (!s.ok()) {
    state.SkipWithError(s.error().text().c_str());
    return;
  }
  int processes = 0;
  for (auto _ : state) {
    // Signal 0 reaches nobody: the scan and the checks alone.
    benchmark::DoNotOptimize(corvane::agent::SignalTree(s.value().pid, s.value().start_time, 0, false));
  }
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) processes += (e->d_name[0] >= '0' && e->d_name[0] <= '9');
    ::closedir(d);
  }
  state.counters["processes"] = processes;
  s.value().in.Reset();
  while (::waitpid(s.value().pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  corvane::agent::UnregisterAgent(s.value().pid);
}
BENCHMARK(BM_TreeScan)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
