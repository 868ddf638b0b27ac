// tree-pi: a stand-in for the agent CLI in RPC mode that behaves like the
// real one where its process tree and its signals matter (contract in
// README.md): no SIGINT handler, SIGTERM kills its tools' process groups and
// exits 143, each "tool" runs detached in a process group of its own, and
// `abort` stops the current work. Plain C++ and POSIX.
//
// One thread: a poll loop over stdin and a self-pipe that the SIGTERM and
// SIGCHLD handlers write to, with a timer for a running stream. The process
// owns its tools (reaped here) and nothing else; the children it forks never
// exec and never run longer than kMaxSleep.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr double kMaxSleep = 120.0;    // no child of ours outlives this
constexpr long kMaxStream = 12000;     // 120 s of updates
constexpr std::int64_t kStreamTickNs = 10'000'000;

int g_sig[2] = {-1, -1};  // the signal handlers write one byte each here
volatile sig_atomic_t g_term = 0;

void OnSignal(int sig) {
  const int saved = errno;
  if (sig == SIGTERM) g_term = 1;
  const char c = sig == SIGTERM ? 't' : 'c';
  ssize_t n = ::write(g_sig[1], &c, 1);
  (void)n;  // a full pipe already holds a wake-up
  errno = saved;
}

std::int64_t NowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Prints one line on stdout at once; exits when the reader is gone.
void Line(const std::string& s) {
  std::string out = s + "\n";
  const char* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    const ssize_t w = ::write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// ---- the little JSON this program reads: one object per line ----

class Json {
 public:
  explicit Json(std::string_view s) : p_(s.data()), e_(s.data() + s.size()) {}

  // The string members of a top-level object; false when the line is not one.
  bool Object(std::map<std::string, std::string>* strings) {
    Ws();
    if (!Eat('{')) return false;
    Ws();
    if (Eat('}')) return End();
    for (;;) {
      std::string key;
      Ws();
      if (!String(&key)) return false;
      Ws();
      if (!Eat(':')) return false;
      Ws();
      if (p_ < e_ && *p_ == '"') {
        std::string value;
        if (!String(&value)) return false;
        (*strings)[key] = value;
      } else if (!Skip(0)) {
        return false;
      }
      Ws();
      if (Eat('}')) return End();
      if (!Eat(',')) return false;
    }
  }

 private:
  bool End() {
    Ws();
    return p_ == e_;
  }
  void Ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool Eat(char c) {
    if (p_ < e_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool Hex4(unsigned* v) {
    if (e_ - p_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      *v <<= 4;
      if (c >= '0' && c <= '9') *v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') *v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') *v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  static void Utf8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (p_ < e_) {
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (p_ == e_) return false;
      const char esc = *p_++;
      switch (esc) {
        case '"': case '\\': case '/': *out += esc; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && e_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            unsigned lo;
            if (Hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
            }
          }
          Utf8(cp, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Skips one value of any kind.
  bool Skip(int depth) {
    if (depth > 64 || p_ == e_) return false;
    if (*p_ == '"') {
      std::string ignored;
      return String(&ignored);
    }
    if (*p_ == '{' || *p_ == '[') {
      const char close = *p_ == '{' ? '}' : ']';
      const bool object = *p_ == '{';
      ++p_;
      Ws();
      if (Eat(close)) return true;
      for (;;) {
        Ws();
        if (object) {
          std::string ignored;
          if (!String(&ignored)) return false;
          Ws();
          if (!Eat(':')) return false;
          Ws();
        }
        if (!Skip(depth + 1)) return false;
        Ws();
        if (Eat(close)) return true;
        if (!Eat(',')) return false;
      }
    }
    const char* start = p_;
    while (p_ < e_ && std::strchr("+-.0123456789eEtruefalsn", *p_) != nullptr) ++p_;
    return p_ != start;
  }

  const char* p_;
  const char* e_;
};

// ---- children ----

// Sleeps until `secs` (capped) have passed on the monotonic clock.
void SleepFor(double secs) {
  secs = std::clamp(secs, 0.0, kMaxSleep);
  const std::int64_t until = NowNs() + static_cast<std::int64_t>(secs * 1e9);
  for (std::int64_t left = until - NowNs(); left > 0; left = until - NowNs()) {
    timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    ::nanosleep(&ts, nullptr);
  }
}

// In a freshly forked child: default signal actions (so SIGINT and SIGTERM
// kill it), a name that tells it apart in /proc, its output (and stdin
// unless kept) on /dev/null.
void BecomeChild(const char* name, bool keep_stdin) {
  for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE}) ::signal(sig, SIG_DFL);
  ::prctl(PR_SET_NAME, name, 0, 0, 0);
  ::close(g_sig[0]);
  ::close(g_sig[1]);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    if (!keep_stdin) ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
}

// Reads a pid written by a child into a pipe (0 when the child died first).
pid_t ReadPid(int fd) {
  pid_t pid = 0;
  char* p = reinterpret_cast<char*>(&pid);
  std::size_t got = 0;
  while (got < sizeof pid) {
    const ssize_t r = ::read(fd, p + got, sizeof pid - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    got += static_cast<std::size_t>(r);
  }
  return pid;
}

void WritePid(int fd, pid_t pid) {
  ssize_t w = ::write(fd, &pid, sizeof pid);
  (void)w;  // the parent reads 0 when this fails
}

// ---- the agent ----

class Agent {
 public:
  void Run();

 private:
  void Handle(std::string_view line);
  void Prompt(const std::string& message);
  bool Directive(const std::string& message);
  pid_t StartTool(double secs, bool nested, pid_t* inner);
  void KillTools();
  void WaitTools();
  void Reap();
  void StopStream();
  void Tick();
  [[noreturn]] void Finish(int status);

  std::vector<pid_t> tools_;  // each the leader of its own process group
  bool stalled_ = false;
  long stream_total_ = 0;     // 0: no stream running
  long stream_next_ = 0;
  std::int64_t stream_due_ = 0;
  bool exiting_ = false;
  int exit_status_ = 0;
};

void Agent::KillTools() {
  for (pid_t pid : tools_) ::kill(-pid, SIGKILL);
}

void Agent::WaitTools() {
  for (pid_t pid : tools_) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  tools_.clear();
}

void Agent::Finish(int status) {
  KillTools();
  WaitTools();
  std::_Exit(status);
}

// Collects every ended child; a tool's end is reported.
void Agent::Reap() {
  for (;;) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, WNOHANG);
    if (pid <= 0) return;
    auto it = std::find(tools_.begin(), tools_.end(), pid);
    if (it == tools_.end()) continue;
    tools_.erase(it);
    const std::string how = WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                                            : "exit " + std::to_string(WEXITSTATUS(st));
    Line(R"({"type":"tool_end","pid":)" + std::to_string(pid) + R"(,"how":)" + Quote(how) + "}");
  }
}

// A tool: a child detached in a process group of its own that sleeps. With
// `nested`, the tool starts a child of its own in yet another process group
// (as a shell does for a background job) whose pid lands in *inner. The tool
// is reported only once it says it is set up (its signal actions reset and,
// when nested, its child started). Reported straight after the fork, a tool
// under TSan once died of the abort's SIGKILL although the daemon's SIGINT
// had reached it first: it was still in the fork's own code, where that
// SIGINT waited.
pid_t Agent::StartTool(double secs, bool nested, pid_t* inner) {
  int p[2] = {-1, -1};
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    BecomeChild("tree-pi-tool", false);
    pid_t in = 0;
    if (nested) {
      in = ::fork();
      if (in == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_NAME, "tree-pi-inner", 0, 0, 0);
        SleepFor(secs);
        ::_exit(0);
      }
      if (in > 0) ::setpgid(in, in);
    }
    WritePid(p[1], in > 0 ? in : 0);
    SleepFor(secs);
    ::_exit(0);
  }
  if (pid > 0) {
    ::setpgid(pid, pid);  // also here, so the group exists before we report it
    tools_.push_back(pid);
  }
  ::close(p[1]);
  const pid_t in = pid > 0 ? ReadPid(p[0]) : 0;  // waits for the tool's word, or its end
  ::close(p[0]);
  if (nested) *inner = in;
  return pid;
}

void Agent::StopStream() {
  if (stream_total_ == 0) return;
  stream_total_ = 0;
  Line(R"({"type":"agent_end"})");
}

void Agent::Tick() {
  while (stream_total_ > 0 && NowNs() >= stream_due_) {
    ++stream_next_;
    Line(R"({"type":"message_update","n":)" + std::to_string(stream_next_) + "}");
    stream_due_ += kStreamTickNs;
    if (stream_next_ >= stream_total_) StopStream();
  }
}

// A prompt whose message is one of the words below (with its number) acts;
// any other prompt is answered with its message.
bool Agent::Directive(const std::string& message) {
  const std::size_t sp = message.find(' ');
  const std::string word = message.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : message.substr(sp + 1);
  char* end = nullptr;
  const double num = std::strtod(rest.c_str(), &end);
  const bool has_num = !rest.empty() && end != nullptr && *end == '\0';

  if (word == "stall" && rest.empty()) {
    stalled_ = true;
    Line(R"({"type":"stalled"})");
    return true;
  }
  if (!has_num) return false;
  if (word == "tool" || word == "nest") {
    pid_t inner = 0;
    const pid_t pid = StartTool(num, word == "nest", &inner);
    if (pid < 0) {
      Line(R"({"type":"tool_error"})");
    } else if (word == "nest") {
      Line(R"({"type":"tool_start","pid":)" + std::to_string(pid) + R"(,"inner":)" +
           std::to_string(inner) + "}");
    } else {
      Line(R"({"type":"tool_start","pid":)" + std::to_string(pid) + "}");
    }
    return true;
  }
  if (word == "orphan") {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return true;
    const pid_t tool = ::fork();
    if (tool == 0) {
      ::setpgid(0, 0);
      BecomeChild("tree-pi-tool", false);
      const pid_t g = ::fork();
      if (g == 0) {
        ::prctl(PR_SET_NAME, "tree-pi-orphan", 0, 0, 0);
        SleepFor(num);
        ::_exit(0);
      }
      WritePid(p[1], g > 0 ? g : 0);
      ::_exit(0);  // the grandchild is orphaned here
    }
    ::close(p[1]);
    const pid_t g = tool > 0 ? ReadPid(p[0]) : 0;
    ::close(p[0]);
    if (tool > 0) {
      while (::waitpid(tool, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    Line(R"({"type":"orphan","pid":)" + std::to_string(g) + "}");
    return true;
  }
  if (word == "hold_stdin") {
    const pid_t pid = ::fork();
    if (pid == 0) {
      BecomeChild("tree-pi-holder", true);
      SleepFor(num);
      ::_exit(0);
    }
    Line(R"({"type":"holder","pid":)" + std::to_string(pid) + "}");
    return true;
  }
  if (word == "stream") {
    StopStream();
    Line(R"({"type":"agent_start"})");
    stream_total_ = std::clamp(static_cast<long>(num), 0L, kMaxStream);
    stream_next_ = 0;
    stream_due_ = NowNs() + kStreamTickNs;
    if (stream_total_ == 0) Line(R"({"type":"agent_end"})");
    return true;
  }
  if (word == "close_stdin") {
    // Stops reading for good, as a dying agent does, and ends S seconds later.
    ::close(0);
    Line(R"({"type":"stdin_closed"})");
    SleepFor(num);
    Finish(3);
  }
  if (word == "exit") {
    exiting_ = true;
    exit_status_ = static_cast<int>(num);
    return true;
  }
  return false;
}

void Agent::Prompt(const std::string& message) {
  if (Directive(message)) return;
  Line(R"({"type":"agent_start"})");
  Line(R"({"type":"message_update","message":)" + Quote(message) + "}");
  Line(R"({"type":"agent_end"})");
}

void Agent::Handle(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  std::map<std::string, std::string> m;
  const bool ok = Json(line).Object(&m);
  const std::string type = ok ? m["type"] : "";
  if (type == "prompt") {
    Prompt(m["message"]);
  } else if (type == "abort" || type == "abort_bash") {
    if (type == "abort") StopStream();
    KillTools();  // their ends are reported as they are reaped
    Line(R"({"type":"response","command":")" + type + R"(","success":true})");
  } else if (type == "new_session") {
    Line(R"({"type":"response","command":"new_session","success":true})");
  } else {
    Line(R"({"type":"response","command":"unknown","success":false})");
  }
}

void Agent::Run() {
  std::string buf;
  bool eof = false;
  for (;;) {
    if (exiting_) std::_Exit(exit_status_);
    pollfd fds[2] = {{g_sig[0], POLLIN, 0}, {0, POLLIN, 0}};
    const nfds_t n = stalled_ ? 1 : 2;
    int timeout = -1;
    if (stream_total_ > 0) {
      const std::int64_t left = stream_due_ - NowNs();
      timeout = left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
    }
    const int r = ::poll(fds, n, timeout);
    if (r < 0 && errno != EINTR) Finish(4);
    if (g_term) {
      // Its last word, as an agent that saves its session says it is done.
      Line(R"({"type":"terminating","streamed":)" + std::to_string(stream_total_ > 0 ? stream_next_ : 0) + "}");
      Finish(143);
    }
    if (r > 0 && (fds[0].revents & POLLIN)) {
      char drain[64];
      while (::read(g_sig[0], drain, sizeof drain) > 0) {
      }
      Reap();
    }
    if (r > 0 && n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char chunk[65536];
      const ssize_t got = ::read(0, chunk, sizeof chunk);
      if (got < 0 && errno != EINTR && errno != EAGAIN) eof = true;
      if (got == 0) eof = true;
      if (got > 0) buf.append(chunk, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t lf; !stalled_ && !exiting_ && (lf = buf.find('\n', start)) != std::string::npos;
           start = lf + 1) {
        Handle(std::string_view(buf).substr(start, lf - start));
      }
      buf.erase(0, start);
      if (eof) {
        if (!stalled_ && !exiting_ && !buf.empty()) Handle(buf);
        if (!exiting_) Finish(0);
      }
    }
    Tick();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The real agent CLI has no SIGINT handler in RPC mode: SIGINT ends it.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_sig, O_CLOEXEC | O_NONBLOCK) != 0) return 4;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCHLD, &sa, nullptr);
  const char* ignore = std::getenv("TREE_PI_IGNORE_TERM");
  if (ignore != nullptr && std::strcmp(ignore, "1") == 0) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::sigaction(SIGTERM, &sa, nullptr);
  }

  std::string ready = R"({"type":"ready","pid":)" + std::to_string(::getpid()) + R"(,"args":[)";
  bool resumed = false;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) ready += ',';
    ready += Quote(argv[i]);
    if (std::strcmp(argv[i], "--continue") == 0) resumed = true;
  }
  ready += std::string(R"(],"resumed":)") + (resumed ? "true" : "false") + "}";
  Line(ready);

  Agent agent;
  agent.Run();
}
