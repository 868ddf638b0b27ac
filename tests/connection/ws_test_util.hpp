// Helpers for the connection client tests: log capture, a Python websockets
// server in a child process, a raw-socket server for what a conforming server
// never does, and a client running on its own thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection/client.hpp"
#include "connection/session.hpp"
#include "log/log.hpp"
#include "sync/sync.hpp"

// These helpers drive a connection client against a loopback peer and let a test wait for what it
// did. Both the log capture and the Python child server write into a pipe whose read end goes to a
// LineReader, so the pipe's write end must be gone before that reader is destroyed. The raw-socket
// server hands out one connection object per accept, which keeps received bytes in its own buffer
// and cuts request heads and frames from the front of it. RunningClient puts the client's Run on a
// thread and hands its result back once a signal has fired.
extern char** environ;

namespace corvane::connection::testutil {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lines read from a descriptor by a thread of its own, waited for by content.
class LineReader {
 public:
  // Takes ownership of fd. The thread starts inside the initializer list, so thread_ must stay the
  // last member: loop() uses the mutex, the condition variable and both vectors at once.
  explicit LineReader(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  ~LineReader() {
    // Blocks until loop() sees end of file or a read error, so whoever holds the write end must
    // close it first. The descriptor is closed only after the join, since the thread may still be
    // reading from it.
    thread_.join();
    ::close(fd_);
  }

  // Waits for the first line (from `from` on) containing `needle`; returns
  // its index.
  std::optional<std::size_t> WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s,
                                     std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<std::size_t> found;
    // The predicate runs once before any waiting, so a line that is already there is found at
    // once. Each wake scans again starting at `from`; passing the last index plus one skips
    // earlier matches. On timeout the result stays empty.
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(needle) != std::string::npos) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    // A copy, so callers can walk the lines without the lock while the thread goes on appending.
    return lines_;
  }
  std::vector<std::string> Matching(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The time at which the reader split the line off, not when the writer produced it. An index out
  // of range throws.
  Clock::time_point TimeOf(std::size_t i) {
    std::lock_guard lock(mu_);
    return times_.at(i);
  }

 private:
  void loop() {
    std::string partial;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file. A last piece without a newline is dropped.
      if (n <= 0) return;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      // One read may hold several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" until
      // its newline arrives.
      while ((pos = partial.find('\n')) != std::string::npos) {
        {
          // Line and time are appended under one lock, so an index from WaitFor is valid for
          // TimeOf too.
          std::lock_guard lock(mu_);
          lines_.push_back(partial.substr(0, pos));
          times_.push_back(Clock::now());
        }
        cv_.notify_all();
        partial.erase(0, pos + 1);
      }
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;        // guarded by mu_
  std::vector<Clock::time_point> times_;  // guarded by mu_
  std::thread thread_;
};

// Captures the logger's lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    int fds[2];
    // Close-on-exec keeps a child process from inheriting the write end, which would hold the pipe
    // open and leave the reader's join waiting.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write_fd_ = fds[1];
    reader_ = std::make_unique<LineReader>(fds[0]);
    log::testing::SetOutputFd(write_fd_);
  }
  // The token never reaches a log line.
  ~LogCapture() {
    // The logger is pointed back at stderr before the pipe closes, so later lines do not go to a
    // closed descriptor.
    log::testing::SetOutputFd(STDERR_FILENO);
    ::close(write_fd_);
    for (const auto& line : reader_->Lines()) {
      EXPECT_EQ(line.find("SECRETTOKEN"), std::string::npos) << line;
    }
    if (::testing::Test::HasFailure()) {
      for (const auto& line : reader_->Lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
    }
    // The join inside returns because the write end was closed above.
    reader_.reset();
  }
  LineReader& lines() { return *reader_; }

 private:
  int write_fd_;
  std::unique_ptr<LineReader> reader_;
};

// /usr/bin/python3 tests/connection/ws_server.py <args>, ended by pid.
class PyServer {
 public:
  explicit PyServer(std::vector<std::string> args) {
    // The -u flag turns off Python's output buffering, so the PORT line comes through the pipe
    // without waiting for a full buffer.
    std::vector<std::string> argv{CORVANE_PYTHON, "-u",
                                  std::string(CORVANE_SOURCE_DIR) + "/tests/connection/ws_server.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers refer to the strings in argv, which must not be changed or resized before the
    // spawn. The list has to end in a null pointer.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends close on exec, but the duplicate made on stdout does not carry that flag and
    // stays open in the child.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    EXPECT_EQ(posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now, so the reader gets end of file once the
    // child is gone.
    out_ = std::make_unique<LineReader>(fds[0]);
    auto i = out_->WaitFor("PORT ", 20s);
    EXPECT_TRUE(i.has_value()) << "server did not start";
    // Takes the text after the five characters of "PORT ", so "PORT 8080" gives 8080; the word
    // must start the line. Without such a line port_ stays 0.
    if (i) port_ = std::stoi(out_->Lines()[*i].substr(5));
  }
  ~PyServer() {
    // pid_ starts at -1, and kill with -1 would signal every process the user may signal. The
    // child is killed and reaped before out_ is reset, as the reader's join needs the pipe to end.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (::testing::Test::HasFailure()) {
      for (const auto& line : out_->Lines()) std::fprintf(stderr, "server: %s\n", line.c_str());
    }
    out_.reset();
  }
  int port() const { return port_; }
  LineReader& out() { return *out_; }
  std::string URL(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const {
    // The token is the very text LogCapture searches for in the log, so the two must change
    // together.
    return scheme + "://" + host + ":" + std::to_string(port_) + "/agent/connect?token=SECRETTOKEN";
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<LineReader> out_;
};

// ---- A raw-socket WebSocket server ----

struct Frame {
  bool fin = false;
  int rsv = 0;
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

// Gives the Sec-WebSocket-Accept value: the Base64 form of the SHA-1 digest of the client's key
// joined to the protocol's fixed GUID.
inline std::string AcceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The 20 digest bytes make seven groups, so 28 characters. The last group starts at 18 and has
  // only two bytes: its third byte counts as 0 and its fourth character is '='.
  for (int i = 0; i < SHA_DIGEST_LENGTH; i += 3) {
    const unsigned v = (digest[i] << 16) | ((i + 1 < SHA_DIGEST_LENGTH ? digest[i + 1] : 0) << 8) |
                       (i + 2 < SHA_DIGEST_LENGTH ? digest[i + 2] : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < SHA_DIGEST_LENGTH ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < SHA_DIGEST_LENGTH ? kB64[v & 63] : '=';
  }
  return out;
}

// One accepted connection; blocking I/O with a time limit per call.
class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd) {}
  ~RawConn() { Close(); }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another socket.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close harmless, such as the destructor's after an explicit one.
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Reads up to and including the blank line that ends the request head.
  std::optional<std::string> ReadRequest(std::chrono::milliseconds timeout = 5s) {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(timeout)) return std::nullopt;
    }
    const std::size_t end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end);
    return head;
  }
  static std::string Header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string lname = "\r\n" + name + ":";
    for (auto& c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t p = lower.find(lname);
    if (p == std::string::npos) return "";
    std::size_t s = p + lname.size();
    const std::size_t e = head.find("\r\n", s);
    while (s < e && head[s] == ' ') ++s;
    return head.substr(s, e - s);
  }
  // Reads the request and answers 101 with the right accept key, and with
  // `extensions` as Sec-WebSocket-Extensions when not empty.
  bool Upgrade(std::string* head_out = nullptr, const std::string& extensions = "") {
    auto head = ReadRequest();
    if (!head) return false;
    if (head_out) *head_out = *head;
    return WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    AcceptKey(Header(*head, "Sec-WebSocket-Key")) + "\r\n" +
                    (extensions.empty() ? "" : "Sec-WebSocket-Extensions: " + extensions + "\r\n") + "\r\n");
  }

  bool WriteAll(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::string EncodeFrame(int opcode, const std::string& payload, bool fin = true, int rsv = 0,
                                 bool mask = false) {
    std::string f;
    // A final text frame (opcode 1) gives 0x81; with rsv 4 it gives 0xC1. Values are not checked,
    // so opcode must fit four bits and rsv three.
    f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
    const char m = mask ? static_cast<char>(0x80) : 0;
    // The length takes the shortest form: 5 is one byte, 300 is 126 followed by 0x01 0x2C, and
    // from 65536 on it is 127 followed by eight bytes, highest first.
    if (payload.size() < 126) {
      f += static_cast<char>(m | static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
      f += static_cast<char>(m | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    } else {
      f += static_cast<char>(m | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    if (mask) {
      // A fixed key keeps the encoded bytes the same on each run.
      const char key[4] = {1, 2, 3, 4};
      f.append(key, 4);
      for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    } else {
      f += payload;
    }
    return f;
  }
  bool WriteFrame(int opcode, const std::string& payload, bool fin = true, int rsv = 0, bool mask = false) {
    return WriteAll(EncodeFrame(opcode, payload, fin, rsv, mask));
  }
  static std::string ClosePayload(int code, const std::string& reason = "") {
    std::string p;
    // The code goes first, high byte leading: 1000 becomes 0x03 0xE8.
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xff);
    return p + reason;
  }

  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = 5s) {
    // Each need() counts bytes from the front of buf_, and nothing is removed before the whole
    // frame is there. After a timeout a later call therefore starts again at the same frame.
    if (!need(2, timeout)) return std::nullopt;
    Frame f;
    const auto b0 = static_cast<unsigned char>(buf_[0]);
    const auto b1 = static_cast<unsigned char>(buf_[1]);
    f.fin = b0 & 0x80;
    f.rsv = (b0 >> 4) & 7;
    f.opcode = b0 & 0x0f;
    f.masked = b1 & 0x80;
    std::size_t len = b1 & 0x7f;
    std::size_t off = 2;
    if (len == 126) {
      if (!need(4, timeout)) return std::nullopt;
      len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
      off = 4;
    } else if (len == 127) {
      if (!need(10, timeout)) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
      off = 10;
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (f.masked) {
      if (!need(off + 4, timeout)) return std::nullopt;
      std::memcpy(key, buf_.data() + off, 4);
      off += 4;
    }
    if (!need(off + len, timeout)) return std::nullopt;
    f.payload = buf_.substr(off, len);
    for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    // Removes just this frame; the start of a following one may already be in the buffer.
    buf_.erase(0, off + len);
    return f;
  }

  // True when the peer ended TCP (EOF or reset) within the timeout.
  bool WaitEOF(std::chrono::milliseconds timeout) {
    // One deadline for the whole wait, so data that keeps coming does not extend it.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      // Data that arrives is thrown away and does not reach buf_, so frames received during this
      // wait cannot be read later.
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool need(std::size_t n, std::chrono::milliseconds timeout) {
    while (buf_.size() < n) {
      if (!fill(timeout)) return false;
    }
    return true;
  }
  // Does one poll and at most one recv. Timeout, end of stream and error all give false, so
  // callers cannot tell them apart.
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// The receiving side of permessage-deflate with context takeover and a
// 32 KiB window: one raw inflate stream for a connection's messages.
class MessageInflater {
 public:
  MessageInflater() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~MessageInflater() { inflateEnd(&z_); }
  MessageInflater(const MessageInflater&) = delete;
  MessageInflater& operator=(const MessageInflater&) = delete;

  // One message's payload (all its frames), without the 00 00 ff ff tail.
  std::optional<std::string> Inflate(std::string payload) {
    if (!ok_) return std::nullopt;
    payload.append("\x00\x00\xff\xff", 4);
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(payload.data());
    z_.avail_in = static_cast<uInt>(payload.size());
    char buf[65536];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// `n` letters drawn from `alphabet` by a generator seeded with `seed`: text
// that deflate can shrink only so far.
inline std::string RandomText(std::size_t n, std::uint32_t seed, std::string_view alphabet = "abcdefghijklmnop") {
  std::mt19937 gen(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = alphabet[gen() % alphabet.size()];
  return s;
}

// A listening socket on 127.0.0.1.
class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes bind pick a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Once listening, the kernel completes connections by itself, so a client can connect before
    // Accept is called.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname has overwritten the address with the bound one, which holds the chosen port.
    port_ = ntohs(a.sin_port);
  }
  ~RawServer() { ::close(fd_); }
  int port() const { return port_; }
  std::string URL(const std::string& path = "/agent/connect?token=SECRETTOKEN") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::unique_ptr<RawConn> Accept(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    // A null result also serves a test that expects no connection within the timeout.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return std::make_unique<RawConn>(c);
  }

 private:
  int fd_;
  int port_;
};

// ---- The client on a thread of its own ----

inline Config FastConfig(const std::string& url) {
  Config c = DefaultConfig();
  c.URL = url;
  // With doubling up to the cap the delays run 50, 100, 200, 200 ms.
  c.ReconnectInterval = 50ms;
  c.MaxReconnectInterval = 200ms;
  c.PingInterval = 10s;
  c.PongWait = 10s;
  c.WriteWait = 5s;
  return c;
}

// Owns a client and the context for its Run. Construction does not start it, so a test can first
// set up `client`; the destructor ends a run that is still going.
class RunningClient {
 public:
  RunningClient(Config config, MessageHandler handler = nullptr)
      : client(NewClient(std::move(config), std::move(handler))), ctx(sync::Context::Background()) {}
  ~RunningClient() {
    client->Stop();
    ctx->Cancel();
    // Not joinable when Start was never called or Wait has already joined.
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] {
      // The result is stored before the signal fires, so a waiter that saw the signal can read it.
      result_ = client->Run(ctx);
      finished_.Fire();
    });
  }
  // Waits for Run to return.
  std::optional<base::Error> Wait(std::chrono::milliseconds timeout = 10s) {
    // An empty result means Run is still going, and Wait may be called again. After a successful
    // Wait the thread is joined, so a further call would throw from join.
    if (!finished_.WaitFor(timeout)) return std::nullopt;
    thread_.join();
    return result_;
  }
  std::unique_ptr<Client> client;
  sync::ContextPtr ctx;

 private:
  std::thread thread_;
  sync::DoneSignal finished_;
  base::Error result_;
};

}  // namespace corvane::connection::testutil
