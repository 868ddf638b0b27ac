/*
 * Checks how two configurations are compared and how the result is reported. Most cases start from
 * one fixed baseline, edit a copy and expect Diff to return the changed keys, each paired with the
 * effect that applying it has: connection, agent or restart. Other tests hold the compared keys
 * against the known ones, join changed keys into comma-separated text, and run Diff on
 * configurations loaded from real files, so that defaults take part. The tests share no mutable
 * state and can run in any order.
 */
#include "config/diff.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace corvane::config {
namespace {

// Builds a new baseline on each call, so an edit in one case can't leak into the next. The values
// matter to the table below: an edit must move its field away from the baseline to count as a
// change, and PiCLIArgs needs at least one element for the pop_back case.
Config Running() {
  Config c;
  c.APIURL = "wss://api.example.com";
  c.VMID = "vm-1";
  c.AgentToken = "tok-1";
  c.ReconnectInterval = 5;
  c.MaxReconnectInterval = 60;
  c.PiCLIPath = "pi";
  c.SendBufferBytes = 64 << 20;
  c.MaxLineBytes = 16 << 20;
  c.MaxMessageBytes = 64 << 20;
  c.PiCLIArgs = {"--provider", "x"};
  c.ResumeSession = false;
  c.ReconnectJitter = 0;
  return c;
}

constexpr Effect kConn = Effect::kConnection;
constexpr Effect kAgent = Effect::kAgent;
constexpr Effect kRestart = Effect::kRestart;

TEST(DiffTest, EachKeyWithItsEffect) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    // Exact expected result, order included; an empty list means that the edit must not be
    // reported.
    std::vector<Change> want;
  };
  const Case cases[] = {
      {"nothing", [](Config&) {}, {}},
      // Not a setting: a new comment key in the file changes nothing.
      {"unknown keys only", [](Config& c) { c.UnknownKeys = {"comment"}; }, {}},
      {"api_url", [](Config& c) { c.APIURL += "/"; }, {{"api_url", kConn}}},
      {"vm_id", [](Config& c) { c.VMID = "vm-2"; }, {{"vm_id", kConn}}},
      {"agent_token", [](Config& c) { c.AgentToken = "tok-2"; }, {{"agent_token", kConn}}},
      {"reconnect_interval", [](Config& c) { c.ReconnectInterval = 7; }, {{"reconnect_interval", kConn}}},
      {"max_reconnect_interval", [](Config& c) { c.MaxReconnectInterval = 30; },
       {{"max_reconnect_interval", kConn}}},
      {"reconnect_jitter", [](Config& c) { c.ReconnectJitter = 0.25; }, {{"reconnect_jitter", kConn}}},
      {"pi_cli_path", [](Config& c) { c.PiCLIPath = "/opt/pi/bin/pi"; }, {{"pi_cli_path", kAgent}}},
      {"pi_cli_args element", [](Config& c) { c.PiCLIArgs = {"--provider", "y"}; }, {{"pi_cli_args", kAgent}}},
      // Same elements, one fewer: a prefix is a change too.
      {"pi_cli_args shorter", [](Config& c) { c.PiCLIArgs.pop_back(); }, {{"pi_cli_args", kAgent}}},
      {"resume_session", [](Config& c) { c.ResumeSession = true; }, {{"resume_session", kAgent}}},
      {"send_buffer_bytes", [](Config& c) { c.SendBufferBytes *= 2; }, {{"send_buffer_bytes", kRestart}}},
      {"max_line_bytes", [](Config& c) { c.MaxLineBytes /= 2; }, {{"max_line_bytes", kRestart}}},
      {"max_message_bytes", [](Config& c) { c.MaxMessageBytes /= 2; }, {{"max_message_bytes", kRestart}}},
      {"one of each, in key order",
       [](Config& c) {
         // The edits run in a different order from the expected list: jitter is set first here yet
         // reported last, and the token is set last yet reported first. Result order therefore
         // comes from the keys, not from the edits.
         c.ReconnectJitter = 1;
         c.MaxLineBytes = 1 << 20;
         c.ResumeSession = true;
         c.AgentToken = "tok-3";
       },
       {{"agent_token", kConn}, {"max_line_bytes", kRestart}, {"resume_session", kAgent},
        {"reconnect_jitter", kConn}}},
  };
  for (const Case& c : cases) {
    Config loaded = Running();
    c.edit(loaded);
    // The baseline goes first and the edited copy second. The case name is printed on failure,
    // since all rows share this one line.
    EXPECT_EQ(Diff(Running(), loaded), c.want) << c.name;
  }
}

// Every key of the file is compared: one missing from the table would be
// a setting that a reload silently ignores.
TEST(DiffTest, EveryKnownKeyIsCompared) {
  const auto known = KnownKeys();
  // Vector equality also checks order, so a new key must stand at the same position in both lists,
  // not merely be present in both.
  EXPECT_EQ(ComparedKeys(), std::vector<std::string_view>(known.begin(), known.end()));
}

TEST(DiffTest, JoinKeysByEffect) {
  const std::vector<Change> changes = {
      {"agent_token", kConn}, {"max_line_bytes", kRestart}, {"pi_cli_args", kAgent}, {"reconnect_jitter", kConn}};
  EXPECT_EQ(JoinKeys(changes), "agent_token,max_line_bytes,pi_cli_args,reconnect_jitter");
  // The filter keeps the input order and puts no comma where a key was dropped: of four changes,
  // the first and last remain.
  EXPECT_EQ(JoinKeys(changes, kConn), "agent_token,reconnect_jitter");
  EXPECT_EQ(JoinKeys(changes, kAgent), "pi_cli_args");
  EXPECT_EQ(JoinKeys(changes, kRestart), "max_line_bytes");
  EXPECT_EQ(JoinKeys({}, kConn), "");
}

// The comparison is of loaded values, defaults filled in: writing out a
// default that was left implicit before is no change.
TEST(DiffTest, DefaultsWrittenOutAreNoChange) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array rather than a
  // pointer to a literal.
  char tmpl[] = "/tmp/corvane-diff-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto write = [&](const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  const std::string base = R"("api_url":"ws://h","vm_id":"v","agent_token":"t")";
  const auto before = Load(write("a.json", "{" + base + "}"));
  // Spells out keys that a.json leaves out. An explicit 5, a 0 and a null must each load to the
  // same value as an absent key, and the unknown key "comment" must not count as a difference.
  const auto after = Load(write("b.json", "{" + base +
                                              R"(,"reconnect_interval":5,"max_reconnect_interval":0,)"
                                              R"("pi_cli_path":"","max_line_bytes":null,"comment":{}})"));
  // Both loads must have succeeded before value() is read below; ASSERT leaves the test at once,
  // where EXPECT would carry on.
  ASSERT_TRUE(before.ok()) << before.error().text();
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(Diff(before.value(), after.value()), std::vector<Change>{});
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace corvane::config
