// floor-forwarder: the least a bridge between an agent CLI and a WebSocket
// API can do, as the floor for bench/daemon_bench.py's round trips. It is a
// measuring stick, not a product: one thread, one epoll loop, no JSON, no
// reconnects, no limits beyond back-pressure, no validation of the upgrade.
//
//   floor-forwarder --url ws://127.0.0.1:PORT/PATH --agent PATH [ARGS...]
//
// It starts the agent with pipes on its stdin and stdout (stderr is shared),
// connects over TCP with TCP_NODELAY, sends the upgrade request and reads the
// answer up to its blank line, then forwards: each text or binary message
// from the API becomes its payload plus '\n' on the agent's stdin; each
// stdout line of the agent one masked text frame (empty lines are skipped).
// Pings are answered with pongs; a close frame is answered and ends the run,
// as do the end of the connection and the end of the agent's stdout.
//
// The agent gets what the API sent unchanged, so the benchmark sends it
// lines in the agent's own command form.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ws_frame.hpp"

extern char** environ;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "floor-forwarder: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Bytes waiting to be parsed or written: [start_, end_) of data_.
class Buffer {
 public:
  char* data() { return data_.data() + start_; }
  size_t size() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  void Consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // Room for at least `n` more bytes at the end; moves what is left to the
  // front first so the buffer does not creep.
  char* Reserve(size_t n) {
    if (start_ > 0 && data_.size() - end_ < n) {
      std::memmove(data_.data(), data_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (data_.size() - end_ < n) data_.resize(std::max(data_.size() * 2, end_ + n));
    return data_.data() + end_;
  }
  size_t room() const { return data_.size() - end_; }
  void Commit(size_t n) { end_ += n; }
  void Append(const char* p, size_t n) {
    std::memcpy(Reserve(n), p, n);
    end_ += n;
  }

 private:
  std::vector<char> data_ = std::vector<char>(1 << 16);
  size_t start_ = 0, end_ = 0;
};

// Whoever writes more than this into one side stops the other from reading
// until it has drained.
constexpr size_t kHighWater = 4 << 20;

struct Url {
  std::string host, port, path;
};

Url ParseUrl(std::string_view url) {
  if (url.substr(0, 5) != "ws://") {
    std::fprintf(stderr, "floor-forwarder: only ws:// URLs: %.*s\n", static_cast<int>(url.size()), url.data());
    std::exit(2);
  }
  url.remove_prefix(5);
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Url u;
  u.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const size_t colon = authority.rfind(':');
  u.host = std::string(authority.substr(0, colon));
  u.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  return u;
}

int Connect(const Url& u) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res) != 0 || res == nullptr) {
    std::fprintf(stderr, "floor-forwarder: cannot resolve %s\n", u.host.c_str());
    std::exit(1);
  }
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) Die("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      Die("send");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The upgrade, blocking: the request, then the answer up to its blank line.
// Whatever came after the blank line is the start of the frames and is left
// in `in`.
void Upgrade(int fd, const Url& u, Buffer& in) {
  const std::string req = "GET " + u.path + " HTTP/1.1\r\nHost: " + u.host + ":" + u.port +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  SendAll(fd, req.data(), req.size());
  for (;;) {
    char* to = in.Reserve(4096);
    const ssize_t r = ::recv(fd, to, in.room(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) Die("recv upgrade answer");
    in.Commit(static_cast<size_t>(r));
    const std::string_view seen(in.data(), in.size());
    const size_t end = seen.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      if (seen.substr(0, 12) != "HTTP/1.1 101") {
        std::fprintf(stderr, "floor-forwarder: upgrade refused: %.*s\n", static_cast<int>(end), seen.data());
        std::exit(1);
      }
      in.Consume(end + 4);
      return;
    }
  }
}

// The agent with its stdin and stdout on pipes; returns its pid.
pid_t Spawn(char** argv, int* to_agent, int* from_agent) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    Die("spawn the agent");
  }
  close(in[0]);
  close(out[1]);
  *to_agent = in[1];
  *from_agent = out[0];
  return pid;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Masks `n` bytes at `p` with `key` (its bytes in wire order), eight at a time.
void Mask(char* p, size_t n, uint32_t key) {
  uint64_t k8 = (uint64_t{key} << 32) | key;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k8;
    std::memcpy(p + i, &w, 8);
  }
  const auto* kb = reinterpret_cast<const unsigned char*>(&key);
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ kb[i & 3]);
}

// A fresh masking key per frame (xorshift: cheap, not predictable to the
// API from the payloads).
uint32_t NextKey() {
  static uint32_t s = static_cast<uint32_t>(getpid()) * 2654435761u | 1;
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// Appends one masked client frame of `opcode` carrying `n` bytes at `p`.
void AppendFrame(Buffer& out, uint8_t opcode, const char* p, size_t n) {
  char* f = out.Reserve(n + 14);
  size_t h = 0;
  f[h++] = static_cast<char>(0x80 | opcode);
  if (n < 126) {
    f[h++] = static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f[h++] = static_cast<char>(0x80 | 126);
    f[h++] = static_cast<char>(n >> 8);
    f[h++] = static_cast<char>(n & 0xff);
  } else {
    f[h++] = static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f[h++] = static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  }
  const uint32_t key = NextKey();
  std::memcpy(f + h, &key, 4);
  h += 4;
  std::memcpy(f + h, p, n);
  Mask(f + h, n, key);
  out.Commit(h + n);
}

class Forwarder {
 public:
  // Upgrades the connection first; frames that come with the answer wait
  // in from_api_.
  Forwarder(int sock, const Url& u, int to_agent, int from_agent)
      : sock_(sock), to_agent_(to_agent), from_agent_(from_agent) {
    Upgrade(sock_, u, from_api_);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) Die("epoll_create1");
    for (int fd : {sock_, to_agent_, from_agent_}) SetNonBlocking(fd);
    Add(sock_, EPOLLIN);
    Add(from_agent_, EPOLLIN);
    Add(to_agent_, 0);
  }

  // Forwards until either side ends; returns the exit status.
  int Run() {
    if (!ParseFrames()) return 0;
    Flush();
    epoll_event evs[4];
    for (;;) {
      const int n = epoll_wait(ep_, evs, 4, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        const uint32_t ev = evs[i].events;
        if (fd == sock_) {
          if ((ev & EPOLLOUT) && !WriteOut(sock_, to_api_)) return 1;
          if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !ReadApi()) return 0;
        } else if (fd == from_agent_) {
          if (!ReadAgent()) {
            SendClose();
            return 0;
          }
        } else if (fd == to_agent_) {
          if (!WriteOut(to_agent_, to_agent_buf_)) return 1;
        }
      }
      Flush();
    }
  }

 private:
  void Add(int fd, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) Die("epoll_ctl");
  }
  void Watch(int fd, uint32_t events, uint32_t& current) {
    if (events == current) return;
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    if (epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e) != 0) Die("epoll_ctl");
    current = events;
  }

  // One read of what is there (level-triggered: the rest is reported
  // again); false at the end of the connection or a close frame.
  bool ReadApi() {
    for (;;) {
      char* to = from_api_.Reserve(1 << 16);
      const ssize_t r = ::recv(sock_, to, from_api_.room(), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        return false;
      }
      if (r == 0) return false;
      from_api_.Commit(static_cast<size_t>(r));
      return ParseFrames();
    }
  }

  // Takes every whole frame out of from_api_; false at a close frame.
  bool ParseFrames() {
    for (;;) {
      const size_t avail = from_api_.size();
      const auto* p = reinterpret_cast<const uint8_t*>(from_api_.data());
      FrameHead head;
      if (!ReadFrameHead(p, avail, head)) return true;
      const bool fin = head.fin;
      const uint8_t op = head.op;
      const bool masked = head.masked;
      const uint64_t len = head.len;
      const size_t h = head.size;
      uint32_t key = 0;
      if (masked) std::memcpy(&key, p + head.mask_at, 4);
      if (avail < h + len) {
        from_api_.Reserve(h + len - avail);  // room for the rest of the frame
        return true;
      }
      char* payload = from_api_.data() + h;
      const size_t n = static_cast<size_t>(len);
      if (masked) Mask(payload, n, key);
      if (op == 0x9) {
        AppendFrame(to_api_, 0xA, payload, n);
      } else if (op == 0x8) {
        AppendFrame(to_api_, 0x8, payload, n < 2 ? n : 2);
        from_api_.Consume(h + n);
        Flush();
        return false;
      } else if (op <= 0x2) {  // continuation, text, binary
        to_agent_buf_.Append(payload, n);
        if (fin) to_agent_buf_.Append("\n", 1);
      }
      from_api_.Consume(h + n);
    }
  }

  // One read of the agent's stdout; every whole line becomes a frame. False
  // at its end.
  bool ReadAgent() {
    for (;;) {
      char* to = from_agent_buf_.Reserve(1 << 16);
      const ssize_t r = ::read(from_agent_, to, from_agent_buf_.room());
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      if (r == 0) return false;
      const size_t seen = from_agent_buf_.size();
      from_agent_buf_.Commit(static_cast<size_t>(r));
      // Lines end after what was there before this read: that part has no LF.
      const char* base = from_agent_buf_.data();
      const char* end = base + from_agent_buf_.size();
      const char* line = base;
      for (const char* at = base + seen; at < end;) {
        const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        if (lf == nullptr) break;
        if (lf > line) AppendFrame(to_api_, 0x1, line, static_cast<size_t>(lf - line));
        line = at = lf + 1;
      }
      from_agent_buf_.Consume(static_cast<size_t>(line - base));
      return true;
    }
  }

  // Writes what `buf` holds to `fd` as far as it goes; false when the
  // other end is gone (SIGPIPE is ignored).
  static bool WriteOut(int fd, Buffer& buf) {
    while (!buf.empty()) {
      const ssize_t w = ::write(fd, buf.data(), buf.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      buf.Consume(static_cast<size_t>(w));
    }
    return true;
  }

  // Writes what is waiting, then sets each descriptor's interest: out while
  // bytes wait, in while the side it feeds is below the high-water mark.
  void Flush() {
    if (!to_api_.empty() && !WriteOut(sock_, to_api_)) std::exit(1);
    if (!to_agent_buf_.empty() && !WriteOut(to_agent_, to_agent_buf_)) std::exit(1);
    constexpr uint32_t in = EPOLLIN, out = EPOLLOUT, none = 0;
    Watch(sock_, (to_agent_buf_.size() < kHighWater ? in : none) | (to_api_.empty() ? none : out), sock_ev_);
    Watch(from_agent_, to_api_.size() < kHighWater ? in : none, from_agent_ev_);
    Watch(to_agent_, to_agent_buf_.empty() ? none : out, to_agent_ev_);
  }

  void SendClose() {
    const char code[2] = {0x03, static_cast<char>(0xe8)};  // 1000
    AppendFrame(to_api_, 0x8, code, 2);
    SetBlocking(sock_);
    WriteOut(sock_, to_api_);
  }
  static void SetBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

  int ep_;
  int sock_, to_agent_, from_agent_;
  uint32_t sock_ev_ = EPOLLIN, from_agent_ev_ = EPOLLIN, to_agent_ev_ = 0;
  Buffer from_api_, to_agent_buf_, from_agent_buf_, to_api_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* url = nullptr;
  int agent_at = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--url") == 0 && i + 1 < argc) {
      url = argv[++i];
    } else if (std::strcmp(argv[i], "--agent") == 0 && i + 1 < argc) {
      agent_at = i + 1;
      break;
    }
  }
  if (url == nullptr || agent_at < 0) {
    std::fprintf(stderr, "usage: floor-forwarder --url ws://HOST:PORT/PATH --agent PATH [ARGS...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int to_agent, from_agent;
  const pid_t agent = Spawn(argv + agent_at, &to_agent, &from_agent);
  const Url u = ParseUrl(url);
  Forwarder f(Connect(u), u, to_agent, from_agent);
  const int status = f.Run();
  // The agent ends at the end of its stdin.
  close(to_agent);
  waitpid(agent, nullptr, 0);
  return status;
}
