// Throughput, round trip and memory of the API connection client on loopback.
//
// The sink is our own: raw sockets (and OpenSSL for wss), one thread that
// reads 1 MiB at a time and walks the frame headers without unmasking, so it
// costs far less per byte than the client. BM_BareTCP feeds the same sink with
// the same masked frames, pre-built, from a plain socket: the limit that the
// client is measured against. Every loop is bounded by a message count.
#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/client.hpp"
#include "connection/session.hpp"
#include "log/log.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::connection::Client;
using corvane::connection::Config;

// ---- TLS material, made once with the openssl CLI ----

struct TlsMaterial {
  std::string dir;
  TlsMaterial() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/corvane-bench-tls-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string cmd =
        "cd " + dir +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout srv.key -out srv.csr"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > srv.ext"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile srv.ext"
        " -out srv.pem) >/dev/null 2>&1";
    if (std::system(("(" + cmd).c_str()) != 0) std::abort();
    ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  }
  ~TlsMaterial() { std::filesystem::remove_all(dir); }
};

// The material is made on the first call and shared by all sinks. As a function-local static it
// lives until the process exits, when its destructor removes the directory.
TlsMaterial& Tls() {
  static TlsMaterial m;
  return m;
}

// The WebSocket handshake reply: SHA-1 over the client's key followed by the protocol's fixed
// GUID, in base64. The 20-byte digest becomes 28 characters and a NUL, so 64 bytes of output are
// enough.
std::string AcceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, d, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// ---- The sink ----

class Sink {
 public:
  // The constructor leaves the sink ready to be connected to: the socket listens before the thread
  // starts, so a client that comes early waits in the backlog. Filling the 1 MiB buffer here also
  // makes its pages resident before BM_IdleRSS takes its baseline.
  explicit Sink(bool tls, bool echo = false) : tls_(tls), echo_(echo), buf_(1 << 20, 1) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; getsockname below reads it back for port()
    // and URL().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (tls_) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, (Tls().dir + "/srv.pem").c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, (Tls().dir + "/srv.key").c_str(), SSL_FILETYPE_PEM);
    }
    // Started last, because serve() uses the listening socket and the TLS context without a lock.
    thread_ = std::thread([this] { serve(); });
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock_) != 0) std::abort();
  }
  // The order matters. With stop_ set, shutting down the listening socket makes a blocked accept4
  // fail, and shutting down the current connection ends a blocked read. The connection is not
  // closed here, since serve() closes it on its own thread. The context is freed after the join,
  // when nothing can still use it.
  ~Sink() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    {
      std::lock_guard lock(mu_);
      if (cfd_ >= 0) ::shutdown(cfd_, SHUT_RDWR);
    }
    thread_.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::string URL() const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/agent/connect?token=t";
  }
  // The acquire load pairs with the release increment in frameDone().
  std::uint64_t messages() const { return messages_.load(std::memory_order_acquire); }
  // CPU time of the sink's thread so far.
  double CpuSeconds() const {
    timespec t{};
    ::clock_gettime(clock_, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  // n is a total since the sink was made, not a number of further messages, so callers keep a
  // running target. The wait also returns after 60 s when fewer have arrived.
  void WaitMessages(std::uint64_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (messages() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20us);
  }

 private:
  // Both branches return a positive byte count, or zero or less at the end or on an error; callers
  // treat the latter two alike and drop the connection.
  ssize_t rd(SSL* ssl, int fd, char* buf, std::size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  // MSG_NOSIGNAL covers the plain socket. SSL_write has no such flag and relies on main() ignoring
  // SIGPIPE.
  void wr(SSL* ssl, int fd, const std::string& s) {
    if (ssl) {
      SSL_write(ssl, s.data(), static_cast<int>(s.size()));
    } else {
      (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    }
  }

  // Serves one connection at a time: the next is accepted when consume() has returned for the
  // current one. messages_ runs on across connections.
  void serve() {
    std::vector<char>& buf = buf_;
    while (!stop_) {
      const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::lock_guard lock(mu_);
        cfd_ = fd;
      }
      SSL* ssl = nullptr;
      if (tls_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
      }
      // The upgrade.
      std::string head;
      // Whatever follows the blank line in the same read stays in head and never reaches
      // consume(). BM_BareTCP therefore waits for the reply before it writes its first frame.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = rd(ssl, fd, buf.data(), 4096);
        if (n <= 0) break;
        head.append(buf.data(), static_cast<std::size_t>(n));
      }
      const std::size_t k = head.find("Sec-WebSocket-Key: ");
      if (k != std::string::npos) {
        // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its
        // line. A request without that exact header text gets no reply and is closed.
        const std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
        wr(ssl, fd,
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n");
        consume(ssl, fd, buf);
      }
      {
        // Cleared under the lock before the close below, so the destructor cannot shut down a
        // descriptor number that has since been given to something else.
        std::lock_guard lock(mu_);
        cfd_ = -1;
      }
      if (ssl) SSL_free(ssl);
      ::close(fd);
    }
  }

  // Walks the frames: counts final data frames, skips payloads (echoes them
  // in echo mode).
  void consume(SSL* ssl, int fd, std::vector<char>& buf) {
    // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask key. All of this
    // state lives outside the read loop, because a header or a payload may be split across reads
    // at any byte.
    unsigned char hdr[14];
    std::size_t have = 0, need = 2;
    std::uint64_t skip = 0;
    bool fin = false, masked = false, control = false;
    int opcode = 0;
    std::string payload;
    unsigned char key[4];
    for (;;) {
      const ssize_t n = rd(ssl, fd, buf.data(), buf.size());
      if (n <= 0) return;
      const char* p = buf.data();
      std::size_t left = static_cast<std::size_t>(n);
      while (left > 0) {
        // Inside a payload: whole stretches are stepped over without looking at the bytes, which
        // keeps the cost per byte low.
        if (skip > 0) {
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip, left));
          if (echo_ && !control) payload.append(p, take);
          p += take;
          left -= take;
          skip -= take;
          if (skip == 0) frameDone(ssl, fd, fin, control, opcode, masked, key, payload);
          continue;
        }
        while (have < need && left > 0) {
          hdr[have++] = static_cast<unsigned char>(*p++);
          --left;
          // The second byte tells how long the header is. A masked 200-byte message has the length
          // code 126, so need becomes 2 + 2 + 4 = 8.
          if (have == 2) {
            const unsigned len7 = hdr[1] & 0x7f;
            need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr[1] & 0x80) ? 4 : 0);
          }
        }
        // The read ended inside a header; have and hdr keep what came, and the next read goes on
        // from there.
        if (have < need) break;
        fin = hdr[0] & 0x80;
        opcode = hdr[0] & 0x0f;
        // Opcodes from 8 up are control frames. They may arrive between the frames of a fragmented
        // message, so they are neither counted nor added to payload.
        control = opcode & 0x8;
        masked = hdr[1] & 0x80;
        const unsigned len7 = hdr[1] & 0x7f;
        std::size_t off = 2;
        // Extended lengths are big-endian: for 200 bytes hdr[2] is 0 and hdr[3] is 0xC8.
        if (len7 == 126) {
          skip = (hdr[2] << 8) | hdr[3];
          off = 4;
        } else if (len7 == 127) {
          skip = 0;
          for (int i = 0; i < 8; ++i) skip = (skip << 8) | hdr[2 + i];
          off = 10;
        } else {
          skip = len7;
        }
        if (masked) std::memcpy(key, hdr + off, 4);
        have = 0;
        need = 2;
        // An empty payload never enters the skip branch above, so its frame is finished here.
        if (skip == 0) frameDone(ssl, fd, fin, control, opcode, masked, key, payload);
      }
    }
  }

  // Runs once per frame, after its payload. A close frame shuts the socket down, so the next read
  // ends consume(); other control frames are ignored. A data frame counts when it has FIN set, so
  // a message of 16384 bytes in four frames adds one to messages_.
  void frameDone(SSL* ssl, int fd, bool fin, bool control, int opcode, bool masked, const unsigned char* key,
                 std::string& payload) {
    if (control) {
      if (opcode == 0x8) ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (!fin) return;
    if (echo_) {
      if (masked) {
        // Uses the final frame's key from index 0, which fits a message that came in a single
        // frame, as the 60-byte ones of BM_RoundTrip do.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(key[i % 4]);
      }
      std::string f;
      // FIN with the text opcode. Frames from a server carry no mask, so the next byte is the
      // plain length.
      f += static_cast<char>(0x81);
      f += static_cast<char>(payload.size());  // echo mode carries messages under 126 bytes
      f += payload;
      wr(ssl, fd, f);
      payload.clear();
    }
    messages_.fetch_add(1, std::memory_order_release);
  }

  bool tls_;
  bool echo_;
  int lfd_;
  int port_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> messages_{0};
  std::vector<char> buf_;  // the sink thread's
  std::mutex mu_;
  // -1 while no connection is being served.
  int cfd_ = -1;  // guarded by mu_
  std::thread thread_;
  clockid_t clock_{};
};

// ---- The client under test ----

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The 6 characters of "VmRSS:" are cut off; stol skips the blanks after them and stops at the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Owns a client and the thread that sits in its Run(). The constructor returns once the client is
// connected, and aborts after 10 s without a connection, so users can send at once. The destructor
// stops the client, cancels the context and joins before any member is destroyed, because Run()
// uses both client and ctx.
struct ClientUnderTest {
  std::unique_ptr<Client> client;
  corvane::sync::ContextPtr ctx = corvane::sync::Context::Background();
  std::thread run;

  ClientUnderTest(const std::string& url, corvane::connection::MessageHandler handler = nullptr) {
    Config c = corvane::connection::DefaultConfig();
    c.URL = url;
    client = corvane::connection::NewClient(c, std::move(handler));
    run = std::thread([this] { (void)client->Run(ctx); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!client->IsConnected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (!client->IsConnected()) std::abort();
  }
  ~ClientUnderTest() {
    client->Stop();
    ctx->Cancel();
    run.join();
  }
};

// Returns when the client has accepted all n messages, so the caller may add n to its target. A
// full queue is recognised by its error text, which has to match the client's wording exactly: any
// other text aborts the run.
void SendAll(Client& c, const std::string& msg, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    for (;;) {
      corvane::base::Error err = c.Send(msg);
      if (err.ok()) break;
      if (err.text() != "send buffer full") std::abort();
      std::this_thread::yield();
    }
  }
}

// 200-byte messages make 40 MB per iteration, 16384-byte ones about 328 MB.
std::int64_t MessagesPerIteration(std::size_t size) { return size <= 1024 ? 200000 : 20000; }

// CPU time of the whole process (every thread: producer, client, sink), which
// other load on the machine disturbs far less than the wall-clock rate.
double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU per message of the whole process and of the threads that are neither
// the sink nor the benchmark's own (the producer, which also waits by
// yielding while the send queue is full): for the client, its io, writer and
// reader threads.
class CpuMeter {
 public:
  // Create and report on the benchmark's thread, since the "main" share is read from the calling
  // thread's clock. The callers make it after connecting, which keeps the handshake out of the
  // figures.
  explicit CpuMeter(const Sink& sink) : sink_(sink) { start_ = now(); }
  void Report(benchmark::State& state, std::int64_t messages) const {
    const Times end = now();
    const double m = static_cast<double>(messages);
    // For example, 2,000,000 messages during which the process used 3.0 s, the benchmark's thread
    // 1.0 s and the sink 0.5 s give 1500 ns per message in all and 750 ns for the other threads.
    state.counters["cpu_ns_per_msg"] = (end.process - start_.process) * 1e9 / m;
    state.counters["other_threads_cpu_ns_per_msg"] =
        ((end.process - end.main - end.sink) - (start_.process - start_.main - start_.sink)) * 1e9 / m;
  }

 private:
  struct Times {
    double process, main, sink;
  };
  Times now() const {
    return {ProcessCpuSeconds(), ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID), sink_.CpuSeconds()};
  }
  const Sink& sink_;
  Times start_;
};

// Resident memory of the process with a connected, idle client, beside the
// same process before the client was made.
void BM_IdleRSS(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Sink sink(tls);
  // Taken after the sink is up, so its buffer and thread belong to the baseline. What the sink
  // allocates for the connection itself still falls into client_kib.
  const long before = RssKiB();
  long connected = 0;
  for (auto _ : state) {
    ClientUnderTest cut(sink.URL());
    if (!cut.client->Send("hello").ok()) std::abort();
    sink.WaitMessages(1);
    std::this_thread::sleep_for(200ms);  // idle
    // Read while cut is still alive; it is torn down at the end of the loop body.
    connected = RssKiB();
  }
  state.counters["rss_kib"] = static_cast<double>(connected);
  state.counters["client_kib"] = static_cast<double>(connected - before);
}
// One iteration, as WaitMessages(1) waits for the first message of a fresh sink.
BENCHMARK(BM_IdleRSS)->ArgNames({"tls"})->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

void BM_ClientSend(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool tls = state.range(1) != 0;
  Sink sink(tls);
  ClientUnderTest cut(sink.URL());
  const std::string msg(size, 'm');
  const std::int64_t n = MessagesPerIteration(size);
  std::uint64_t target = sink.messages();
  const CpuMeter cpu(sink);
  for (auto _ : state) {
    SendAll(*cut.client, msg, n);
    target += static_cast<std::uint64_t>(n);
    // Waiting inside the timed loop makes the rate cover delivery to the sink and not just
    // queueing.
    sink.WaitMessages(target);
  }
  cpu.Report(state, state.iterations() * n);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * static_cast<std::int64_t>(size));
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientSend)
    ->ArgNames({"size", "tls"})
    ->Args({200, 0})
    ->Args({16384, 0})
    ->Args({200, 1})
    ->Args({16384, 1})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same masked frames, pre-built, written by a plain socket (or an
// OpenSSL client) into the same sink.
void BM_BareTCP(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool tls = state.range(1) != 0;
  Sink sink(tls);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(sink.port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) std::abort();
  }
  // Repeats after partial writes; the 1 MiB cap keeps the length within the int that SSL_write
  // takes.
  auto write_all = [&](const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ssl ? SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)))
                            : ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) std::abort();
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  };
  const std::string req =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  write_all(req.data(), req.size());
  char resp[1024];
  if ((ssl ? SSL_read(ssl, resp, sizeof resp) : ::recv(fd, resp, sizeof resp, 0)) <= 0) std::abort();

  // Frames as the client makes them: at most 4096 payload bytes, masked.
  std::string one;
  // The first frame has the text opcode, later ones the continuation opcode 0, and the last has
  // FIN. 16384 bytes give four frames starting 0x01, 0x00, 0x00, 0x80; 200 bytes give one starting
  // 0x81. The test for off == 0 lets a size of 0 still produce one empty frame.
  for (std::size_t off = 0; off < size || off == 0; off += 4096) {
    const std::size_t len = std::min<std::size_t>(4096, size - off);
    const bool fin = off + len == size;
    one += static_cast<char>((fin ? 0x80 : 0) | (off == 0 ? 1 : 0));
    if (len < 126) {
      one += static_cast<char>(0x80 | len);
    } else {
      // With at most 4096 payload bytes per frame, the 16-bit length is enough and the 64-bit form
      // is not needed.
      one += static_cast<char>(0x80 | 126);
      one += static_cast<char>(len >> 8);
      one += static_cast<char>(len & 0xff);
    }
    // Appended as a C string, so the key must not contain a zero byte. The payload is not XORed
    // with it: this sink does not echo, and so never looks at the content.
    one += "\x01\x02\x03\x04";
    one += std::string(len, 'm');
    if (fin) break;
  }
  const std::int64_t n = MessagesPerIteration(size);
  // A 200-byte message is 208 bytes framed, so a block of up to 256 KiB holds 1260; a 16384-byte
  // message is 16416 bytes framed, so a block holds 15.
  const std::int64_t per_block = std::max<std::int64_t>(1, (256 * 1024) / static_cast<std::int64_t>(one.size()));
  std::string block;
  for (std::int64_t i = 0; i < per_block; ++i) block += one;
  std::uint64_t target = sink.messages();
  const CpuMeter cpu(sink);
  for (auto _ : state) {
    std::int64_t sent = 0;
    while (sent + per_block <= n) {
      write_all(block.data(), block.size());
      sent += per_block;
    }
    // The rest that does not fill a block: of 200000 small messages, 158 blocks carry 199080 and
    // this loop sends the last 920.
    for (; sent < n; ++sent) write_all(one.data(), one.size());
    target += static_cast<std::uint64_t>(n);
    sink.WaitMessages(target);
  }
  cpu.Report(state, state.iterations() * n);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * static_cast<std::int64_t>(size));
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  ::close(fd);
}
BENCHMARK(BM_BareTCP)
    ->ArgNames({"size", "tls"})
    ->Args({200, 0})
    ->Args({16384, 0})
    ->Args({200, 1})
    ->Args({16384, 1})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Client send -> sink echo -> client handler, one message at a time: with
// Nagle's algorithm in the way this would take tens of milliseconds.
void BM_RoundTrip(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Sink sink(tls, /*echo=*/true);
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t echoed = 0;
  // The handler runs on the client's side and refers to mu, cv and echoed. They are declared
  // before cut, so they outlive the client and its threads.
  ClientUnderTest cut(sink.URL(), [&](std::string_view) {
    {
      std::lock_guard lock(mu);
      ++echoed;
    }
    cv.notify_one();
    return corvane::base::Error();
  });
  const std::string msg(60, 'r');
  std::uint64_t want = 0;
  for (auto _ : state) {
    if (!cut.client->Send(msg).ok()) std::abort();
    ++want;
    std::unique_lock lock(mu);
    // The predicate compares totals, so an echo that arrives before the wait begins is not missed.
    if (!cv.wait_for(lock, 5s, [&] { return echoed >= want; })) std::abort();
  }
}
BENCHMARK(BM_RoundTrip)->ArgNames({"tls"})->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Like the daemon: a write to a closed peer is an error, not a signal, and
  // the allocator keeps up to 4 MiB of free heap (messages are made on the
  // producer's thread and freed on the io thread).
  std::signal(SIGPIPE, SIG_IGN);
  (void)mallopt(M_TRIM_THRESHOLD, 4 << 20);
  // Quiet: the client's info lines would drown the table.
  corvane::log::SetLevel(corvane::log::Level::kError);
  // Made before any benchmark, so that key generation is not timed and SSL_CERT_FILE is set before
  // sink or client threads exist.
  Tls();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows; anything left over ends the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
