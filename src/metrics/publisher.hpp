// Writes the counters to a file for a monitoring agent's text-file collector
// (node_exporter's textfile collector reads *.prom files from a directory).
//
// `WriteFileAtomically` puts the text in a temporary file beside the target
// (a dot file not ending in .prom, so a collector never reads it half
// written), gives it mode 0644 and renames it over the target: a reader sees
// the old content or the new, never a part. `Publisher` does that every
// period from a timer on the daemon's loop (`PollTimeout` tells it how long
// to wait; `PublishIfDue` writes when it is time) and once more at stop
// (`Publish`). A failing write is logged once per run of failures and once
// when writing works again; it never stops the daemon. `RestartWindow` turns
// the restart counter into the recent-restarts gauge from the samples taken
// at each write.
//
// Thread safety: a Publisher and a RestartWindow belong to one thread (the
// loop thread); WriteFileAtomically may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace corvane::metrics {

// Errors name the step and the path: "open <tmp>: <cause>",
// "write <tmp>: <cause>", "rename <tmp> to <path>: <cause>". The temporary
// file is removed when a step after its creation fails.
base::Error WriteFileAtomically(const std::string& path, std::string_view content);

// The temporary file's name beside `path`: "<dir>/.<name>.tmp".
std::string TempPathFor(const std::string& path);

// How many restarts happened within a window, from the restart total
// sampled now and then: the total now less the total at the latest sample
// at least `window` old (0 before the first sample, at construction). Exact
// to within the time between samples.
class RestartWindow {
 public:
  using Clock = std::chrono::steady_clock;
  RestartWindow(Clock::duration window, Clock::time_point start);
  // Takes a sample and returns the count within the window ending at `now`.
  std::int64_t Sample(Clock::time_point now, std::int64_t total);

 private:
  const Clock::duration window_;
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;  // oldest first
};

class Publisher {
 public:
  using Clock = std::chrono::steady_clock;
  // The first write is due at once.
  Publisher(std::string path, base::Duration period, std::string version,
            Clock::time_point now = Clock::now());

  // Milliseconds until the next write is due, for poll(2): 0 when due.
  int PollTimeout(Clock::time_point now) const;
  // Writes the file when it is due at `now`; the next write is one period
  // after the one due (or after `now` when the loop fell behind by more).
  void PublishIfDue(Clock::time_point now);
  // Writes the file now, whether due or not.
  base::Error Publish(Clock::time_point now);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const base::Duration period_;
  const std::string version_;
  Clock::time_point due_;
  RestartWindow window_;
  std::int64_t failures_ = 0;  // failed writes since the last that worked
};

}  // namespace corvane::metrics
