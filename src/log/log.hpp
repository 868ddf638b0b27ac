// The process-wide structured logger.
//
// Every line goes to standard error (or the descriptor a test sets) under
// the logger's lock, so lines of different threads never mix, and no line
// waits for a reader that has stalled: on a pipe the logger writes through a
// non-blocking file description of its own (and asks for a 1 MiB buffer),
// on a socket with MSG_DONTWAIT; regular files and terminals get plain
// writes. A line the output cannot take at once is dropped and counted; the
// count goes out first once the output moves again, as the warning "Log
// lines dropped while standard error was blocked" with `count`. A line taken
// only in part has its rest kept and written before anything else, so no
// line is torn.
// Two layouts: plain `time=… level=… msg=… key=value…` when standard error is
// not a terminal, and a coloured one when it is; the choice is made once, at
// the first line, by asking for stderr's terminal attributes. Fields are
// written in ascending byte order of their keys. A fatal line ends the program
// with status 1 after it is written.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace corvane::log {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// A signal number, written by name ("interrupt", "terminated").
struct Signal {
  int number;
};

// One named value of a log line. Holds views: the value must outlive the call.
struct Field {
  using Value = std::variant<std::string_view, std::int64_t, base::Duration, Signal>;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, const base::Error& e) : key(k), value(std::string_view(e.text())) {}
  Field(std::string_view k, std::int64_t v) : key(k), value(v) {}
  Field(std::string_view k, int v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Field(std::string_view k, base::Duration v) : key(k), value(v) {}
  Field(std::string_view k, Signal v) : key(k), value(v) {}

  std::string_view key;
  Value value;
};

using Fields = std::initializer_list<Field>;

// Lines whose level number is greater than this are dropped. Default: info.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Writes one line when `level` is enabled. At fatal level the program then
// ends with exit status 1.
void Log(Level level, std::string_view msg, Fields fields = {});

inline void Debug(std::string_view msg, Fields fields = {}) { Log(Level::kDebug, msg, fields); }
inline void Info(std::string_view msg, Fields fields = {}) { Log(Level::kInfo, msg, fields); }
inline void Warn(std::string_view msg, Fields fields = {}) { Log(Level::kWarning, msg, fields); }
inline void Err(std::string_view msg, Fields fields = {}) { Log(Level::kError, msg, fields); }
[[noreturn]] void Fatal(std::string_view msg, Fields fields = {});
// A fatal line, then the program ends with `status` instead of 1.
[[noreturn]] void FatalExit(int status, std::string_view msg, Fields fields = {});

// The name of a signal as log lines show it: "interrupt" for SIGINT,
// "terminated" for SIGTERM, "signal 42" for numbers without a name.
std::string SignalName(int number);

// The RFC 3339 local time to whole seconds: "2006-01-02T15:04:05Z" when the
// local offset is zero, else with "+hh:mm" or "-hh:mm".
std::string FormatTimestamp(std::time_t t);

// Test seams.
namespace testing {
// Write lines to `fd` instead of standard error; how to write to it is
// decided at once, the layout anew at the next line (the terminal question
// is then asked of `fd`). The logger keeps no descriptor of the previous
// output open.
void SetOutputFd(int fd);
// Forces the layout: coloured (true) or plain (false); nullopt goes back to
// asking the output descriptor at the next line.
void SetTerminal(std::optional<bool> terminal);
// Stamps every line with `t` instead of the current time; nullopt goes back
// to the clock.
void SetTime(std::optional<std::time_t> t);
}  // namespace testing

}  // namespace corvane::log
