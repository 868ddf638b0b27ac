#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/fd.hpp"
#include "json/json.hpp"

namespace corvane::config {
namespace {

constexpr std::int64_t kDefaultReconnectInterval = 5;
constexpr std::int64_t kDefaultMaxReconnectInterval = 60;
constexpr const char* kDefaultPiCLIPath = "pi";
constexpr std::int64_t kDefaultSendBufferBytes = 64 * 1024 * 1024;
constexpr std::int64_t kDefaultMaxLineBytes = 16 * 1024 * 1024;
constexpr std::int64_t kDefaultMaxMessageBytes = 64 * 1024 * 1024;
// The least any byte limit may be: one full pipe read of the agent's output.
constexpr std::int64_t kMinLimitBytes = 64 * 1024;

// The file system's error in the form "<op> <path>: <cause>".
base::Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += base::ErrnoText(errnum);
  return base::Error(std::move(text));
}

// Reads the whole file. A directory opens but fails to read (EISDIR).
base::Result<std::string> ReadFile(std::string_view path) {
  const std::string p(path);
  int raw;
  do {
    raw = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return PathError("open", path, errno);
  const base::Fd fd(raw);

  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

base::Duration Seconds(std::int64_t s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (s > kMax) return base::Duration::max();
  if (s < -kMax) return base::Duration::min();
  return base::Duration(s * 1'000'000'000);
}

}  // namespace

base::Duration Config::GetReconnectInterval() const { return Seconds(ReconnectInterval); }

base::Duration Config::GetMaxReconnectInterval() const { return Seconds(MaxReconnectInterval); }

base::Result<Config> Load(std::string_view path) {
  base::Result<std::string> content = ReadFile(path);
  if (!content.ok()) return base::Error::Wrap("failed to read config file", content.error());

  Config cfg;
  const json::FieldSpec fields[] = {
      {"api_url", &cfg.APIURL},
      {"vm_id", &cfg.VMID},
      {"agent_token", &cfg.AgentToken},
      {"reconnect_interval", &cfg.ReconnectInterval},
      {"max_reconnect_interval", &cfg.MaxReconnectInterval},
      {"pi_cli_path", &cfg.PiCLIPath},
      {"send_buffer_bytes", &cfg.SendBufferBytes},
      {"max_line_bytes", &cfg.MaxLineBytes},
      {"max_message_bytes", &cfg.MaxMessageBytes},
  };
  if (base::Error err = json::ReadObject(content.value(), fields); !err.ok()) {
    return base::Error::Wrap("failed to parse config file", err);
  }

  if (cfg.ReconnectInterval <= 0) cfg.ReconnectInterval = kDefaultReconnectInterval;
  if (cfg.MaxReconnectInterval <= 0) cfg.MaxReconnectInterval = kDefaultMaxReconnectInterval;
  if (cfg.PiCLIPath.empty()) cfg.PiCLIPath = kDefaultPiCLIPath;
  if (cfg.SendBufferBytes == 0) cfg.SendBufferBytes = kDefaultSendBufferBytes;
  if (cfg.MaxLineBytes == 0) cfg.MaxLineBytes = kDefaultMaxLineBytes;
  if (cfg.MaxMessageBytes == 0) cfg.MaxMessageBytes = kDefaultMaxMessageBytes;

  if (cfg.APIURL.empty()) return base::Error("api_url is required");
  if (cfg.VMID.empty()) return base::Error("vm_id is required");
  if (cfg.AgentToken.empty()) return base::Error("agent_token is required");

  const struct {
    const char* key;
    std::int64_t value;
  } limits[] = {
      {"send_buffer_bytes", cfg.SendBufferBytes},
      {"max_line_bytes", cfg.MaxLineBytes},
      {"max_message_bytes", cfg.MaxMessageBytes},
  };
  for (const auto& l : limits) {
    if (l.value < 0) return base::Error(std::string(l.key) + " must not be negative");
    if (l.value < kMinLimitBytes) {
      return base::Error(std::string(l.key) + " must be at least " +
                         std::to_string(kMinLimitBytes));
    }
  }
  // A typed line goes into the send queue unchanged, so a queue smaller than
  // the longest line could never carry it.
  if (cfg.SendBufferBytes < cfg.MaxLineBytes) {
    return base::Error("send_buffer_bytes must be at least max_line_bytes");
  }
  return cfg;
}

}  // namespace corvane::config
