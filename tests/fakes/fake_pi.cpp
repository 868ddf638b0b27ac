// fake-pi: a stand-in for the agent CLI in RPC mode (see README.md for the
// contract). Plain C++ and POSIX: it reads JSON command lines on stdin,
// answers on stdout, prints scripted lines at start, emits bulk output for
// load tests, and handles SIGINT like an agent that aborts its current work.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t g_interrupted = 0;
int g_wake[2] = {-1, -1};  // the SIGINT handler writes a byte here to wake the input wait

void OnSigint(int) {
  const int saved = errno;
  g_interrupted = 1;
  if (g_wake[1] >= 0) {
    ssize_t n = ::write(g_wake[1], "i", 1);
    (void)n;  // a full pipe already holds a wake-up
  }
  errno = saved;
}

int g_term_fd = -1;  // FAKE_PI_TERM_FILE, open for appending

// Notes the SIGTERM, then dies of it as the default action would.
void OnSigterm(int sig) {
  ssize_t n = ::write(g_term_fd, "SIGTERM\n", 8);
  (void)n;  // nothing to do when the note cannot be written
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Writes all of `data` to `fd`; a write interrupted by a signal is retried.
void WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);  // the reader is gone
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Buffered output for one descriptor.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  void Append(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= (1u << 16)) Flush();
  }
  void Line(std::string_view s) {
    Append(s);
    Append("\n");
  }
  void Flush() {
    if (!buf_.empty()) WriteAll(fd_, buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  int fd_;
  std::string buf_;
};

Out g_out(1);
Out g_err(2);

void PrintPending() {
  if (g_interrupted) {
    g_interrupted = 0;
    g_out.Line(R"({"type":"interrupted"})");
    g_out.Flush();
  }
}

// ---- A small JSON reader: the top-level string members of one object ----

class Json {
 public:
  explicit Json(std::string_view s) : s_(s) {}

  // Fills `type` and `message` from the top-level members of the object;
  // false when the text is not one JSON object.
  bool ReadCommand(std::string& type, std::string& message) {
    Ws();
    if (!Eat('{')) return false;
    Ws();
    if (Eat('}')) return End();
    for (;;) {
      Ws();
      std::string key;
      if (!String(&key)) return false;
      Ws();
      if (!Eat(':')) return false;
      Ws();
      if (Peek() == '"') {
        std::string value;
        if (!String(&value)) return false;
        if (key == "type") type = value;
        if (key == "message") message = value;
      } else if (!Skip()) {
        return false;
      }
      Ws();
      if (Eat(',')) continue;
      if (Eat('}')) return End();
      return false;
    }
  }

 private:
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  void Ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool End() {
    Ws();
    return i_ == s_.size();
  }

  static void PutUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool Hex4(unsigned& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // A string; its decoded bytes go to `out` when given.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) *out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            std::size_t save = i_;
            i_ += 2;
            unsigned lo;
            if (Hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          if (out) PutUtf8(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
    return false;
  }

  // Any value, not kept. Nesting is tracked with a counter, not recursion.
  bool Skip() {
    int depth = 0;
    for (;;) {
      Ws();
      char c = Peek();
      if (c == '"') {
        if (!String(nullptr)) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i_;
        continue;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        --depth;
        ++i_;
      } else if (c == ',' || c == ':') {
        if (depth == 0) return false;
        ++i_;
        continue;
      } else {
        // Literal or number.
        std::size_t from = i_;
        while (i_ < s_.size() && std::strchr(",:]}\" \t\r\n", s_[i_]) == nullptr) ++i_;
        if (i_ == from) return false;
      }
      if (depth == 0) return true;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// ---- Reports of the start state, taken before anything else changes ----

std::string g_start_fds;      // e.g. "0,1,2"
std::string g_start_sigblk;   // the SigBlk line of /proc/self/status
std::string g_start_sigign;   // the SigIgn line

void RecordStartState() {
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    std::vector<int> fds;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
      if (!g_start_fds.empty()) g_start_fds += ',';
      g_start_fds += std::to_string(fd);
    }
  }
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto field = [&](const char* key) {
      std::size_t at = text.find(key);
      if (at == std::string::npos) return std::string();
      at += std::strlen(key);
      while (at < text.size() && (text[at] == '\t' || text[at] == ' ')) ++at;
      std::size_t end = text.find('\n', at);
      return text.substr(at, end - at);
    };
    g_start_sigblk = field("SigBlk:");
    g_start_sigign = field("SigIgn:");
  }
}

// ---- Directives ----

// Prints COUNT lines of exactly SIZE bytes each, through large writes. With
// a RATE above zero (lines per second) the lines go out in small bursts, each
// burst due at its own time on the monotonic clock: a burst that is late is
// written at once, so the average rate holds as long as the reader keeps up.
void Emit(long count, long size, const std::string& kind, const std::string& stream, double rate) {
  // Filler of SIZE bytes, framed as JSON when the kind asks for it and the
  // size leaves room for the frame.
  const std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 0;
  std::string_view head, tail;
  if (kind == "typed") {
    head = R"({"type":"emit","data":")";
    tail = R"("})";
  } else if (kind == "untyped") {
    head = R"({"data":")";
    tail = R"("})";
  }
  std::string line(n + 1, 'x');
  if (head.size() + tail.size() <= n) {
    line.replace(0, head.size(), head);
    line.replace(n - tail.size(), tail.size(), tail);
  }
  line[n] = '\n';

  const int fd = stream == "stderr" ? 2 : 1;
  g_out.Flush();
  // A chunk of whole lines, about 256 KiB unpaced; paced, the lines of one
  // burst of about 100 us.
  long per_chunk = std::max(1L, (256L * 1024) / static_cast<long>(line.size()));
  constexpr double kBurstSeconds = 100e-6;
  if (rate > 0) per_chunk = std::max(1L, std::min(per_chunk, static_cast<long>(rate * kBurstSeconds)));
  std::string chunk;
  chunk.reserve(static_cast<std::size_t>(per_chunk) * line.size());
  for (long i = 0; i < per_chunk; ++i) chunk += line;

  // The default timer slack (50 us) would be half a burst's period.
  if (rate > 0) ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long sent = 0;
  while (sent < count) {
    if (rate > 0) {
      // Due when the lines sent so far have had their share of time.
      const double due = static_cast<double>(sent) / rate;
      timespec at = start;
      const auto ns = static_cast<long long>(due * 1e9) + at.tv_nsec;
      at.tv_sec += static_cast<time_t>(ns / 1000000000);
      at.tv_nsec = static_cast<long>(ns % 1000000000);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
    const long k = std::min(count - sent, per_chunk);
    WriteAll(fd, chunk.data(), static_cast<std::size_t>(k) * line.size());
    sent += k;
    PrintPending();
  }
  g_out.Line(R"({"type":"emit_done"})");
}

volatile sig_atomic_t g_grandchild_interrupted = 0;
void OnGrandchildSigint(int) { g_grandchild_interrupted = 1; }

// Starts a grandchild in our process group that sleeps until SIGINT, then
// reports it and exits. It also exits when its parent is gone, or after a
// minute, so that it never outlives a test by long.
void Fork() {
  g_out.Flush();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction sa = {};
    sa.sa_handler = OnGrandchildSigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::close(devnull);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    for (int i = 0; i < 1200 && !g_grandchild_interrupted; ++i) {
      struct timespec ts = {0, 50 * 1000 * 1000};
      ::nanosleep(&ts, nullptr);
      if (::getppid() != parent) break;
    }
    if (g_grandchild_interrupted) {
      const char msg[] = "{\"type\":\"grandchild_interrupted\"}\n";
      WriteAll(1, msg, sizeof msg - 1);
    }
    std::_Exit(0);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  g_out.Line(R"({"type":"forked","pid":)" + std::to_string(pid) + "}");
}

bool g_echo = false;

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void Directive(const std::string& message) {
  std::vector<std::string> w = Words(message);
  const std::string& name = w[0];
  if (name == "__exit") {
    g_out.Flush();
    g_err.Flush();
    std::_Exit(w.size() > 1 ? std::atoi(w[1].c_str()) : 0);
  } else if (name == "__emit" && w.size() >= 4) {
    Emit(std::atol(w[1].c_str()), std::atol(w[2].c_str()), w[3], w.size() > 4 ? w[4] : "stdout",
         w.size() > 5 ? std::atof(w[5].c_str()) : 0.0);
  } else if (name == "__echo") {
    g_echo = true;
  } else if (name == "__fork") {
    Fork();
  } else if (name == "__fds") {
    g_out.Line(R"({"type":"fds","fds":")" + g_start_fds + "\"}");
  } else if (name == "__sigstate") {
    g_out.Line(R"({"type":"sigstate","blocked":")" + g_start_sigblk + R"(","ignored":")" +
               g_start_sigign + "\"}");
  } else if (name == "__ids") {
    g_out.Line(R"({"type":"ids","pid":)" + std::to_string(::getpid()) +
               ",\"pgid\":" + std::to_string(::getpgrp()) + "}");
  } else {
    g_out.Line(R"({"type":"response","command":"unknown","success":false})");
  }
}

void Command(std::string_view line) {
  std::string type, message;
  Json reader(line);
  if (!reader.ReadCommand(type, message)) type.clear();
  if (type == "prompt") {
    if (message.size() >= 2 && message[0] == '_' && message[1] == '_') {
      Directive(message);
      return;
    }
    std::string text;
    if (g_echo) {
      text = R"({"type":"echo","message":)";
      AppendJsonString(text, message);
      text += '}';
      g_out.Line(text);
      return;
    }
    g_out.Line(R"({"type":"agent_start"})");
    text = R"({"type":"message_update","message":)";
    AppendJsonString(text, message);
    text += '}';
    g_out.Line(text);
    g_out.Line(R"({"type":"agent_end"})");
  } else if (type == "abort" || type == "abort_bash" || type == "new_session") {
    g_out.Line(R"({"type":"response","command":")" + type + R"(","success":true})");
  } else {
    g_out.Line(R"({"type":"response","command":"unknown","success":false})");
  }
}

std::string ReadFile(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

void RunScript(const char* path) {
  const std::string text = ReadFile(path);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + i, end - i);
    if (line.substr(0, 7) == "stderr:") {
      g_out.Flush();
      g_err.Line(line.substr(7));
      g_err.Flush();
    } else {
      if (line.substr(0, 7) == "stdout:") line.remove_prefix(7);
      g_out.Line(line);
    }
    i = end + 1;
  }
  g_out.Flush();
}

}  // namespace

int main() {
  RecordStartState();

  if (::pipe(g_wake) == 0) {
    for (int fd : g_wake) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns so the interrupt is reported
  sigaction(SIGINT, &sa, nullptr);

  if (const char* term_file = std::getenv("FAKE_PI_TERM_FILE")) {
    g_term_fd = ::open(term_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_term_fd >= 0) {
      struct sigaction term = {};
      term.sa_handler = OnSigterm;
      sigemptyset(&term.sa_mask);
      sigaction(SIGTERM, &term, nullptr);
    }
  }
  if (const char* pid_file = std::getenv("FAKE_PI_PID_FILE")) {
    int fd = ::open(pid_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      WriteAll(fd, pid.data(), pid.size());
      ::close(fd);
    }
  }
  if (const char* script = std::getenv("FAKE_PI_SCRIPT")) RunScript(script);

  int log_fd = -1;
  if (const char* log_path = std::getenv("FAKE_PI_LOG")) {
    log_fd = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }

  std::string in;
  std::size_t start = 0;
  char buf[65536];
  for (;;) {
    PrintPending();
    g_out.Flush();
    // Wait for input or an interrupt: a SIGINT that lands just before the
    // wait still wakes it through the pipe.
    struct pollfd pfd[2] = {{0, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    if (::poll(pfd, g_wake[0] >= 0 ? 2 : 1, -1) < 0) continue;
    if (pfd[1].revents & POLLIN) {
      char drain[64];
      while (::read(g_wake[0], drain, sizeof drain) > 0) {
      }
      continue;
    }
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    std::size_t lf;
    while ((lf = in.find('\n', start)) != std::string::npos) {
      std::string_view line(in.data() + start, lf - start);
      if (log_fd >= 0) {
        std::string rec(line);
        rec += '\n';
        WriteAll(log_fd, rec.data(), rec.size());
      }
      Command(line);
      PrintPending();
      start = lf + 1;
    }
    in.erase(0, start);
    start = 0;
  }
  // A last command without LF still counts.
  if (!in.empty()) {
    if (log_fd >= 0) {
      std::string rec = in + "\n";
      WriteAll(log_fd, rec.data(), rec.size());
    }
    Command(in);
  }
  PrintPending();
  g_out.Flush();
  g_err.Flush();
  return 0;
}
