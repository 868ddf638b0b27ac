// Names of signals in words, from a fixed table.
//
// The texts are the C library's descriptions with a lower-case initial
// ("interrupt", "urgent I/O condition"), taken from a constant table rather
// than strsignal(), which may write a shared buffer and so is not safe on the
// several threads (exit waiters, the logger's callers) that name signals at
// once.
//
// Thread safety: pure functions over constant data.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// The description of a standard signal (1..31), e.g. "terminated" for
// SIGTERM; empty for any other number.
std::string_view SignalDescription(int sig);

// The C library's text for any number, all in lower case: the description
// of a standard signal ("urgent i/o condition"), "real-time signal N" (N
// counted from SIGRTMIN) for a real-time one, "unknown signal N" otherwise.
std::string SignalText(int sig);

}  // namespace corvane::base
