// daemon-sink: a minimal loopback WebSocket server that stands in for the API
// in the whole-daemon benchmark (bench/daemon_bench.py drives it).
//
// It takes one connection at a time on 127.0.0.1, answers pings, and obeys
// commands read line by line on stdin, printing one JSON line per result:
//   accept                 wait for the daemon's connection (the upgrade is
//                          answered without checking the token)
//   accept-deflate         the same, and permessage-deflate is accepted when
//                          offered (32 KiB windows, context takeover): the
//                          daemon's compressed messages are inflated with
//                          zlib and counted as inflated
//   send TEXT              send TEXT as one text message
//   count N SECS [MARKER]  read until N data messages have arrived, a message
//                          equal to MARKER has, or SECS have passed:
//                          {"messages","bytes","wire","t_first","t_last"}
//                          (bytes: the messages' payloads, inflated; wire:
//                          every byte received on the connection so far)
//                          (CLOCK_MONOTONIC seconds, the clock of Python's
//                          time.monotonic)
//   burst N SECS TEXT      send TEXT N times, reading what comes back at the
//                          same time, until N messages have come back
//   rtt N SECS TEXT        N times: send TEXT, wait for one message back;
//                          prints latencies' p50/p99/max in microseconds
//   quit
// `daemon-sink --selftest N SIZE` measures the sink's own ceiling: a thread
// writes N pre-framed, masked messages of SIZE bytes over bare TCP and the
// sink counts them.
//
// Plain POSIX sockets on purpose: it must not share the daemon's WebSocket
// library, and it must be faster than the daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ws_frame.hpp"

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "daemon-sink: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      Die("send");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::string Frame(uint8_t opcode, std::string_view payload, bool masked) {
  std::string f;
  f.reserve(payload.size() + 14);
  f += static_cast<char>(0x80 | opcode);
  const uint8_t mbit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(mbit | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(mbit | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(mbit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
  }
  if (masked) {
    const char key[4] = {1, 2, 3, 4};
    f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  } else {
    f.append(payload);
  }
  return f;
}

// One connection: buffered frame reader.
class Conn {
 public:
  // `deflate`: the upgrade agreed permessage-deflate.
  Conn(int fd, bool deflate) : fd_(fd), buf_(1 << 20), deflate_(deflate) {
    if (deflate_ && inflateInit2(&z_, -15) != Z_OK) Die("inflateInit2");
  }
  ~Conn() {
    if (deflate_) inflateEnd(&z_);
  }
  unsigned long long wire() const { return wire_; }

  // Reads until a complete data message is there or the deadline passes.
  // Returns its payload size, or -1 at the deadline, -2 at the end.
  // When `keep` is set, the unmasked payload is left in last_.
  long NextMessage(double deadline, bool keep = false) {
    for (;;) {
      long r = Parse(keep);
      if (r >= 0) return r;
      if (!Fill(deadline)) return closed_ ? -2 : -1;
    }
  }

  void Send(std::string_view text) {
    const std::string f = Frame(0x1, text, false);
    WriteAll(fd_, f.data(), f.size());
  }

  const std::string& last() const { return last_; }
  // Single-frame messages of this many bytes are kept in last() too.
  void KeepLength(size_t n) { keep_len_ = n; }

 private:
  // Tries to take one frame from the buffer; returns a completed data
  // message's size, or -1 when more bytes are needed.
  long Parse(bool keep) {
    for (;;) {
      const size_t avail = end_ - start_;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(buf_.data() + start_);
      FrameHead head;
      if (!ReadFrameHead(p, avail, head)) return -1;
      const bool fin = head.fin;
      const uint8_t op = head.op;
      const bool masked = head.masked;
      const uint64_t len = head.len;
      const size_t hdr = head.size;
      const size_t mask_at = head.mask_at;
      if (avail < hdr + len) {
        if (hdr + len > buf_.size()) buf_.resize(hdr + len + (1 << 20));
        return -1;
      }
      const uint8_t* payload = p + hdr;
      const size_t n = static_cast<size_t>(len);
      start_ += hdr + n;
      if (op == 0x9) {  // ping: answer with a pong carrying the same payload
        std::string data(reinterpret_cast<const char*>(payload), n);
        if (masked) Unmask(data, p + mask_at);
        const std::string f = Frame(0xA, data, false);
        WriteAll(fd_, f.data(), f.size());
        continue;
      }
      if (op == 0x8) {
        closed_ = true;
        return -1;
      }
      if (op == 0xA) continue;
      if (op != 0x0) compressed_ = (p[0] & 0x40) != 0;
      if (compressed_) {
        std::string part(reinterpret_cast<const char*>(payload), n);
        if (masked) Unmask(part, p + mask_at);
        packed_ += part;
        if (!fin) continue;
        last_ = Inflate();
        packed_.clear();
        return static_cast<long>(last_.size());
      }
      if (keep || (fin && op != 0x0 && n == keep_len_)) {
        if (op != 0x0) last_.clear();
        std::string part(reinterpret_cast<const char*>(payload), n);
        if (masked) Unmask(part, p + mask_at);
        last_ += part;
      }
      msg_bytes_ += n;
      if (fin) {
        const long size = static_cast<long>(msg_bytes_);
        msg_bytes_ = 0;
        return size;
      }
    }
  }

  // One compressed message (its frames' payloads in packed_), inflated in
  // the connection's one stream (context takeover).
  std::string Inflate() {
    packed_.append("\x00\x00\xff\xff", 4);
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(packed_.data());
    z_.avail_in = static_cast<uInt>(packed_.size());
    char tmp[1 << 16];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(tmp);
      z_.avail_out = sizeof tmp;
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) Die("inflate");
      out.append(tmp, sizeof tmp - z_.avail_out);
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    return out;
  }

  static void Unmask(std::string& s, const uint8_t* key) {
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ key[i % 4]);
  }

  bool Fill(double deadline) {
    if (closed_) return false;
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    for (;;) {
      const double left = deadline - Now();
      if (left <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      int pr = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) return false;
      ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        closed_ = true;
        return false;
      }
      end_ += static_cast<size_t>(r);
      wire_ += static_cast<unsigned long long>(r);
      return true;
    }
  }

  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  size_t msg_bytes_ = 0;
  bool closed_ = false;
  std::string last_;
  size_t keep_len_ = static_cast<size_t>(-1);
  unsigned long long wire_ = 0;
  bool deflate_ = false;
  bool compressed_ = false;  // the message being read
  std::string packed_;       // its compressed bytes so far
  z_stream z_{};
};

int Listen(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (listen(s, 16) != 0) Die("listen");
  return s;
}

int PortOf(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string AcceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Accepts one connection and answers its upgrade; with `deflate`, accepts
// permessage-deflate when the request offers it, and says so in `agreed`.
int AcceptUpgrade(int ls, bool deflate = false, bool* agreed = nullptr) {
  pollfd pfd{ls, POLLIN, 0};
  if (poll(&pfd, 1, 30000) != 1) Die("no connection within 30 s");
  int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) Die("accept");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req;
  char c[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t r = ::recv(fd, c, sizeof c, 0);
    if (r <= 0) Die("recv handshake");
    req.append(c, static_cast<size_t>(r));
  }
  std::string key;
  bool offered = false;
  for (size_t pos = 0; pos < req.size();) {
    size_t eol = req.find("\r\n", pos);
    std::string line = req.substr(pos, eol - pos);
    pos = eol + 2;
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.rfind("sec-websocket-key:", 0) == 0) {
      key = line.substr(18);
      key.erase(0, key.find_first_not_of(' '));
      key.erase(key.find_last_not_of(" \r") + 1);
    }
    if (lower.rfind("sec-websocket-extensions:", 0) == 0 && lower.find("permessage-deflate") != std::string::npos) {
      offered = true;
    }
    if (line.empty()) break;
  }
  const bool agree = deflate && offered;
  if (agreed != nullptr) *agreed = agree;
  const std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n" +
                           (agree ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : "") + "\r\n";
  WriteAll(fd, resp.data(), resp.size());
  return fd;
}

// Counts up to n messages; a message equal to `marker` (when given) ends the
// count early, counted too.
void Count(Conn& conn, long n, double secs, const std::string& marker = "") {
  const double deadline = Now() + secs;
  conn.KeepLength(marker.empty() ? static_cast<size_t>(-1) : marker.size());
  long got = 0;
  double first = 0, last = 0;
  unsigned long long bytes = 0;
  while (got < n) {
    long r = conn.NextMessage(deadline);
    if (r < 0) break;
    last = Now();
    if (got == 0) first = last;
    ++got;
    bytes += static_cast<unsigned long long>(r);
    if (!marker.empty() && static_cast<size_t>(r) == marker.size() && conn.last() == marker) break;
  }
  std::printf("{\"messages\":%ld,\"bytes\":%llu,\"wire\":%llu,\"t_first\":%.6f,\"t_last\":%.6f}\n", got, bytes,
              conn.wire(), first, last);
}

void Burst(Conn& conn, long n, double secs, const std::string& text) {
  const double deadline = Now() + secs;
  const double t0 = Now();
  long sent = 0, got = 0;
  while (got < n) {
    // Keep up to 64 prompts in flight so that neither side's buffers fill.
    while (sent < n && sent - got < 64) {
      conn.Send(text);
      ++sent;
    }
    if (conn.NextMessage(deadline) < 0) break;
    ++got;
  }
  std::printf("{\"sent\":%ld,\"messages\":%ld,\"seconds\":%.6f}\n", sent, got, Now() - t0);
}

void RoundTrips(Conn& conn, long n, double secs, const std::string& text) {
  const double deadline = Now() + secs;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    const double t0 = Now();
    conn.Send(text);
    if (conn.NextMessage(deadline) < 0) break;
    us.push_back((Now() - t0) * 1e6);
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("{\"round_trips\":%zu,\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f}\n", us.size(), pct(0.50),
              pct(0.99), us.empty() ? 0.0 : us.back());
}

// The sink's own ceiling: pre-framed masked messages over bare TCP.
int SelfTest(long n, size_t size) {
  int ls = Listen(0);
  const int port = PortOf(ls);
  std::thread writer([&] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    WriteAll(s, req.data(), req.size());
    char c[1024];
    std::string resp;
    while (resp.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::recv(s, c, sizeof c, 0);
      if (r <= 0) Die("recv");
      resp.append(c, static_cast<size_t>(r));
    }
    const std::string frame = Frame(0x1, std::string(size, 'x'), true);
    std::string batch;
    const long per = std::max<long>(1, static_cast<long>((256 * 1024) / frame.size()));
    for (long i = 0; i < per; ++i) batch += frame;
    for (long done = 0; done < n; done += per) {
      const long k = std::min(per, n - done);
      WriteAll(s, batch.data(), static_cast<size_t>(k) * frame.size());
    }
    close(s);
  });
  int fd = AcceptUpgrade(ls);
  Conn conn(fd, false);
  const double t0 = Now();
  Count(conn, n, 60);
  const double t = Now() - t0;
  writer.join();
  std::printf("{\"selftest_seconds\":%.6f,\"messages_per_s\":%.0f,\"mb_per_s\":%.1f}\n", t, n / t,
              static_cast<double>(n) * static_cast<double>(size) / t / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--selftest") return SelfTest(std::atol(argv[2]), std::atol(argv[3]));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int ls = Listen(argc >= 2 ? std::atoi(argv[1]) : 0);
  std::printf("{\"port\":%d}\n", PortOf(ls));

  Conn* conn = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t sp = line.find(' ');
    const std::string cmd = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "accept" || cmd == "accept-deflate") {
      delete conn;
      bool agreed = false;
      const int fd = AcceptUpgrade(ls, cmd == "accept-deflate", &agreed);
      conn = new Conn(fd, agreed);
      std::printf("{\"connected\":true,\"deflate\":%s}\n", agreed ? "true" : "false");
    } else if (cmd == "send" && conn) {
      conn->Send(rest);
      std::printf("{\"sent\":1}\n");
    } else if ((cmd == "count" || cmd == "burst" || cmd == "rtt") && conn) {
      char* p = rest.data();
      const long n = std::strtol(p, &p, 10);
      const double secs = std::strtod(p, &p);
      const std::string text = *p == ' ' ? std::string(p + 1) : std::string(p);
      if (cmd == "count") Count(*conn, n, secs, text);
      if (cmd == "burst") Burst(*conn, n, secs, text);
      if (cmd == "rtt") RoundTrips(*conn, n, secs, text);
    } else if (cmd == "quit") {
      break;
    } else {
      std::printf("{\"error\":\"bad command\"}\n");
    }
  }
  return 0;
}
