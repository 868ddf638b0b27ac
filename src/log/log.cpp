/*
 * Writes log lines to one file descriptor, either as plain key=value text or, on a terminal,
 * padded and coloured. Log checks the level, then WriteLine sorts and merges the fields, formats
 * the line and writes it. The descriptor, the terminal answer and the test clock live in one State
 * guarded by its mutex, while the level is a separate atomic, so a disabled call takes no lock.
 * Fatal and panic calls end the process after their line is written.
 */
#include "log/log.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/fd.hpp"
#include "base/signals.hpp"
#include "base/thread_annotations.hpp"
#include "unicode/quote.hpp"

namespace corvane::log {
namespace {

struct State {
  base::Mutex mu;
  int fd GUARDED_BY(mu) = STDERR_FILENO;
  std::optional<bool> terminal GUARDED_BY(mu);           // decided at the first line
  std::optional<std::time_t> fixed_time GUARDED_BY(mu);  // test seam
};

// The first call creates the State; C++ makes that initialization safe when several threads arrive
// together.
State& state() {
  static State* s = new State();  // never destroyed: threads may log until _Exit
  return *s;
}

// Relaxed order is enough because no other data is published through the level; a thread may
// briefly act on the old value after a change.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

const char* LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

const char* LevelTag(Level level) {
  switch (level) {
    case Level::kPanic: return "PANI";
    case Level::kFatal: return "FATA";
    case Level::kError: return "ERRO";
    case Level::kWarning: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBU";
    case Level::kTrace: return "TRAC";
  }
  return "UNKN";
}

// ANSI foreground colour codes, which FormatColored puts between "\x1b[" and "m" for both the tag
// and the field keys.
int LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kTrace: return 37;
    case Level::kWarning: return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic: return 31;
    case Level::kInfo: return 36;
  }
  return 36;
}

bool IsQuoteFree(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Writes a value bare when it holds only letters, digits and - . _ / @ ^ +,
// else in double quotes; an empty value is written as nothing.
void AppendValue(std::string& out, std::string_view v) {
  // all_of is true for an empty range, which is why an empty value takes the bare branch. For
  // example, a/b stays bare while a value with a space is quoted.
  if (std::all_of(v.begin(), v.end(), IsQuoteFree)) {
    out += v;
  } else {
    unicode::AppendQuoted(out, v);
  }
}

// The text is still unquoted here; quoting is left to AppendValue when the line is built.
std::string ValueText(const Field::Value& value) {
  struct Visitor {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(base::Duration d) const { return base::FormatDuration(d); }
    std::string operator()(Signal s) const { return SignalName(s.number); }
  };
  return std::visit(Visitor{}, value);
}

struct Item {
  std::string key;
  std::string value;
};

// The call's fields in ascending byte order of their keys; the keys time,
// level and msg get "fields." in front; of a key given twice the last wins.
std::vector<Item> SortedFields(Fields fields) {
  std::vector<Item> items;
  items.reserve(fields.size());
  for (const Field& f : fields) {
    std::string key(f.key);
    // Renaming comes before the sort, so a renamed "time" also merges with a field given as
    // "fields.time".
    if (key == "time" || key == "level" || key == "msg") key.insert(0, "fields.");
    items.push_back({std::move(key), ValueText(f.value)});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.key < b.key; });
  std::vector<Item> unique;
  unique.reserve(items.size());
  for (auto& item : items) {
    // The stable sort puts equal keys side by side in call order, so overwriting the last kept
    // item leaves the latest value. Given a=1, b=2, a=3, the sorted order is a=1, a=3, b=2 and the
    // result is a=3, b=2.
    if (!unique.empty() && unique.back().key == item.key) {
      unique.back() = std::move(item);
    } else {
      unique.push_back(std::move(item));
    }
  }
  return unique;
}

std::string FormatPlain(Level level, const std::string& time, std::string_view msg,
                        const std::vector<Item>& fields) {
  std::string line = "time=";
  AppendValue(line, time);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, msg);
  for (const Item& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    AppendValue(line, f.value);
  }
  line += '\n';
  return line;
}

std::string FormatColored(Level level, const std::string& time, std::string_view msg,
                          const std::vector<Item>& fields) {
  const std::string color = std::to_string(LevelColor(level));
  // One trailing newline is dropped so the padding and fields stay on the message's line.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string line = "\x1b[" + color + "m" + LevelTag(level) + "\x1b[0m[" + time + "] ";
  line += msg;
  // Pad to 44 characters, counted as code points, never cut.
  for (std::size_t n = unicode::RuneCount(msg); n < 44; ++n) line += ' ';
  line += ' ';
  for (const Item& f : fields) {
    line += " \x1b[" + color + "m" + f.key + "\x1b[0m=";
    AppendValue(line, f.value);
  }
  line += '\n';
  return line;
}

void WriteLine(Level level, std::string_view msg, Fields fields) {
  // Done before locking, so other threads don't wait while the fields are copied and sorted.
  std::vector<Item> items = SortedFields(fields);
  State& s = state();
  base::MutexLock lock(s.mu);
  if (!s.terminal.has_value()) {
    termios attrs;
    // tcgetattr succeeds only on a terminal. The answer is kept, so later lines skip the system
    // call until a test setter changes it.
    s.terminal = ::tcgetattr(s.fd, &attrs) == 0;
  }
  const std::string time = FormatTimestamp(s.fixed_time.value_or(std::time(nullptr)));
  const std::string line =
      *s.terminal ? FormatColored(level, time, msg, items) : FormatPlain(level, time, msg, items);
  // Still under the mutex, so lines from different threads cannot interleave and they come out in
  // the order their times were read.
  const int err = base::WriteAll(s.fd, line);
  if (err != 0) {
    const std::string where = s.fd == STDERR_FILENO ? "write /dev/stderr" : "write";
    const std::string note =
        "Failed to write to log, " + base::Error::FromErrno(where, err).text() + "\n";
    (void)base::WriteAll(STDERR_FILENO, note);  // nowhere left to report a failure
  }
}

}  // namespace

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

bool Enabled(Level level) {
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void Log(Level level, std::string_view msg, Fields fields) {
  // Fatal and panic lines end the program whatever the level; they are always
  // enabled since the level is never below fatal in this system.
  if (Enabled(level)) WriteLine(level, msg, fields);
  // _Exit runs no destructors or atexit handlers, so threads still running don't see globals torn
  // down.
  if (level == Level::kFatal) std::_Exit(1);
  if (level == Level::kPanic) std::abort();
}

void Fatal(std::string_view msg, Fields fields) {
  Log(Level::kFatal, msg, fields);
  std::_Exit(1);  // not reached: Log ends the program at fatal level
}

std::string SignalName(int number) {
  // SIGINT and SIGTERM are the ones this system logs.
  const std::string_view name = base::SignalDescription(number);
  if (!name.empty()) return std::string(name);
  return "signal " + std::to_string(number);
}

std::string FormatTimestamp(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  // A zero offset from UTC is written as Z, otherwise as a sign, hours and minutes: -12600 seconds
  // gives -210 minutes, then "-03:30".
  if (tm.tm_gmtoff == 0) {
    out += 'Z';
    return out;
  }
  // Whole minutes of the offset; seconds of a historical offset are dropped.
  long zone = tm.tm_gmtoff / 60;
  char sign = '+';
  if (zone < 0) {
    sign = '-';
    // Made positive so that the division and remainder below yield no second minus sign.
    zone = -zone;
  }
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, zone / 60, zone % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

namespace testing {

void SetOutputFd(int fd) {
  State& s = state();
  base::MutexLock lock(s.mu);
  s.fd = fd;
  // Forgets the answer for the old descriptor, including one forced by SetTerminal, so a test that
  // needs both must call SetTerminal last. The old descriptor is not closed.
  s.terminal.reset();
}

// With nullopt, the next line tests the descriptor again.
void SetTerminal(std::optional<bool> terminal) {
  State& s = state();
  base::MutexLock lock(s.mu);
  s.terminal = terminal;
}

// With nullopt, lines go back to the real clock.
void SetTime(std::optional<std::time_t> t) {
  State& s = state();
  base::MutexLock lock(s.mu);
  s.fixed_time = t;
}

}  // namespace testing

}  // namespace corvane::log
