#include "config/diff.hpp"

#include <array>

namespace corvane::config {
namespace {

struct Row {
  std::string_view key;
  Effect effect;
  bool (*differs)(const Config&, const Config&);
};

template <auto Member>
bool Differs(const Config& a, const Config& b) {
  return a.*Member != b.*Member;
}

// One row per key of the file. A key added to the file gets a row here:
// which of the three it is decides how a reload treats it.
constexpr std::array kRows = {
    Row{"api_url", Effect::kConnection, Differs<&Config::APIURL>},
    Row{"vm_id", Effect::kConnection, Differs<&Config::VMID>},
    Row{"agent_token", Effect::kConnection, Differs<&Config::AgentToken>},
    Row{"agent_token_file", Effect::kConnection, Differs<&Config::AgentTokenFile>},
    Row{"reconnect_interval", Effect::kConnection, Differs<&Config::ReconnectInterval>},
    Row{"max_reconnect_interval", Effect::kConnection, Differs<&Config::MaxReconnectInterval>},
    Row{"pi_cli_path", Effect::kAgent, Differs<&Config::PiCLIPath>},
    Row{"send_buffer_bytes", Effect::kRestart, Differs<&Config::SendBufferBytes>},
    Row{"max_line_bytes", Effect::kRestart, Differs<&Config::MaxLineBytes>},
    Row{"max_message_bytes", Effect::kRestart, Differs<&Config::MaxMessageBytes>},
    Row{"pi_cli_args", Effect::kAgent, Differs<&Config::PiCLIArgs>},
    Row{"resume_session", Effect::kAgent, Differs<&Config::ResumeSession>},
    Row{"reconnect_jitter", Effect::kConnection, Differs<&Config::ReconnectJitter>},
    Row{"proxy_url", Effect::kConnection, Differs<&Config::ProxyURL>},
    Row{"metrics_file", Effect::kRestart, Differs<&Config::MetricsFile>},
    Row{"metrics_interval", Effect::kRestart, Differs<&Config::MetricsInterval>},
    Row{"ping_interval", Effect::kConnection, Differs<&Config::PingInterval>},
    // The send queue's hold is fixed when the queue is made, like its budget.
    Row{"hold_while_disconnected", Effect::kRestart, Differs<&Config::HoldWhileDisconnected>},
    Row{"compression", Effect::kConnection, Differs<&Config::Compression>},
};

std::string Join(const std::vector<Change>& changes, const Effect* only) {
  std::string out;
  for (const Change& c : changes) {
    if (only != nullptr && c.effect != *only) continue;
    if (!out.empty()) out += ',';
    out += c.key;
  }
  return out;
}

}  // namespace

std::vector<Change> Diff(const Config& running, const Config& loaded) {
  std::vector<Change> changes;
  for (const Row& row : kRows) {
    if (row.differs(running, loaded)) changes.push_back({row.key, row.effect});
  }
  return changes;
}

std::string JoinKeys(const std::vector<Change>& changes) { return Join(changes, nullptr); }

std::string JoinKeys(const std::vector<Change>& changes, Effect effect) { return Join(changes, &effect); }

std::vector<std::string_view> ComparedKeys() {
  std::vector<std::string_view> keys;
  keys.reserve(kRows.size());
  for (const Row& row : kRows) keys.push_back(row.key);
  return keys;
}

}  // namespace corvane::config
