/*
 * Turns a signal number into words by table lookup; SignalText builds on SignalDescription and
 * takes its empty result as the cue to produce a numbered text instead.
 */
#include "base/signals.hpp"

#include <signal.h>

#include <iterator>

namespace corvane::base {

std::string_view SignalDescription(int sig) {
  // Indexed by the Linux signal number.
  static constexpr std::string_view kNames[] = {
      {},
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Entry 0 is an empty filler that keeps each index equal to its signal number. The returned view
  // refers to static storage, so it stays valid.
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return {};
}

std::string SignalText(int sig) {
  if (std::string_view d = SignalDescription(sig); !d.empty()) {
    std::string text(d);
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }
  // SIGRTMIN itself gives "real-time signal 0"; numbers between the table's end and SIGRTMIN, like
  // zero and negative ones, fall through to the unknown text.
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    return "real-time signal " + std::to_string(sig - SIGRTMIN);
  }
  return "unknown signal " + std::to_string(sig);
}

}  // namespace corvane::base
