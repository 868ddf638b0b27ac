// The output readers: each reads one stream of the agent CLI (stdout or
// stderr) as lines and hands every non-empty line, a copy the handler owns,
// to the output handler.
//
// A line longer than the limit is reported through the drop handler and
// skipped up to its LF; the lines after it are delivered as usual. The line
// buffer is 64 KiB between lines and grows toward the limit only for a line
// that needs it (see reader.cpp for when it shrinks back).
//
// Threads: one reader per stream, on a thread of the run that owns the
// stream; the handlers are called on that thread. The reader neither owns
// nor closes the descriptor. It ends at the end of the stream, at a read
// error, or once `shutting_down` is set and `wake_fd` is readable.
#pragma once

#include <atomic>
#include <cstddef>

#include "agent/process.hpp"

namespace corvane::agent {

struct ReaderSetup {
  std::size_t max_line_bytes = 0;
  const OutputHandler* handler = nullptr;   // none: lines are dropped
  const DropHandler* on_dropped = nullptr;  // none, or empty: every skip is logged
  const std::atomic<bool>* shutting_down = nullptr;
  int wake_fd = -1;  // readable once the reader should give up; -1: none
};

// Reads `fd` (whose own file becomes non-blocking) until it ends. `name` is
// "stdout" or "stderr", for the log. `buffer_bytes` counts the bytes of the
// reader's buffers while it runs and is 0 when it returns.
void ReadLines(int fd, const char* name, std::atomic<std::size_t>& buffer_bytes,
               const ReaderSetup& setup);

}  // namespace corvane::agent
