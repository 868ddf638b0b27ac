#include "log/log.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// How lines reach the output descriptor, decided at the first line from
// what the descriptor is. Only plain writes may wait for the output; on a
// pipe or a socket a line the descriptor cannot take at once is dropped and
// counted.
enum class Way {
  kUndecided,
  // A regular file, a terminal, /dev/null: plain writes. A file does not
  // stall on a reader; a terminal is an operator watching, whose scroll
  // lock is theirs to hold.
  kPlain,
  // A pipe or FIFO (a container's log pipe, journald's stdout pipe when it
  // is one): writes on a file description of the logger's own, opened
  // non-blocking, so O_NONBLOCK reaches nobody else who shares fd 2.
  kOwnPipe,
  // A pipe that cannot be opened anew (no /proc): each piece of at most
  // PIPE_BUF bytes is written only when poll says there is room, which for
  // a pipe means room for PIPE_BUF bytes (unless another writer of the pipe
  // takes it first: the write then waits for the reader).
  kPolledPipe,
  // A socket (journald's stream): send with MSG_DONTWAIT.
  kSocket,
};

// The kernel buffer asked for a pipe: a reader that stalls for a moment
// (journald rotating, a slow container runtime) costs no line.
constexpr int kPipeBytes = 1 << 20;

struct Output {
  int fd = STDERR_FILENO;
  Way way = Way::kUndecided;
  base::Fd own;        // kOwnPipe: the non-blocking file description
  std::string tail;    // the end of a line the descriptor took only in part
  std::int64_t dropped = 0;  // lines dropped since the last that went out
};

struct State {
  base::Mutex mu;
  Output out GUARDED_BY(mu);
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

void Decide(Output& out) {
  out.way = Way::kPlain;
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return;  // the writes say what is wrong
  if (S_ISSOCK(st.st_mode)) {
    out.way = Way::kSocket;
    return;
  }
  if (!S_ISFIFO(st.st_mode)) return;
  if (::fcntl(out.fd, F_GETPIPE_SZ) < kPipeBytes) {
    (void)::fcntl(out.fd, F_SETPIPE_SZ, kPipeBytes);  // refused above the user's limit: a smaller buffer
  }
  // A new open file description of the same pipe; fails without a reader
  // (ENXIO) or without /proc.
  const std::string path = "/proc/self/fd/" + std::to_string(out.fd);
  out.own.Reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  out.way = out.own ? Way::kOwnPipe : Way::kPolledPipe;
}

struct Written {
  std::size_t bytes = 0;
  int err = 0;  // 0, EAGAIN when the descriptor took no more, or the failure
};

// Writes as much of `data` as the output takes now.
Written WriteSome(const Output& out, std::string_view data) {
  Written w;
  while (w.bytes < data.size()) {
    const char* p = data.data() + w.bytes;
    std::size_t n = data.size() - w.bytes;
    ssize_t r;
    switch (out.way) {
      case Way::kOwnPipe:
        r = ::write(out.own.get(), p, n);
        break;
      case Way::kSocket:
        r = ::send(out.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Way::kPolledPipe: {
        pollfd pfd{out.fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 0) < 0) {
          if (errno == EINTR) continue;
          w.err = errno;
          return w;
        }
        if ((pfd.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) {
          w.err = EAGAIN;
          return w;
        }
        n = std::min<std::size_t>(n, PIPE_BUF);
        r = ::write(out.fd, p, n);
        break;
      }
      default:
        r = ::write(out.fd, p, n);
        break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      w.err = errno == EWOULDBLOCK ? EAGAIN : errno;
      return w;
    }
    w.bytes += static_cast<std::size_t>(r);
  }
  return w;
}

// What became of a line: out whole, out in part (the rest kept in the tail),
// not out at all (the descriptor is full), or failed.
enum class Sent { kWhole, kPart, kNone, kFailed };

Sent Send(Output& out, std::string_view line, int* err) {
  const Written w = WriteSome(out, line);
  if (w.bytes == line.size()) return Sent::kWhole;
  if (w.err != EAGAIN) {
    *err = w.err;
    return Sent::kFailed;
  }
  if (w.bytes == 0) return Sent::kNone;
  out.tail.assign(line.substr(w.bytes));
  return Sent::kPart;
}

void ReportFailure(Output& out, int err) {
  const std::string where = out.fd == STDERR_FILENO ? "write /dev/stderr" : "write";
  const std::string note =
      "Failed to write to log, " + base::Error::FromErrno(where, err).text() + "\n";
  // Nowhere left to report a failure of this write; on standard error it
  // must not wait either.
  if (out.fd == STDERR_FILENO) {
    (void)WriteSome(out, note);
  } else {
    (void)base::WriteAll(STDERR_FILENO, note);
  }
}

// Writes `line` unless the output is blocked. Before it goes, in order: the
// tail of a line that went out in part (so that no line is torn), then the
// count of the lines dropped meanwhile.
// Called under the logger's lock.
void Emit(Output& out, const std::string& line, const std::string& time, bool terminal) {
  int err = 0;
  if (!out.tail.empty()) {
    const Written w = WriteSome(out, out.tail);
    if (w.err != 0 && w.err != EAGAIN) {
      out.tail.clear();
      ReportFailure(out, w.err);
    } else {
      out.tail.erase(0, w.bytes);
      if (!out.tail.empty()) {
        ++out.dropped;
        return;
      }
      std::string().swap(out.tail);  // a long line's room goes back
    }
  }
  if (out.dropped > 0) {
    const Field count{"count", out.dropped};
    const std::vector<Item> items = SortedFields({count});
    constexpr std::string_view kDropped = "Log lines dropped while standard error was blocked";
    const std::string notice = terminal ? FormatColored(Level::kWarning, time, kDropped, items)
                                        : FormatPlain(Level::kWarning, time, kDropped, items);
    switch (Send(out, notice, &err)) {
      case Sent::kWhole:
        out.dropped = 0;
        break;
      case Sent::kPart:
        out.dropped = 1;  // this line
        return;
      case Sent::kNone:
        ++out.dropped;
        return;
      case Sent::kFailed:
        out.dropped = 0;
        ReportFailure(out, err);
        break;
    }
  }
  switch (Send(out, line, &err)) {
    case Sent::kWhole:
    case Sent::kPart:
      break;
    case Sent::kNone:
      ++out.dropped;
      break;
    case Sent::kFailed:
      ReportFailure(out, err);
      break;
  }
}

void WriteLine(Level level, std::string_view msg, Fields fields) {
  std::vector<Item> items = SortedFields(fields);
  State& s = state();
  base::MutexLock lock(s.mu);
  if (s.out.way == Way::kUndecided) Decide(s.out);
  if (!s.terminal.has_value()) {
    termios attrs;
    s.terminal = ::tcgetattr(s.out.fd, &attrs) == 0;
  }
  const std::string time = FormatTimestamp(s.fixed_time.value_or(std::time(nullptr)));
  const std::string line =
      *s.terminal ? FormatColored(level, time, msg, items) : FormatPlain(level, time, msg, items);
  Emit(s.out, line, time, *s.terminal);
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

void FatalExit(int status, std::string_view msg, Fields fields) {
  if (Enabled(Level::kFatal)) WriteLine(Level::kFatal, msg, fields);
  std::_Exit(status);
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
  s.out = Output();
  s.out.fd = fd;
  Decide(s.out);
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
