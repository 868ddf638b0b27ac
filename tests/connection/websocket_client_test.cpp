// The connection client against real servers on loopback: Python's websockets
// for conforming behaviour, a raw-socket server for everything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "connection/session.hpp"
#include "json/json.hpp"

#include "ws_test_util.hpp"

namespace corvane::connection {
namespace {

using namespace testutil;

std::string Msg(const std::string& m) { return "msg=\"" + m + "\""; }

// The error field of a log line.
std::string ErrorField(const std::string& error) { return "error=\"" + error + "\""; }

// Waits for "Connection failed" in `lines` and checks its error field; the
// line's index, or nothing when none came in time.
std::optional<std::size_t> WaitConnectionFailed(LineReader& lines, const std::string& error,
                                                std::chrono::milliseconds within = 10s) {
  const auto at = lines.WaitFor(Msg("Connection failed"), within);
  if (at) {
    EXPECT_NE(lines.Lines()[*at].find(ErrorField(error)), std::string::npos) << lines.Lines()[*at];
  }
  return at;
}

// Every test's log lines are captured; none may hold the token.
class ClientTest : public ::testing::Test {
 protected:
  LineReader& logs() { return log_.lines(); }
  // Waits for a log line with this message (from line `from` on).
  std::optional<std::size_t> WaitLog(const std::string& msg, std::chrono::milliseconds t = 10s,
                                     std::size_t from = 0) {
    return logs().WaitFor(Msg(msg), t, from);
  }

  // The first `n` dials of a client whose dials fail: each dial's log index
  // and the back-off line logged after it. Fewer when one does not come.
  struct Redial {
    std::size_t dial;
    std::string backoff;
  };
  std::vector<Redial> Redials(int n) {
    std::vector<Redial> out;
    std::size_t from = 0;
    for (int i = 0; i < n; ++i) {
      auto d = WaitLog("Connecting to API", 5s, from);
      if (!d) break;
      auto b = WaitLog("Reconnecting after backoff", 5s, *d);
      if (!b) break;
      out.push_back({*d, logs().Lines()[*b]});
      from = *b + 1;
    }
    return out;
  }

  LogCapture log_;
};

// ---- handshake and frames ----

TEST_F(ClientTest, UpgradeRequestFramesPingsAndPongs) {
  RawServer server;
  Config cfg = FastConfig(server.URL("/agent/connect?token=SECRETTOKEN&x=%2Fa%20b&y"));
  cfg.PingInterval = 100ms;
  RunningClient rc(cfg);
  rc.Start();
  auto conn = server.Accept();
  ASSERT_TRUE(conn);
  std::string head;
  ASSERT_TRUE(conn->Upgrade(&head));

  // Path and query verbatim, exactly five headers.
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /agent/connect?token=SECRETTOKEN&x=%2Fa%20b&y HTTP/1.1");
  std::vector<std::string> names;
  for (std::size_t p = head.find("\r\n") + 2; p < head.size() - 2;) {
    const std::size_t e = head.find("\r\n", p);
    names.push_back(head.substr(p, head.find(':', p) - p));
    p = e + 2;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                             "Upgrade"}));
  EXPECT_EQ(RawConn::Header(head, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(RawConn::Header(head, "Upgrade"), "websocket");
  EXPECT_EQ(RawConn::Header(head, "Connection"), "Upgrade");
  EXPECT_EQ(RawConn::Header(head, "Sec-WebSocket-Version"), "13");

  ASSERT_TRUE(WaitLog("Connected to API"));
  const std::string medium(10000, 'm');
  ASSERT_TRUE(rc.client->Send(std::string(200, 's')).ok());
  ASSERT_TRUE(rc.client->Send(medium).ok());
  ASSERT_TRUE(rc.client->Send("").ok());
  // A ping from the server is answered with its payload.
  ASSERT_TRUE(conn->WriteFrame(0x9, "abc"));

  // Frames of at most 4096 payload bytes, all masked; pings empty, every
  // PingInterval.
  std::vector<Frame> data;
  std::vector<Clock::time_point> pings;
  std::optional<std::string> pong;
  const auto deadline = Clock::now() + 5s;
  while ((data.size() < 5 || pings.size() < 3 || !pong) && Clock::now() < deadline) {
    auto f = conn->ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->masked);
    EXPECT_LE(f->payload.size(), 4096u);
    EXPECT_EQ(f->rsv, 0);
    if (f->opcode == 0x9) {
      EXPECT_EQ(f->payload, "");
      pings.push_back(Clock::now());
    } else if (f->opcode == 0xA) {
      pong = f->payload;
    } else {
      data.push_back(*f);
    }
  }
  ASSERT_EQ(data.size(), 5u);
  struct Want {
    int opcode;
    bool fin;
    std::size_t len;
  } want[] = {{1, true, 200}, {1, false, 4096}, {0, false, 4096}, {0, true, 1808}, {1, true, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(data[i].opcode, want[i].opcode) << i;
    EXPECT_EQ(data[i].fin, want[i].fin) << i;
    EXPECT_EQ(data[i].payload.size(), want[i].len) << i;
  }
  EXPECT_EQ(data[1].payload + data[2].payload + data[3].payload, medium);
  EXPECT_EQ(pong, "abc");
  ASSERT_GE(pings.size(), 3u);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GE(pings[i] - pings[i - 1], 70ms) << "pings come every PingInterval (100ms)";
  }
}

// Messages queued together go out in batches that outgrow the client's write
// buffer, some messages alone larger than it, into a socket that fills up: every
// message still arrives whole, in order, in masked frames of at most 4096 bytes.
TEST_F(ClientTest, LargeOutboundMessagesAndBatches) {
  RawServer server;
  RunningClient rc(FastConfig(server.URL()));
  rc.Start();
  auto conn = server.Accept();
  ASSERT_TRUE(conn && conn->Upgrade());
  ASSERT_TRUE(WaitLog("Connected to API"));

  // About 17 MiB, more than the socket buffers hold before the server reads.
  const std::size_t sizes[] = {1 << 20, 200, 200, 0, 300 << 10, 4096, 4097, 5000, 3 << 20, 200};
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < 40; ++i) {
    std::string m(sizes[i % std::size(sizes)], '\0');
    for (std::size_t k = 0; k < m.size(); ++k) m[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    ASSERT_TRUE(rc.client->Send(m).ok()) << i;
    sent.push_back(std::move(m));
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::string m;
    bool first = true;
    for (;;) {
      auto f = conn->ReadFrame();
      ASSERT_TRUE(f) << "message " << i;
      ASSERT_TRUE(f->masked);
      ASSERT_LE(f->payload.size(), 4096u);
      if (f->opcode & 0x8) continue;
      ASSERT_EQ(f->opcode, first ? 1 : 0) << "message " << i;
      first = false;
      m += f->payload;
      if (f->fin) break;
    }
    ASSERT_EQ(m.size(), sent[i].size()) << "message " << i;
    ASSERT_TRUE(m == sent[i]) << "message " << i;
  }
  EXPECT_TRUE(rc.client->IsConnected());
}

TEST_F(ClientTest, LargeInboundTextAndBinaryMessages) {
  PyServer server({"--send-size", std::to_string(20 << 20)});
  std::mutex mu;
  std::vector<std::size_t> sizes;
  std::string tail;
  sync::DoneSignal got_two;
  RunningClient rc(FastConfig(server.URL()), [&](std::string_view m) {
    std::lock_guard lock(mu);
    sizes.push_back(m.size());
    if (sizes.size() == 1) tail = std::string(m.substr(m.size() - 3));
    if (sizes.size() == 2) got_two.Fire();
    return base::Error();
  });
  rc.Start();
  ASSERT_TRUE(got_two.WaitFor(30s));
  std::lock_guard lock(mu);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20u << 20, 8u}));
  EXPECT_EQ(tail, "xxx");
}

TEST_F(ClientTest, SendEventAndHandlerErrorReachTheAPI) {
  PyServer server({"--send", "hello"});
  RunningClient rc(FastConfig(server.URL()),
                   [](std::string_view m) { return base::Error("cannot handle " + std::string(m)); });
  rc.Start();
  const std::string report = R"({"type":"agent_error","message":"cannot handle hello"})";
  ASSERT_TRUE(server.out().WaitFor("RECV " + std::to_string(report.size()) + " " + report));
  ASSERT_TRUE(WaitLog("Message handler error"));
  EXPECT_EQ(logs().Matching("error=\"cannot handle hello\"").size(), 1u);
  EXPECT_TRUE(rc.client->IsConnected());
  const std::pair<std::string_view, std::string_view> table[] = {{"text", "line"}};
  ASSERT_TRUE(rc.client->SendEvent("output", json::StringTable(table)).ok());
  const std::string event = R"({"type":"agent_event","event":"output","data":{"text":"line"}})";
  EXPECT_TRUE(server.out().WaitFor("RECV " + std::to_string(event.size()) + " " + event));
}

// Only valid UTF-8 goes out in text frames: an agent line that is not gets
// U+FFFD for each invalid byte, which an API that fails a connection on
// invalid text (close 1007, as Python's websockets does) accepts; a valid
// line goes byte for byte.
TEST_F(ClientTest, TextFramesCarryOnlyValidUtf8) {
  PyServer server({});
  RunningClient rc(FastConfig(server.URL()));
  rc.Start();
  ASSERT_TRUE(WaitLog("Connected to API"));
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string line, want;
  } cases[] = {
      {"valid, several scripts", "{\"type\":\"t\",\"s\":\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"}",
       "{\"type\":\"t\",\"s\":\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"}"},
      {"stray continuation byte", "{\"type\":\"t\",\"s\":\"a\x80z\"}", "{\"type\":\"t\",\"s\":\"a" + r + "z\"}"},
      {"overlong form", "{\"type\":\"t\",\"s\":\"\xC0\xAF\"}", "{\"type\":\"t\",\"s\":\"" + r + r + "\"}"},
      {"encoded surrogate", "{\"type\":\"t\",\"s\":\"\xED\xA0\x80\"}", "{\"type\":\"t\",\"s\":\"" + r + r + r + "\"}"},
      {"above U+10FFFF", "{\"type\":\"t\",\"s\":\"\xF4\x90\x80\x80\"}",
       "{\"type\":\"t\",\"s\":\"" + r + r + r + r + "\"}"},
      {"cut off at the end", "{\"type\":\"t\"}\xE4\xB8", "{\"type\":\"t\"}" + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rc.client->Send(c.line).ok());
    EXPECT_TRUE(server.out().WaitFor("RECV " + std::to_string(c.want.size()) + " " + c.want));
  }
  EXPECT_FALSE(server.out().WaitFor("DISCONNECT", 0ms));
  EXPECT_FALSE(logs().WaitFor(Msg("Connection failed"), 0ms));
}

// A message that cannot fit the send buffer even when it is empty is
// refused as too long before it is built (a line of control characters
// grows six times when escaped); one that fits goes.
TEST_F(ClientTest, AMessageLargerThanTheSendBufferIsRefusedAsTooLong) {
  PyServer server({});
  Config config = FastConfig(server.URL());
  config.SendBufferBytes = 1u << 20;
  RunningClient rc(config);
  rc.Start();
  ASSERT_TRUE(WaitLog("Connected to API"));
  struct Case {
    const char* name;
    std::size_t size;
    char c;
    const char* error;  // empty: sent
  } cases[] = {
      {"0x01, escaped to 1.2 MiB", 200 << 10, '\x01', "line too long"},
      {"'<', escaped to 1.2 MiB", 200 << 10, '<', "line too long"},
      {"0x01, escaped to 600 KiB", 100 << 10, '\x01', ""},
      {"plain, just over the budget", (1u << 20) - 100, 'x', "line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text(c.size, c.c);
    const std::pair<std::string_view, std::string_view> table[] = {{"text", text}};
    base::Error err = rc.client->SendEvent("output", json::StringTable(table));
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(testing::QueuedBytes(*rc.client) <= config.SendBufferBytes, true);
  }
  // The one that fitted arrives.
  const std::size_t frame = std::string_view(R"({"type":"agent_event","event":"output","data":{"text":""}})").size();
  EXPECT_TRUE(server.out().WaitFor("RECV " + std::to_string(6 * (100 << 10) + frame) + " "));
  EXPECT_EQ(rc.client->Send(std::string(1u << 20, 'x')).text(), "line too long");
  // Raw data that is not JSON fails to build, and gives its room back.
  EXPECT_EQ(rc.client->SendEvent("response", RawJSON{"[1,"}).text().rfind("failed to marshal event: ", 0), 0u);
  for (int i = 0; i < 100 && testing::QueuedBytes(*rc.client) > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(testing::QueuedBytes(*rc.client), 0u);
}

// The API stalls while the agent prints 1 MiB lines: each run of dropped
// lines is reported by one notice with its whole count, not one notice per
// line, and the counts add up.
TEST_F(ClientTest, AStallWithLargeLinesGivesOneNoticePerGap) {
  RawServer server;
  Config config = FastConfig(server.URL());
  config.SendBufferBytes = 4u << 20;
  RunningClient rc(config);
  rc.Start();
  auto conn = server.Accept();
  ASSERT_TRUE(conn && conn->Upgrade());
  ASSERT_TRUE(WaitLog("Connected to API"));

  std::string pad((1u << 20) - 40, 'p');
  auto line = [&](int seq) {
    std::string m;
    m.reserve(1u << 20);
    m += R"({"type":"t","seq":)" + std::to_string(seq) + R"(,"pad":")";
    m += pad;
    return m + "\"}";
  };
  // The agent goes on printing for a while after the queue is full.
  int dropped = 0, seq = 0;
  auto print = [&] {
    base::Error err = rc.client->Send(line(seq++));
    if (err.ok()) return true;
    ++dropped;
    rc.client->NoteDropped(err.text());
    return false;
  };
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until && seq < 5000) {
    print();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(dropped, 10);
  // The API reads again; the agent prints until a line goes.
  std::atomic<bool> reading{true};
  std::atomic<int> last{-1};  // the line the reader stops at
  sync::DoneSignal finished;
  std::vector<std::string> got;
  std::thread reader([&] {
    std::string m;
    while (reading.load()) {
      auto f = conn->ReadFrame(200ms);
      if (!f) continue;
      if (f->opcode >= 0x8) continue;
      m += f->payload;
      if (!f->fin) continue;
      got.push_back(std::exchange(m, {}));
      const std::string tail = "\"seq\":" + std::to_string(last.load()) + ",";
      if (last.load() >= 0 && got.back().find(tail) != std::string::npos) break;
    }
    finished.Fire();
  });
  const auto give_up = Clock::now() + 20s;
  while (!print() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  const int printed = seq;
  last.store(printed - 1);
  // Bounded: the reader ends at the last line, or here.
  finished.WaitFor(60s);
  reading.store(false);
  reader.join();

  // Every line printed is either delivered or counted in the notice at its
  // place.
  int notices = 0, next = 0;
  for (const auto& m : got) {
    const auto n = m.find("dropped ");
    if (m.rfind(R"({"type":"agent_error")", 0) == 0 && n != std::string::npos) {
      ++notices;
      const int count = std::stoi(m.substr(n + 8));
      EXPECT_NE(m.find("agent output lines: send buffer full"), std::string::npos) << m;
      next += count;
      continue;
    }
    const int at = std::stoi(m.substr(m.find("\"seq\":") + 6));
    EXPECT_EQ(at, next) << "a gap without its notice";
    ++next;
  }
  EXPECT_EQ(next, printed);
  // One gap, one notice; a slow build may pause the drops for longer than
  // the quiet time once, which ends the gap there.
  EXPECT_GE(notices, 1);
  EXPECT_LE(notices, 2) << dropped << " lines dropped";
}

// ---- keep-alive ----

TEST_F(ClientTest, ReadDeadlineFiresWithoutPingsOrPongs) {
  RawServer server;
  Config cfg = FastConfig(server.URL());
  cfg.PongWait = 300ms;
  cfg.PingInterval = 100ms;  // pings that are never answered
  RunningClient rc(cfg);
  rc.Start();
  auto conn = server.Accept();
  ASSERT_TRUE(conn && conn->Upgrade());
  auto up = WaitLog("Connected to API");
  ASSERT_TRUE(up);
  auto failed = WaitLog("Connection failed", 5s);
  ASSERT_TRUE(failed);
  const auto elapsed = logs().TimeOf(*failed) - logs().TimeOf(*up);
  EXPECT_GE(elapsed, 280ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_NE(logs().Lines()[*failed].find("i/o timeout"), std::string::npos) << logs().Lines()[*failed];
  EXPECT_TRUE(logs().Matching(Msg("WebSocket read error")).empty());
}

TEST_F(ClientTest, PingsFromTheAPIKeepTheConnection) {
  PyServer server({"--ping-interval", "0.05"});
  Config cfg = FastConfig(server.URL());
  cfg.PongWait = 300ms;
  RunningClient rc(cfg);
  rc.Start();
  ASSERT_TRUE(WaitLog("Connected to API"));
  // Four times PongWait without data: the server's pings alone keep it up.
  EXPECT_FALSE(WaitLog("Connection failed", 1200ms));
  EXPECT_TRUE(rc.client->IsConnected());
  EXPECT_FALSE(server.out().WaitFor("DISCONNECT", 0ms));
}

// ---- how a connection ends ----

struct EndCase {
  const char* name;
  std::function<void(RawConn&)> server_does;
  const char* error;
  bool read_error_logged;
};

TEST_F(ClientTest, EndOfConnectionTable) {
  const EndCase cases[] = {
      {"close 1000 with reason", [](RawConn& c) { c.WriteFrame(0x8, RawConn::ClosePayload(1000, "bye")); },
       "websocket: close 1000 (normal): bye", true},
      {"close 1001", [](RawConn& c) { c.WriteFrame(0x8, RawConn::ClosePayload(1001)); },
       "websocket: close 1001 (going away)", false},
      {"close 1011", [](RawConn& c) { c.WriteFrame(0x8, RawConn::ClosePayload(1011, "oops")); },
       "websocket: close 1011 (internal server error): oops", true},
      {"close 4000", [](RawConn& c) { c.WriteFrame(0x8, RawConn::ClosePayload(4000, "custom")); },
       "websocket: close 4000: custom", true},
      {"close without status", [](RawConn& c) { c.WriteFrame(0x8, ""); }, "websocket: close 1005 (no status)",
       true},
      {"TCP ends without close frame", [](RawConn& c) { c.Close(); },
       "websocket: close 1006 (abnormal closure): unexpected EOF", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture capture;
    RawServer server;
    RunningClient rc(FastConfig(server.URL()));
    rc.Start();
    auto conn = server.Accept();
    ASSERT_TRUE(conn && conn->Upgrade());
    ASSERT_TRUE(capture.lines().WaitFor(Msg("Connected to API")));
    tc.server_does(*conn);
    ASSERT_TRUE(WaitConnectionFailed(capture.lines(), tc.error, 5s));
    auto read_errors = capture.lines().Matching(Msg("WebSocket read error"));
    if (tc.read_error_logged) {
      ASSERT_EQ(read_errors.size(), 1u);
      EXPECT_NE(read_errors[0].find(ErrorField(tc.error)), std::string::npos) << read_errors[0];
      EXPECT_NE(read_errors[0].find("level=error"), std::string::npos);
    } else {
      EXPECT_TRUE(read_errors.empty());
    }
    EXPECT_TRUE(capture.lines().WaitFor(Msg("Reconnecting after backoff")));
    EXPECT_FALSE(rc.client->IsConnected());
    // A close frame is answered with the same code, at once, and the client
    // then ends TCP although the server keeps its side open.
    if (conn->fd() >= 0) {
      auto reply = conn->ReadFrame(2s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->opcode, 0x8);
      EXPECT_TRUE(reply->masked);
      if (std::string(tc.name) != "close without status") {
        ASSERT_GE(reply->payload.size(), 2u);
        const int code = (static_cast<unsigned char>(reply->payload[0]) << 8) |
                         static_cast<unsigned char>(reply->payload[1]);
        EXPECT_EQ(std::to_string(code), std::string(tc.error).substr(17, 4));
      }
      EXPECT_TRUE(conn->WaitEOF(2s));
    }
  }
}

TEST_F(ClientTest, ProtocolViolationsFailTheConnection) {
  struct Case {
    const char* name;
    std::string frame;
    int close_code;
  } cases[] = {
      {"control frame over 125 bytes", RawConn::EncodeFrame(0x9, std::string(126, 'p')), 1002},
      {"reserved bit set", RawConn::EncodeFrame(0x1, "hi", true, 4), 1002},
      {"masked server frame", RawConn::EncodeFrame(0x1, "hi", true, 0, true), 1002},
      {"fragmented control frame", RawConn::EncodeFrame(0x9, "x", false), 1002},
      {"invalid UTF-8 text", RawConn::EncodeFrame(0x1, "\xff\xfe"), 1007},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture capture;
    RawServer server;
    std::atomic<int> handled{0};
    RunningClient rc(FastConfig(server.URL()), [&](std::string_view) {
      ++handled;
      return base::Error();
    });
    rc.Start();
    auto conn = server.Accept();
    ASSERT_TRUE(conn && conn->Upgrade());
    ASSERT_TRUE(conn->WriteAll(tc.frame));
    auto reply = conn->ReadFrame(3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, 0x8);
    ASSERT_GE(reply->payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(reply->payload[0]) << 8) | static_cast<unsigned char>(reply->payload[1]),
              tc.close_code);
    EXPECT_TRUE(conn->WaitEOF(2s));
    ASSERT_TRUE(capture.lines().WaitFor(Msg("Connection failed"), 3s));
    EXPECT_TRUE(capture.lines().Matching(Msg("WebSocket read error")).empty());
    EXPECT_EQ(handled.load(), 0);
    // The client goes on: it dials again after the back-off.
    auto again = server.Accept();
    ASSERT_TRUE(again && again->Upgrade());
    EXPECT_TRUE(capture.lines().WaitFor(Msg("Connected to API"), 5s,
                                        *capture.lines().WaitFor(Msg("Connection failed"))));
  }
}

// ---- dial failures ----

TEST_F(ClientTest, DialFailureTable) {
  testing::SetHandshakeTimeout(300ms);
  struct Case {
    const char* name;
    std::function<void(RawConn&)> server_does;  // null: no server at all
    std::string url;                            // empty: the raw server's
    std::string error;
  } cases[] = {
      {"upgrade answered 403",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
       },
       "", "dial failed with status 403 Forbidden: websocket: bad handshake"},
      // A redirect is named, not followed; a token in its target is hidden.
      {"redirect",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("HTTP/1.1 302 Found\r\nLocation: https://other.example/agent/connect?token=SECRETTOKEN&v=2\r\n"
                    "Content-Length: 0\r\n\r\n");
       },
       "",
       "dial failed with status 302 Found: redirected to https://other.example/agent/connect?token=[REDACTED]&v=2 "
       "(redirects are not followed)"},
      {"redirect to a path",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("HTTP/1.1 308 Permanent Redirect\r\nLocation: /v2/connect\r\nContent-Length: 0\r\n\r\n");
       },
       "", "dial failed with status 308 Permanent Redirect: redirected to /v2/connect (redirects are not followed)"},
      // The token is hidden wherever the target holds it, and a long target
      // is cut after it is hidden.
      {"redirect with the token in its path",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("HTTP/1.1 307 Temporary Redirect\r\nLocation: https://b.example/SECRETTOKEN/x?t=SECRETTOKEN\r\n"
                    "Content-Length: 0\r\n\r\n");
       },
       "",
       "dial failed with status 307 Temporary Redirect: redirected to https://b.example/[REDACTED]/x?t=[REDACTED] "
       "(redirects are not followed)"},
      {"redirect to a long target",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("HTTP/1.1 302 Found\r\nLocation: /" + std::string(505, 'p') +
                    "SECRETTOKEN\r\nContent-Length: 0\r\n\r\n");
       },
       "",
       "dial failed with status 302 Found: redirected to /" + std::string(505, 'p') +
           "[REDAC... (redirects are not followed)"},
      {"redirect without a target",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\n\r\n");
       },
       "", "dial failed with status 301 Moved Permanently: websocket: bad handshake"},
      // An empty reason takes the status's usual one; the API's own is kept.
      {"gateway without a reason",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("HTTP/1.1 502 \r\nContent-Length: 0\r\n\r\n");
       },
       "", "dial failed with status 502 Bad Gateway: websocket: bad handshake"},
      {"balancer with a reason of its own",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("HTTP/1.1 503 Backend Drained\r\nContent-Length: 0\r\n\r\n");
       },
       "", "dial failed with status 503 Backend Drained: websocket: bad handshake"},
      {"bad accept key",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
       },
       "", "dial failed with status 101 Switching Protocols: websocket: bad handshake"},
      {"handshake stalls", [](RawConn& c) { c.ReadRequest(); }, "", "dial failed: i/o timeout"},
      {"http scheme", nullptr, "http://127.0.0.1:1/agent/connect?token=SECRETTOKEN",
       "dial failed: malformed ws or wss URL"},
      {"user information", nullptr, "ws://user:pass@127.0.0.1:1/agent/connect?token=SECRETTOKEN",
       "dial failed: malformed ws or wss URL"},
      {"not a URL", nullptr, "ws//nothing?token=SECRETTOKEN", "dial failed: malformed ws or wss URL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture capture;
    RawServer server;
    Config cfg = FastConfig(tc.url.empty() ? server.URL() : tc.url);
    cfg.Token = "SECRETTOKEN";
    RunningClient rc(cfg);
    rc.Start();
    std::unique_ptr<RawConn> conn;
    if (tc.server_does) {
      conn = server.Accept();
      ASSERT_TRUE(conn);
      tc.server_does(*conn);
    }
    ASSERT_TRUE(WaitConnectionFailed(capture.lines(), tc.error, 5s));
    EXPECT_TRUE(capture.lines().Matching(Msg("Connected to API")).empty());
  }
  testing::SetHandshakeTimeout(10s);
}

TEST_F(ClientTest, ConnectionRefused) {
  int port;
  { RawServer gone; port = gone.port(); }
  RunningClient rc(FastConfig("ws://127.0.0.1:" + std::to_string(port) + "/agent/connect?token=SECRETTOKEN"));
  rc.Start();
  auto failed = WaitLog("Connection failed");
  ASSERT_TRUE(failed);
  EXPECT_NE(logs().Lines()[*failed].find("error=\"dial failed: dial tcp 127.0.0.1:" + std::to_string(port) +
                                         ": connection refused\""),
            std::string::npos)
      << logs().Lines()[*failed];
  auto connecting = logs().Matching(Msg("Connecting to API"));
  ASSERT_FALSE(connecting.empty());
  EXPECT_NE(connecting[0].find("url=\"ws://127.0.0.1:" + std::to_string(port) +
                               "/agent/connect?token=[REDACTED]\""),
            std::string::npos)
      << connecting[0];
}

// ---- through an HTTP proxy ----

// The raw server plays the proxy: it reads the CONNECT, answers, and then
// serves the API itself on the same connection, as a tunnel would.
TEST_F(ClientTest, ThroughAnHttpProxy) {
  RawServer proxy;
  // A name that nothing resolves: only the proxy can reach it.
  Config cfg = FastConfig("ws://api.corvane.invalid:8765/agent/connect?token=SECRETTOKEN");
  const std::string proxy_port = std::to_string(proxy.port());
  cfg.ProxyURL = "http://ops%20team:pa55word@127.0.0.1:" + proxy_port;
  std::vector<std::string> got;
  std::mutex got_mu;
  RunningClient rc(cfg, [&](std::string m) {
    std::lock_guard lock(got_mu);
    got.push_back(std::move(m));
    return base::Error();
  });
  rc.Start();
  auto conn = proxy.Accept();
  ASSERT_TRUE(conn);
  auto connect = conn->ReadRequest();
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->substr(0, connect->find("\r\n")), "CONNECT api.corvane.invalid:8765 HTTP/1.1");
  EXPECT_EQ(RawConn::Header(*connect, "Host"), "api.corvane.invalid:8765");
  // base64("ops team:pa55word")
  EXPECT_EQ(RawConn::Header(*connect, "Proxy-Authorization"), "Basic b3BzIHRlYW06cGE1NXdvcmQ=");
  ASSERT_TRUE(conn->WriteAll("HTTP/1.1 200 Connection established\r\n\r\n"));
  std::string head;
  ASSERT_TRUE(conn->Upgrade(&head));
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /agent/connect?token=SECRETTOKEN HTTP/1.1");
  EXPECT_EQ(RawConn::Header(head, "Host"), "api.corvane.invalid:8765");
  EXPECT_EQ(RawConn::Header(head, "Proxy-Authorization"), "") << "credentials go to the proxy only";
  ASSERT_TRUE(WaitLog("Connected to API"));

  ASSERT_TRUE(rc.client->Send("out through the tunnel").ok());
  auto f = conn->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "out through the tunnel");
  ASSERT_TRUE(conn->WriteFrame(0x1, "in through the tunnel"));
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    std::lock_guard lock(got_mu);
    if (!got.empty()) break;
  }
  {
    std::lock_guard lock(got_mu);
    EXPECT_EQ(got, std::vector<std::string>{"in through the tunnel"});
  }

  const auto connecting = logs().Matching(Msg("Connecting to API"));
  ASSERT_FALSE(connecting.empty());
  EXPECT_NE(connecting[0].find("proxy=\"http://ops%20team:[REDACTED]@127.0.0.1:" + proxy_port + "\""),
            std::string::npos)
      << connecting[0];
  for (const auto& line : logs().Lines()) EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
}

// A proxy that does not open the tunnel fails the dial, named, and the client
// backs off and dials again. The CONNECT counts within the handshake time.
TEST_F(ClientTest, ProxyFailuresTable) {
  testing::SetHandshakeTimeout(300ms);
  struct Case {
    const char* name;
    std::function<void(RawConn&)> proxy_does;  // null: nothing listens
    std::string error;                          // after "dial failed: ", before " (proxy ...)"
  } cases[] = {
      {"authentication required",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                    "Content-Length: 4\r\n\r\nnope");
       },
       "proxy refused CONNECT: 407 Proxy Authentication Required"},
      {"upstream unreachable",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("HTTP/1.0 503 Service Unavailable\r\n\r\n");
       },
       "proxy refused CONNECT: 503 Service Unavailable"},
      {"closes without an answer",
       [](RawConn& c) {
         c.ReadRequest();
         c.Close();
       },
       "proxy closed the connection during CONNECT"},
      {"answers with something else",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("SSH-2.0-OpenSSH_9.2\r\n\r\n");
       },
       "proxy answered CONNECT with something other than HTTP"},
      {"speaks for the API before the tunnel is open",
       [](RawConn& c) {
         c.ReadRequest();
         c.WriteAll("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n");
       },
       "proxy sent data before the tunnel was open"},
      {"stalls", [](RawConn& c) { c.ReadRequest(); }, ""},
      {"nothing listens", nullptr, "dial tcp 127.0.0.1:PORT: connection refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture capture;
    std::optional<RawServer> proxy(std::in_place);
    const std::string port = std::to_string(proxy->port());
    Config cfg = FastConfig("ws://api.corvane.invalid:8765/agent/connect?token=SECRETTOKEN");
    cfg.ProxyURL = "http://u:s3cr3t@127.0.0.1:" + port;
    if (!tc.proxy_does) proxy.reset();
    RunningClient rc(cfg);
    rc.Start();
    std::unique_ptr<RawConn> conn;
    if (tc.proxy_does) {
      conn = proxy->Accept();
      ASSERT_TRUE(conn);
      tc.proxy_does(*conn);
    }
    std::string error = "dial failed: i/o timeout";
    if (!tc.error.empty()) {
      std::string what = tc.error;
      if (const auto at = what.find("PORT"); at != std::string::npos) what.replace(at, 4, port);
      error = "dial failed: " + what + " (proxy http://u:[REDACTED]@127.0.0.1:" + port + ")";
    }
    const auto failed = WaitConnectionFailed(capture.lines(), error, 5s);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(capture.lines().WaitFor(Msg("Reconnecting after backoff"), 2s, *failed));
    EXPECT_TRUE(capture.lines().Matching(Msg("Connected to API")).empty());
    for (const auto& line : capture.lines().Lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
  testing::SetHandshakeTimeout(10s);
}

// ---- back-off ----

TEST_F(ClientTest, BackoffDoublesToTheCap) {
  int port;
  { RawServer gone; port = gone.port(); }
  RunningClient rc(FastConfig("ws://127.0.0.1:" + std::to_string(port) + "/x?token=SECRETTOKEN"));
  rc.Start();
  const std::vector<Redial> redials = Redials(5);
  ASSERT_EQ(redials.size(), 5u);
  std::vector<std::string> seen;
  for (const Redial& r : redials) {
    seen.push_back(r.backoff.substr(r.backoff.find("backoff=")));
    EXPECT_NE(r.backoff.find("level=info"), std::string::npos);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"backoff=50ms", "backoff=100ms", "backoff=200ms", "backoff=200ms",
                                            "backoff=200ms"}));
  // Each dial comes at least the delay after the one before. The times are
  // when the test read the lines, so a late read of the earlier line can
  // shorten a gap by a little: 20 ms of slack.
  const base::Duration delays[] = {50ms, 100ms, 200ms, 200ms};
  for (std::size_t i = 1; i < redials.size(); ++i) {
    EXPECT_GE(logs().TimeOf(redials[i].dial) - logs().TimeOf(redials[i - 1].dial), delays[i - 1] - 20ms);
  }
}

// With jitter the log line carries the delay drawn, within [d/2, d] of the
// doubled delay, and the next dial waits at least that long.
TEST_F(ClientTest, JitteredBackoffIsTheOneLoggedAndWaited) {
  int port;
  { RawServer gone; port = gone.port(); }
  Config cfg = FastConfig("ws://127.0.0.1:" + std::to_string(port) + "/x?token=SECRETTOKEN");
  cfg.ReconnectJitter = 0.5;
  RunningClient rc(cfg);
  rc.Start();
  const double exact_ms[] = {50, 100, 200, 200, 200};
  const std::vector<Redial> redials = Redials(5);
  ASSERT_EQ(redials.size(), 5u);
  std::vector<double> drawn;
  for (std::size_t i = 0; i < redials.size(); ++i) {
    const double d = exact_ms[i];
    const std::string& line = redials[i].backoff;
    const std::size_t at = line.find("backoff=");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_NE(line.find("ms", at), std::string::npos) << line;
    const double ms = std::stod(line.substr(at + 8));
    EXPECT_GE(ms, d / 2) << line;
    EXPECT_LE(ms, d) << line;
    drawn.push_back(ms);
  }
  EXPECT_NE(std::count(drawn.begin(), drawn.end(), drawn[0]), 5) << "every delay drawn the same";
  for (std::size_t i = 1; i < redials.size(); ++i) {
    const std::chrono::duration<double, std::milli> waited =
        logs().TimeOf(redials[i].dial) - logs().TimeOf(redials[i - 1].dial);
    EXPECT_GE(waited.count(), drawn[i - 1] - 20) << "dial " << i;
  }
}

// A successful dial resets the sequence; and once a connection's reader has
// ended, the next dial comes after the back-off delay, not a ping period later.
TEST_F(ClientTest, DroppedConnectionRedialsAfterTheBackoffOnly) {
  RawServer server;
  Config cfg = FastConfig(server.URL());
  cfg.PingInterval = 10s;
  RunningClient rc(cfg);
  rc.Start();
  for (int i = 0; i < 3; ++i) {
    auto conn = server.Accept();
    ASSERT_TRUE(conn && conn->Upgrade());
    // Taken before the close: the client may see the close (and start its
    // delay) before this thread runs again.
    const auto dropped = Clock::now();
    conn->Close();
    auto next = server.Accept(5s);
    ASSERT_TRUE(next);
    const auto gap = Clock::now() - dropped;
    EXPECT_GE(gap, 50ms);
    EXPECT_LT(gap, 2s) << "the redial waited for the writer's next ping tick";
    ASSERT_TRUE(next->Upgrade());
    next->Close();
  }
  auto backoffs = logs().Matching(Msg("Reconnecting after backoff"));
  ASSERT_GE(backoffs.size(), 4u);
  for (const auto& b : backoffs) EXPECT_NE(b.find("backoff=50ms"), std::string::npos) << b;
}

// ---- send queue ----

// A message that the socket had not fully taken when the connection failed
// goes again, whole and in order, on the next connection, compressed or not.
// Compressed, the next connection starts a fresh deflate context (the
// server's inflater is new too), and each message's first frame has RSV1.
TEST_F(ClientTest, QueuedMessagesSurviveAReconnect) {
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "uncompressed");
    const std::size_t from = logs().Lines().size();
    RawServer server;
    constexpr std::size_t kMessage = 64 * 1024;
    Config config = FastConfig(server.URL());
    config.Compression = compress;
    // Room for about 300 of the messages below.
    config.SendBufferBytes = 300 * (kMessage + 64);
    // The server answers no ping; under ThreadSanitizer deflating the
    // backlog may take longer than the usual read deadline.
    config.PongWait = 60s;
    RunningClient rc(config);
    rc.Start();
    auto first = server.Accept();
    ASSERT_TRUE(first);
    const int small = 4096;
    ::setsockopt(first->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string extension = compress ? "permessage-deflate" : "";
    ASSERT_TRUE(first->Upgrade(nullptr, extension));
    ASSERT_TRUE(WaitLog("Connected to API", 10s, from));

    // The server reads nothing: the socket fills, then the queue. The text
    // deflates to about half, so compressed the socket takes about twice as
    // many messages.
    auto message = [&](int seq) {
      std::string m = std::to_string(seq) + ":";
      const std::string text = RandomText(kMessage - m.size(), static_cast<std::uint32_t>(seq));
      m.reserve(kMessage);  // the queue counts capacity: exactly the size
      m += text;
      return m;
    };
    int refused = -1;
    const auto deadline = Clock::now() + 10s;
    for (int seq = 0; seq < 20000 && Clock::now() < deadline; ++seq) {
      base::Error err = rc.client->Send(message(seq));
      if (!err.ok()) {
        ASSERT_EQ(err.text(), "send buffer full");
        refused = seq;
        break;
      }
    }
    ASSERT_GE(refused, 290);
    ASSERT_LE(refused, 4000);

    first->Close();  // unread data: the client sees a reset
    ASSERT_TRUE(WaitLog("Connection failed", 10s, from));
    auto second = server.Accept();
    ASSERT_TRUE(second && second->Upgrade(nullptr, extension));
    // What the first connection's socket had not taken arrives on the next
    // one, whole and in order, up to the last message queued.
    MessageInflater inflater;
    auto next_message = [&]() -> std::optional<std::string> {
      std::string m;
      int rsv = -1;
      for (;;) {
        // A bound, not a pace: under ThreadSanitizer the client deflates a
        // batch of these messages for seconds before its first frame.
        auto f = second->ReadFrame(30s);
        if (!f) return std::nullopt;
        if (f->opcode == 0x9) continue;
        if (rsv < 0) rsv = f->rsv;
        m += f->payload;
        if (!f->fin) continue;
        EXPECT_EQ(rsv, compress ? 4 : 0);
        return compress ? inflater.Inflate(std::move(m)) : m;
      }
    };
    auto m = next_message();
    ASSERT_TRUE(m);
    const int resumed = std::stoi(m->substr(0, m->find(':')));
    EXPECT_GT(resumed, 0);              // the first socket took some
    EXPECT_LT(resumed, refused - 250);  // the queue held the rest
    ASSERT_EQ(*m, message(resumed));
    for (int seq = resumed + 1; seq < refused; ++seq) {
      m = next_message();
      ASSERT_TRUE(m) << "message " << seq;
      ASSERT_EQ(m->size(), kMessage);
      ASSERT_EQ(*m, message(seq)) << "message " << seq;
    }
  }
}

// ---- compression ----

// What the client offers, and what it makes of each answer: with the offer
// off, no extension header; on, permessage-deflate with the client's window
// bits. The server's answer rules: declined, the messages go uncompressed;
// a narrowed window (4 KiB) or no context takeover must be kept, or the
// server's inflater fails on a match reaching too far back or into the
// previous message. Each message comes back whole through the echo, and the
// bytes on the wire show which way it went.
TEST_F(ClientTest, CompressionNegotiation) {
  // A 6 KiB block twice: a match 6 KiB back, beyond a 4 KiB window.
  const std::string block = RandomText(6000, 7);
  const std::vector<std::string> messages = {block + block, block + block, "hello"};
  std::size_t total = 0;
  for (const auto& m : messages) total += m.size();
  const struct {
    const char* name;
    bool offer;
    const char* server;  // --deflate, or none: the server declines
    const char* answer;  // the server's Sec-WebSocket-Extensions
    double most;         // wire bytes at most this share of the messages' bytes
    double least;        // and at least this share
  } cases[] = {
      {"not offered", false, "full", "", 2, 1},
      {"declined", true, nullptr, nullptr, 2, 1},
      {"accepted", true, "full", "permessage-deflate; server_max_window_bits=15; client_max_window_bits=15", 0.2,
       0},
      {"narrowed window", true, "narrow",
       "permessage-deflate; server_max_window_bits=12; client_max_window_bits=12", 0.6, 0.3},
      {"no context takeover", true, "no-takeover",
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=15; "
       "client_max_window_bits=15",
       0.35, 0.15},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t from = logs().Lines().size();
    std::vector<std::string> args{"--echo", "--count-wire"};
    if (tc.server != nullptr) args.insert(args.end(), {"--deflate", tc.server});
    PyServer server(args);
    Config config = FastConfig(server.URL());
    config.Compression = tc.offer;
    std::mutex mu;
    std::vector<std::string> echoed;
    sync::DoneSignal all;
    RunningClient rc(config, [&](std::string m) {
      std::lock_guard lock(mu);
      echoed.push_back(std::move(m));
      if (echoed.size() == messages.size()) all.Fire();
      return base::Error();
    });
    rc.Start();
    auto headers = server.out().WaitFor("HEADERS ");
    ASSERT_TRUE(headers);
    EXPECT_EQ(server.out().Lines()[*headers].find("Sec-WebSocket-Extensions") != std::string::npos, tc.offer);
    if (tc.answer != nullptr) {
      const std::string offer = tc.offer ? "permessage-deflate; server_max_window_bits=15; client_max_window_bits=15" : "";
      EXPECT_TRUE(server.out().WaitFor("EXTENSIONS " + offer + "|" + tc.answer, 5s));
    }
    ASSERT_TRUE(WaitLog("Connected to API", 10s, from));
    for (const auto& m : messages) ASSERT_TRUE(rc.client->Send(m).ok());
    ASSERT_TRUE(all.WaitFor(10s));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(echoed, messages);
    }
    // The server notes each message's wire size on its own output, which
    // this test reads as it comes: the echoes may arrive first.
    for (auto give_up = Clock::now() + 5s;
         server.out().Matching("WIRE ").size() < messages.size() && Clock::now() < give_up;) {
      std::this_thread::sleep_for(5ms);
    }
    const auto lines = server.out().Matching("WIRE ");
    ASSERT_EQ(lines.size(), messages.size());
    const double wire = std::stod(lines.back().substr(5));
    EXPECT_LE(wire, tc.most * static_cast<double>(total)) << wire;
    EXPECT_GE(wire, tc.least * static_cast<double>(total)) << wire;
    EXPECT_FALSE(server.out().WaitFor("DISCONNECT", 0ms));
  }
}

// The peak resident memory of this process since `ResetPeakRSS`, and now.
std::size_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key)));
  }
  return 0;
}
bool ResetPeakRSS() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// A small compressed message that inflates to 1 GiB, against a limit of
// 64 KiB: inflating stops at the limit, the connection fails with 1009, and
// the process's memory stays near where it was.
TEST_F(ClientTest, DecompressionBombClosesWith1009InBoundedMemory) {
  PyServer server({"--deflate", "full", "--bomb", std::to_string(1ull << 30)});
  Config config = FastConfig(server.URL());
  config.Compression = true;
  config.MaxMessageBytes = 64 * 1024;
  int delivered = 0;
  RunningClient rc(config, [&](std::string_view) {
    ++delivered;
    return base::Error();
  });
  ASSERT_TRUE(ResetPeakRSS());
  const std::size_t before = StatusKiB("VmRSS:");
  rc.Start();
  ASSERT_TRUE(server.out().WaitFor("BOMB SENT", 20s));
  EXPECT_TRUE(server.out().WaitFor("DISCONNECT 1009", 20s));
  auto read_error = WaitLog("WebSocket read error", 20s);
  ASSERT_TRUE(read_error);
  EXPECT_NE(logs().Lines()[*read_error].find("error=\"websocket: close 1009 (message too big)\""), std::string::npos)
      << logs().Lines()[*read_error];
  EXPECT_EQ(delivered, 0);
  // The compressed frame is about 1 MiB; what it inflates to is not kept.
  const std::size_t peak = StatusKiB("VmHWM:");
  EXPECT_LT(peak, before + 16 * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
}

// ---- new settings ----

// New settings end the connection with close 1001 and dial again at once
// with them, without the back-off. Whatever the queue held when the close
// began, a message cut short among it, arrives: each whole message once, in
// order, split between the old connection and the new. A message the API
// sent before it saw our close still reaches the handler. Each row: whether
// the API answers the close (else the client's bound ends the wait).
TEST_F(ClientTest, ReconfigureClosesWith1001AndRedialsAtOnceLosingNothing) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the API answers the close" : "the API never answers");
    const std::size_t from = logs().Lines().size();
    RawServer server;
    constexpr std::size_t kMessage = 64 * 1024;
    constexpr int kCount = 120;
    Config config = FastConfig(server.URL());
    config.ReconnectInterval = 30s;  // a back-off would outlast every wait below
    config.MaxReconnectInterval = 60s;
    config.SendBufferBytes = (kCount + 8) * (kMessage + 64);
    std::vector<std::string> handled;
    std::mutex handled_mu;
    sync::DoneSignal early_handled;
    RunningClient rc(config, [&](std::string m) {
      std::lock_guard lock(handled_mu);
      handled.push_back(std::move(m));
      early_handled.Fire();
      return base::Error();
    });
    rc.Start();
    auto first = server.Accept();
    ASSERT_TRUE(first && first->Upgrade());
    ASSERT_TRUE(WaitLog("Connected to API", 10s, from));

    auto message = [&](int seq) {
      std::string m = std::to_string(seq) + ":";
      m.resize(kMessage, 'q');
      return m;
    };
    // The API reads nothing yet: the sockets fill (7.5 MiB is more than
    // loopback buffers hold), a write is under way, the rest waits in the
    // queue.
    for (int seq = 0; seq < kCount; ++seq) ASSERT_TRUE(rc.client->Send(message(seq)).ok()) << seq;

    ASSERT_TRUE(first->WriteFrame(0x1, "early"));
    ASSERT_TRUE(early_handled.WaitFor(5s));
    Config next = config;
    next.URL = server.URL("/agent/connect?token=ROTATED");
    // The bound on the API's answer runs from the go-away, which begins
    // here: the writer then finishes the message under way and sends the
    // close frame, which this side reads later still.
    const auto reconfigured_at = Clock::now();
    rc.client->Reconfigure(next);
    EXPECT_TRUE(rc.client->IsConnected()) << "lines are still taken during the re-dial";

    // The old connection: whole messages, then the close frame with 1001.
    std::vector<int> got;
    std::string partial;
    std::optional<Frame> close;
    while (!close) {
      auto f = first->ReadFrame(10s);
      ASSERT_TRUE(f) << "no close frame";
      if (f->opcode == 0x8) {
        close = f;
      } else if (f->opcode == 0x1 || f->opcode == 0x0) {
        partial += f->payload;
        if (f->fin) {
          got.push_back(std::stoi(partial.substr(0, partial.find(':'))));
          ASSERT_EQ(partial, message(got.back()));
          partial.clear();
        }
      }
    }
    ASSERT_GE(close->payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(close->payload[0]) << 8) | static_cast<unsigned char>(close->payload[1]),
              1001);
    const auto closed_at = Clock::now();
    if (answers) {
      ASSERT_TRUE(first->WriteFrame(0x8, RawConn::ClosePayload(1001)));
    }
    // Lines queued meanwhile go on the new connection, after the rest.
    ASSERT_TRUE(rc.client->Send(message(kCount)).ok());

    std::string head;
    auto second = server.Accept(10s);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->Upgrade(&head));
    EXPECT_NE(head.find("token=ROTATED"), std::string::npos) << head;
    const auto redialled_at = Clock::now();
    const auto waited = redialled_at - closed_at;
    if (answers) {
      EXPECT_LT(waited, 2s);
    } else {
      EXPECT_GE(redialled_at - reconfigured_at, Session::kGoAwayWait - 100ms);
      EXPECT_LT(waited, Session::kGoAwayWait + 2s);
    }
    partial.clear();
    while (got.empty() || got.back() != kCount) {
      auto f = second->ReadFrame(10s);
      ASSERT_TRUE(f) << "after message " << (got.empty() ? -1 : got.back());
      if (f->opcode != 0x1 && f->opcode != 0x0) continue;
      partial += f->payload;
      if (!f->fin) continue;
      got.push_back(std::stoi(partial.substr(0, partial.find(':'))));
      ASSERT_EQ(partial, message(got.back()));
      partial.clear();
    }
    for (int seq = 0; seq <= kCount; ++seq) ASSERT_EQ(got[static_cast<std::size_t>(seq)], seq);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount + 1));
    {
      std::lock_guard lock(handled_mu);
      EXPECT_EQ(handled, std::vector<std::string>{"early"});
    }
    ASSERT_TRUE(WaitLog("Reconnecting with the new settings", 1s, from));
    // Up to here: the end of `second` below is a connection failure of its own.
    const std::vector<std::string> lines = logs().Lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_EQ(line.find(Msg("Connection failed")), std::string::npos) << line;
      EXPECT_EQ(line.find(Msg("Reconnecting after backoff")), std::string::npos) << line;
      EXPECT_EQ(line.find(Msg("WebSocket read error")), std::string::npos) << line;
    }
  }
}

// New settings end a back-off wait at once, and a dial that fails with
// them starts a new count of delays from the first.
TEST_F(ClientTest, ReconfigureDuringTheBackoffDialsAtOnce) {
  RawServer server;
  Config config = FastConfig("ws://127.0.0.1:1/agent/connect?token=x");  // nothing listens on port 1
  config.ReconnectInterval = 30s;
  config.MaxReconnectInterval = 60s;
  RunningClient rc(config);
  rc.Start();
  ASSERT_TRUE(WaitLog("Reconnecting after backoff"));
  Config next = config;
  next.URL = server.URL();
  rc.client->Reconfigure(next);
  auto conn = server.Accept(2s);
  ASSERT_TRUE(conn) << "the dial waited for the back-off";
  ASSERT_TRUE(conn->Upgrade());
  ASSERT_TRUE(WaitLog("Connected to API"));
  EXPECT_EQ(logs().Matching(Msg("Reconnecting after backoff")).size(), 1u);
}

// With HoldWhileDisconnected, agent lines sent before the first connection
// and between two wait in the queue and go out, in order, on the next one;
// the daemon's own messages are not held.
TEST_F(ClientTest, LinesSentWhileDisconnectedAreHeldForTheNextConnection) {
  RawServer server;
  Config config = FastConfig(server.URL());
  config.HoldWhileDisconnected = 30s;
  RunningClient rc(config);
  ASSERT_TRUE(rc.client->HoldsWhileDisconnected());
  ASSERT_TRUE(rc.client->Send(R"({"type":"a","seq":0})").ok());
  rc.Start();
  auto text = [](RawConn& c) -> std::optional<std::string> {
    for (;;) {
      auto f = c.ReadFrame();
      if (!f) return std::nullopt;
      if (f->opcode == 0x1) return f->payload;
    }
  };
  auto first = server.Accept();
  ASSERT_TRUE(first && first->Upgrade());
  EXPECT_EQ(text(*first), R"({"type":"a","seq":0})");
  first->Close();
  ASSERT_TRUE(WaitLog("Connection failed"));
  ASSERT_FALSE(rc.client->IsConnected());
  ASSERT_TRUE(rc.client->Send(R"({"type":"a","seq":1})").ok());
  ASSERT_TRUE(rc.client->SendEvent("output", json::StringTable(std::array<std::pair<std::string_view, std::string_view>, 1>{
                                                 {{"text", "two"}}}))
                  .ok());
  EXPECT_EQ(rc.client->SendError("own").text(), "not connected");
  auto second = server.Accept();
  ASSERT_TRUE(second && second->Upgrade());
  EXPECT_EQ(text(*second), R"({"type":"a","seq":1})");
  EXPECT_EQ(text(*second), R"({"type":"agent_event","event":"output","data":{"text":"two"}})");
}

// ---- stopping ----

TEST_F(ClientTest, StopBeforeRunAndRunWhenCancelled) {
  RawServer server;
  {
    RunningClient rc(FastConfig(server.URL()));
    rc.client->Stop();
    rc.client->Stop();
    rc.Start();
    auto r = rc.Wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok()) << r->text();
  }
  {
    RunningClient rc(FastConfig(server.URL()));
    rc.ctx->Cancel();
    rc.Start();
    auto r = rc.Wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Is(sync::Canceled()));
  }
  EXPECT_FALSE(server.Accept(100ms)) << "no dial";
  EXPECT_TRUE(logs().Matching(Msg("Connecting to API")).empty());
}

TEST_F(ClientTest, StopDuringRead) {
  PyServer server({"--echo"});
  sync::DoneSignal echoed;
  RunningClient rc(FastConfig(server.URL()), [&](std::string_view) {
    echoed.Fire();
    return base::Error();
  });
  rc.Start();
  ASSERT_TRUE(WaitLog("Connected to API"));
  ASSERT_TRUE(rc.client->Send("ping me").ok());
  ASSERT_TRUE(echoed.WaitFor(5s));
  // Slack for the reader to be back in its read after the handler returned;
  // a Stop before that read is seen at the reader's check instead.
  std::this_thread::sleep_for(100ms);
  std::thread stopper([&] { rc.client->Stop(); });
  auto r = rc.Wait(5s);
  stopper.join();
  rc.client->Stop();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok()) << r->text();
  // A stop is no failure: Run has returned, so anything it logged is in.
  EXPECT_TRUE(logs().Matching("level=error").empty());
  EXPECT_TRUE(logs().Matching(Msg("Reconnecting after backoff")).empty());
  EXPECT_FALSE(rc.client->IsConnected());
  EXPECT_EQ(rc.client->Send("x").text(), "not connected");
  ASSERT_TRUE(server.out().WaitFor("DISCONNECT 1006"));
  EXPECT_EQ(server.out().Matching("CONNECT /").size(), 1u);
}

TEST_F(ClientTest, StopDuringDialEndsAfterTheDial) {
  RawServer server;
  RunningClient rc(FastConfig(server.URL()));
  rc.Start();
  auto conn = server.Accept();
  ASSERT_TRUE(conn);
  std::string head;
  auto request = conn->ReadRequest();
  ASSERT_TRUE(request);
  rc.client->Stop();
  // The dial still completes; the new connection is closed at once.
  ASSERT_TRUE(conn->WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             AcceptKey(RawConn::Header(*request, "Sec-WebSocket-Key")) + "\r\n\r\n"));
  auto r = rc.Wait(5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok()) << r->text();
  EXPECT_TRUE(conn->WaitEOF(2s));
  EXPECT_FALSE(server.Accept(200ms));
}

// The dial is abandoned at once, whether the context is cancelled or a
// close begins; neither is a failure to log, and no dial follows.
TEST_F(ClientTest, CancelOrCloseDuringDialAbandonsIt) {
  struct Case {
    const char* name;
    bool cancel;  // else BeginClose
  } cases[] = {{"cancel", true}, {"begin close", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = logs().Lines().size();
    RawServer server;
    RunningClient rc(FastConfig(server.URL()));
    rc.Start();
    auto conn = server.Accept();
    ASSERT_TRUE(conn && conn->ReadRequest());
    const auto start = Clock::now();
    if (c.cancel) {
      rc.ctx->Cancel();
    } else {
      rc.client->BeginClose();
    }
    auto r = rc.Wait(5s);
    ASSERT_TRUE(r);
    if (c.cancel) {
      EXPECT_TRUE(r->Is(sync::Canceled()));
    } else {
      EXPECT_TRUE(r->ok()) << r->text();
    }
    EXPECT_LT(Clock::now() - start, 2s) << "well before the 10s handshake time-out";
    EXPECT_TRUE(conn->WaitEOF(2s));
    EXPECT_FALSE(server.Accept(200ms)) << "no dial after it";
    const auto lines = logs().Lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].find("level=error"), std::string::npos) << lines[i];
    }
  }
}

// Close: what was queued goes out, then a close frame with 1001; the API's
// close ends it, or the wait does when none comes. Either way Run returns
// none and nothing is logged as an error.
TEST_F(ClientTest, CloseSendsTheQueueThenGoesAwayWith1001) {
  struct Case {
    const char* name;
    bool api_answers;
  } cases[] = {{"the API answers", true}, {"the API never answers", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = logs().Lines().size();
    RawServer server;
    RunningClient rc(FastConfig(server.URL()));
    rc.Start();
    auto conn = server.Accept();
    ASSERT_TRUE(conn && conn->Upgrade());
    ASSERT_TRUE(WaitLog("Connected to API", 5s, mark));
    const std::vector<std::string> last = {"line 1", std::string(200000, 'x'), "line 3"};
    for (const std::string& m : last) ASSERT_TRUE(rc.client->Send(m).ok());
    constexpr auto kWait = 500ms;
    const auto start = Clock::now();
    std::thread closer([&] { rc.client->Close(kWait); });

    std::vector<std::string> got;
    std::optional<Frame> f;
    std::string partial;
    while ((f = conn->ReadFrame()) && f->opcode != 0x8) {
      if (f->opcode == 0x9) continue;  // a ping
      partial += f->payload;
      if (f->fin) got.push_back(std::exchange(partial, ""));
    }
    ASSERT_TRUE(f) << "no close frame";
    EXPECT_EQ(got, last) << "the queue, whole and in order, before the close";
    EXPECT_EQ(f->payload.substr(0, 2), RawConn::ClosePayload(1001));
    if (c.api_answers) {
      ASSERT_TRUE(conn->WriteFrame(0x8, RawConn::ClosePayload(1001)));
    }
    EXPECT_TRUE(conn->WaitEOF(2s));
    closer.join();
    const auto took = Clock::now() - start;
    auto r = rc.Wait(5s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok()) << r->text();
    if (c.api_answers) {
      EXPECT_LT(took, kWait) << "the API's close ends the wait";
      EXPECT_TRUE(WaitLog("Closed the connection to API", 1s, mark));
    } else {
      EXPECT_GE(took, kWait);
      EXPECT_LT(took, kWait + 1500ms);
      EXPECT_TRUE(WaitLog("API did not answer the close in time", 1s, mark));
    }
    EXPECT_FALSE(server.Accept(200ms)) << "no dial after the close";
    const auto lines = logs().Lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].find("level=error"), std::string::npos) << lines[i];
    }
  }
}

// ---- wss ----

class TlsFiles {
 public:
  TlsFiles() {
    char tmpl[] = "/tmp/corvane-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TlsFiles() { std::filesystem::remove_all(dir_); }
  // A self-signed CA: <ca>.pem and <ca>.key.
  bool MakeCA(const std::string& ca) {
    return Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + ca + " -keyout " + ca +
              ".key -out " + ca + ".pem");
  }
  // A server certificate for `san` signed by `ca`: <name>.pem and <name>.key.
  bool MakeCert(const std::string& ca, const std::string& name, const std::string& san) {
    return Sh("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + name + ".key -out " + name +
              ".csr && printf 'subjectAltName=" + san + "\\n' > " + name + ".ext && openssl x509 -req -in " +
              name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -extfile " + name +
              ".ext -out " + name + ".pem");
  }
  std::string Path(const std::string& f) const { return dir_ + "/" + f; }

 private:
  bool Sh(const std::string& cmd) {
    return std::system(("cd " + dir_ + " && (" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
  std::string dir_;
};

TEST_F(ClientTest, SecureWebSocket) {
  TlsFiles tls;
  ASSERT_TRUE(tls.MakeCA("trusted-ca") && tls.MakeCA("stranger-ca"));
  ASSERT_TRUE(tls.MakeCert("trusted-ca", "good", "DNS:localhost,IP:127.0.0.1"));
  ASSERT_TRUE(tls.MakeCert("trusted-ca", "other", "DNS:other.test"));
  ASSERT_TRUE(tls.MakeCert("stranger-ca", "stranger", "DNS:localhost,IP:127.0.0.1"));
  ::setenv("SSL_CERT_FILE", tls.Path("trusted-ca.pem").c_str(), 1);

  struct Case {
    const char* name;
    const char* cert;
    const char* host;
    const char* error;  // null: connects
  } cases[] = {
      {"host name", "good", "localhost", nullptr},
      {"IP address", "good", "127.0.0.1", nullptr},
      {"wrong host name", "other", "localhost", "dial failed: tls: failed to verify certificate: hostname mismatch"},
      {"untrusted certificate", "stranger", "localhost",
       "dial failed: tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture capture;
    PyServer server({"--echo", "--tls", tls.Path(std::string(tc.cert) + ".pem"),
                     tls.Path(std::string(tc.cert) + ".key")});
    sync::DoneSignal echoed;
    RunningClient rc(FastConfig(server.URL("wss", tc.host)), [&](std::string_view m) {
      if (m == std::string(5000, 'e')) echoed.Fire();
      return base::Error();
    });
    rc.Start();
    if (tc.error == nullptr) {
      ASSERT_TRUE(capture.lines().WaitFor(Msg("Connected to API")));
      ASSERT_TRUE(rc.client->Send(std::string(5000, 'e')).ok());
      EXPECT_TRUE(echoed.WaitFor(5s));
      EXPECT_TRUE(server.out().WaitFor("RECV 5000"));
      // Larger than the client's write buffer, queued together.
      ASSERT_TRUE(rc.client->Send(std::string(1 << 20, 'l')).ok());
      ASSERT_TRUE(rc.client->Send(std::string(300 << 10, 'm')).ok());
      EXPECT_TRUE(server.out().WaitFor("RECV 1048576"));
      EXPECT_TRUE(server.out().WaitFor("RECV 307200"));
    } else {
      ASSERT_TRUE(WaitConnectionFailed(capture.lines(), tc.error));
      EXPECT_FALSE(server.out().WaitFor("CONNECT", 0ms));
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}


// wss by IPv6 literal, and TLS set-up steps that fail: each ends the dial
// with an error that names the step, before anything is sent.
TEST_F(ClientTest, SecureWebSocketSetUp) {
  TlsFiles tls;
  ASSERT_TRUE(tls.MakeCA("ca"));
  ASSERT_TRUE(tls.MakeCert("ca", "v6", "DNS:localhost,IP:::1,IP:127.0.0.1"));
  ::setenv("SSL_CERT_FILE", tls.Path("ca.pem").c_str(), 1);
  {
    LogCapture capture;
    PyServer server({"--echo", "--host", "::1", "--tls", tls.Path("v6.pem"), tls.Path("v6.key")});
    sync::DoneSignal echoed;
    RunningClient rc(FastConfig(server.URL("wss", "[::1]")), [&](std::string_view m) {
      if (m == "over v6") echoed.Fire();
      return base::Error();
    });
    rc.Start();
    ASSERT_TRUE(capture.lines().WaitFor(Msg("Connected to API")));
    ASSERT_TRUE(rc.client->Send("over v6").ok());
    EXPECT_TRUE(echoed.WaitFor(5s));
  }

  using testing::Fault;
  using testing::Step;
  const std::string long_name(300, 'a');  // longer than a server name may be
  struct Case {
    const char* name;
    std::string host;
    Step step;  // injected, unless the host itself makes the step fail
    bool inject;
    std::string error;
  } cases[] = {
      {"server name too long", long_name, Step::kSNI, false,
       "dial failed: tls: failed to set the server name (SNI) to " + long_name},
      {"SNI set-up", "localhost", Step::kSNI, true, "dial failed: tls: failed to set the server name (SNI) to localhost"},
      {"host check set-up", "localhost", Step::kHostCheck, true,
       "dial failed: tls: failed to set the host name to verify to localhost"},
      {"IPv4 check set-up", "127.0.0.1", Step::kIPCheck, true,
       "dial failed: tls: failed to set the IP address to verify to 127.0.0.1"},
      {"IPv6 check set-up", "[::1]", Step::kIPCheck, true, "dial failed: tls: failed to set the IP address to verify to ::1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture capture;
    PyServer server({"--host", "::", "--tls", tls.Path("v6.pem"), tls.Path("v6.key")});
    if (tc.inject) testing::InjectFault(tc.step, Fault::kError);
    Config config = FastConfig(server.URL("wss", tc.host));
    config.ReconnectInterval = config.MaxReconnectInterval = 10s;
    RunningClient rc(config);
    rc.Start();
    ASSERT_TRUE(WaitConnectionFailed(capture.lines(), tc.error));
    EXPECT_FALSE(server.out().WaitFor("CONNECT", 0ms));
    testing::InjectFault(tc.step, Fault::kNone);
  }
  ::unsetenv("SSL_CERT_FILE");
}


// A fault at any step of dial, handshake, read or write, an error or a
// completion that never comes, ends in "Connection failed" and a redial that
// works; a message whose write failed arrives on the next connection.
TEST_F(ClientTest, FaultAtEachStepEndsInARedial) {
  TlsFiles tls;
  ASSERT_TRUE(tls.MakeCA("ca"));
  ASSERT_TRUE(tls.MakeCert("ca", "srv", "DNS:localhost,IP:127.0.0.1"));
  ::setenv("SSL_CERT_FILE", tls.Path("ca.pem").c_str(), 1);
  testing::SetHandshakeTimeout(400ms);
  testing::SetGrace(300ms);

  using testing::Fault;
  using testing::Step;
  struct Case {
    Step step;
    const char* step_name;
    bool tls;
    bool by_name;
    Fault fault;
    const char* error;  // in the "Connection failed" line
  } cases[] = {
      // a thread that cannot be created ends the attempt, not the daemon
      {Step::kIoThread, "io thread", false, false, Fault::kError,
       "failed to start the io thread: thread: resource temporarily unavailable"},
      {Step::kResolve, "resolve", false, true, Fault::kError, "dial failed: lookup localhost: injected fault"},
      {Step::kResolve, "resolve", false, true, Fault::kLost, "dial failed: i/o timeout"},
      {Step::kConnect, "connect", false, false, Fault::kError, "dial failed: dial tcp: injected fault"},
      {Step::kConnect, "connect", false, false, Fault::kLost, "dial failed: i/o timeout"},
      {Step::kTLSHandshake, "TLS handshake", true, true, Fault::kError, "dial failed: tls: injected fault"},
      {Step::kTLSHandshake, "TLS handshake", true, true, Fault::kLost, "dial failed: i/o timeout"},
      {Step::kUpgrade, "upgrade", false, false, Fault::kError, "dial failed: read response: injected fault"},
      {Step::kUpgrade, "upgrade", true, false, Fault::kLost, "dial failed: i/o timeout"},
      {Step::kRead, "read", false, false, Fault::kError, "read: injected fault"},
      {Step::kRead, "read", true, false, Fault::kLost, "read: i/o timeout"},
      // a failed write ends the connection with the write's own error
      {Step::kWrite, "write", false, false, Fault::kError, "write: injected fault"},
      {Step::kWrite, "write", true, false, Fault::kLost, "write: i/o timeout"},
      {Step::kPing, "ping", false, false, Fault::kError, "write: injected fault"},
      {Step::kPing, "ping", false, false, Fault::kLost, "write: i/o timeout"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.step_name) + (tc.fault == Fault::kLost ? " lost" : " error") +
                 (tc.tls ? " wss" : " ws"));
    LogCapture capture;
    std::vector<std::string> args{"--echo"};
    if (tc.tls) args.insert(args.end(), {"--tls", tls.Path("srv.pem"), tls.Path("srv.key")});
    PyServer server(args);
    Config config = FastConfig(server.URL(tc.tls ? "wss" : "ws", tc.by_name ? "localhost" : "127.0.0.1"));
    config.PongWait = 600ms;
    config.WriteWait = 400ms;
    config.PingInterval = tc.step == Step::kPing ? 100ms : 200ms;
    sync::DoneSignal echoed;
    RunningClient rc(config, [&](std::string_view m) {
      if (m == "after the fault") echoed.Fire();
      return base::Error();
    });
    testing::InjectFault(tc.step, tc.fault);
    rc.Start();
    if (tc.step == Step::kWrite) {
      ASSERT_TRUE(capture.lines().WaitFor(Msg("Connected to API")));
      ASSERT_TRUE(rc.client->Send("after the fault").ok());
    }
    auto failed = WaitConnectionFailed(capture.lines(), tc.error);
    ASSERT_TRUE(failed);
    if (tc.step == Step::kWrite) {
      EXPECT_TRUE(capture.lines().WaitFor(Msg("WebSocket write error"), 0ms));
    } else if (tc.step == Step::kPing) {
      EXPECT_TRUE(capture.lines().WaitFor(Msg("WebSocket ping error"), 0ms));
    }
    // The redial works end to end.
    ASSERT_TRUE(capture.lines().WaitFor(Msg("Connected to API"), 10s, *failed));
    if (tc.step != Step::kWrite) {
      for (int i = 0; i < 50 && !rc.client->IsConnected(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(rc.client->Send("after the fault").ok());
    }
    EXPECT_TRUE(echoed.WaitFor(5s));
    testing::InjectFault(tc.step, Fault::kNone);
  }
  testing::SetHandshakeTimeout(10s);
  testing::SetGrace(2s);
  ::unsetenv("SSL_CERT_FILE");
}

// Pings from the API while a long batch goes out: every frame arrives whole
// and in order, every message intact, every ping gets its pong in order. The
// library may put a pong between two fragments of a message (RFC 6455 5.4
// allows it), never inside a frame.
TEST_F(ClientTest, ControlFramesKeepBatchBytesInOrder) {
  RawServer server;
  RunningClient rc(FastConfig(server.URL()));
  rc.Start();
  auto conn = server.Accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Upgrade());
  ASSERT_TRUE(WaitLog("Connected to API"));

  constexpr int kMessages = 300;
  auto message = [](int i) {
    std::string m = std::to_string(i) + ":";
    m.resize(20000 + static_cast<std::size_t>(i) * 7, static_cast<char>('a' + i % 26));
    return m;
  };
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(rc.client->Send(message(i)).ok());
  constexpr int kPings = 100;
  for (int i = 0; i < kPings; ++i) ASSERT_TRUE(conn->WriteFrame(0x9, "p" + std::to_string(i)));

  int next_message = 0, next_pong = 0;
  bool in_message = false;
  std::string current;
  while (next_message < kMessages || next_pong < kPings) {
    auto f = conn->ReadFrame();
    ASSERT_TRUE(f) << "message " << next_message << ", pong " << next_pong;
    if (f->opcode >= 0x8) {
      ASSERT_TRUE(f->fin) << "a control frame is never fragmented";
      ASSERT_EQ(f->opcode, 0xA);
      ASSERT_EQ(f->payload, "p" + std::to_string(next_pong));
      ++next_pong;
      continue;
    }
    ASSERT_EQ(f->opcode, in_message ? 0x0 : 0x1);
    current += f->payload;
    in_message = !f->fin;
    if (f->fin) {
      ASSERT_EQ(current, message(next_message)) << "message " << next_message;
      current.clear();
      ++next_message;
    }
  }
}

// A message larger than the socket buffers, to an API that reads at a fixed
// rate: the write deadline ends a write only when the socket takes nothing
// for that long. The message arrives once and whole over one connection,
// with pings going out between its fragments; the API's pongs would wait
// behind megabytes of data (here it sends none), and the data it takes
// keeps the read deadline away. Once the API stops reading, the write fails
// and the log says so.
TEST_F(ClientTest, SlowReaderGetsALargeMessageOnceAndAStalledOneFails) {
  RawServer server;
  Config config = FastConfig(server.URL());
  config.WriteWait = 300ms;
  config.PingInterval = 200ms;
  config.PongWait = 2s;
  RunningClient rc(config);
  rc.Start();
  auto conn = server.Accept();
  ASSERT_TRUE(conn);
  const int small = 64 << 10;
  ASSERT_EQ(::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(conn->Upgrade());
  ASSERT_TRUE(WaitLog("Connected to API"));

  // 6 MiB at 1 MB/s: several times what the socket buffers hold, and twenty
  // times the write deadline.
  constexpr std::size_t kSize = 6u << 20;
  constexpr double kRate = 1e6;
  std::string big(kSize, 'b');
  for (std::size_t k = 0; k < big.size(); k += 4096) big[k] = static_cast<char>('a' + (k / 4096) % 26);
  ASSERT_TRUE(rc.client->Send(big).ok());
  ASSERT_TRUE(rc.client->Send("after").ok());

  const auto start = Clock::now();
  std::size_t taken = 0;
  std::string message;
  std::vector<std::string> messages;
  int pings_inside = 0;
  while (messages.size() < 2 && Clock::now() - start < 30s) {
    auto f = conn->ReadFrame(5s);
    ASSERT_TRUE(f) << "after " << messages.size() << " messages, " << message.size() << " bytes";
    taken += f->payload.size() + 6;
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(taken / kRate));
    std::this_thread::sleep_until(due);
    if (f->opcode == 0x9) {
      if (!message.empty()) ++pings_inside;
      continue;
    }
    if (f->opcode >= 0x8) continue;
    message += f->payload;
    if (f->fin) messages.push_back(std::exchange(message, {}));
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0] == big) << "size " << messages[0].size();
  EXPECT_EQ(messages[1], "after");
  EXPECT_GE(pings_inside, 2) << "pings go out between the fragments of a long message";
  EXPECT_FALSE(logs().WaitFor(Msg("Connection failed"), 0ms));

  // The API stops reading: the write that no longer moves fails, and the
  // log gives that as the connection's end.
  ASSERT_TRUE(rc.client->Send(big).ok());
  auto failed = WaitConnectionFailed(logs(), "write: i/o timeout");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(logs().WaitFor(Msg("WebSocket write error"), 0ms));
}

// An inbound message over the limit fails the connection with close code
// 1009; the client redials.
TEST_F(ClientTest, OversizedInboundMessageClosesWith1009) {
  PyServer server({"--send-size", "200000"});
  Config config = FastConfig(server.URL());
  config.MaxMessageBytes = 100000;
  int delivered = 0;
  RunningClient rc(config, [&](std::string_view) {
    ++delivered;
    return base::Error();
  });
  rc.Start();
  EXPECT_TRUE(server.out().WaitFor("DISCONNECT 1009"));
  auto read_error = WaitLog("WebSocket read error");
  ASSERT_TRUE(read_error);
  EXPECT_NE(logs().Lines()[*read_error].find("error=\"websocket: close 1009 (message too big)\""), std::string::npos)
      << logs().Lines()[*read_error];
  auto failed = WaitLog("Connection failed");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(WaitLog("Connecting to API", 10s, *failed));
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace corvane::connection
