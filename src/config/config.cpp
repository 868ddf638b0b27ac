#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "base/fd.hpp"
// Only for SendQueue::kMessageOverhead, a constant: nothing to link.
#include "connection/send_queue.hpp"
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
// What the send queue counts for each message besides its bytes.
constexpr std::int64_t kMessageOverhead =
    static_cast<std::int64_t>(connection::SendQueue::kMessageOverhead);

constexpr std::array<std::string_view, 13> kKnownKeys = {
    "api_url",
    "vm_id",
    "agent_token",
    "reconnect_interval",
    "max_reconnect_interval",
    "pi_cli_path",
    "send_buffer_bytes",
    "max_line_bytes",
    "max_message_bytes",
    "pi_cli_args",
    "resume_session",
    "reconnect_jitter",
    "compression",
};

// The port of a URL "scheme://[userinfo@]host[:port][/path][?query][#frag]"
// as written, or nothing when the URL names none (no "://", or no colon after
// the host; an IPv6 literal is bracketed). Anything else about the URL is
// left to the dial, as it was.
std::optional<std::string_view> URLPort(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority.remove_prefix(close + 1);
    if (authority.empty() || authority.front() != ':') return std::nullopt;
    return authority.substr(1);
  }
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return authority.substr(colon + 1);
}

// A written port must be 1 to 65535 in decimal digits. An empty one is the
// scheme's default (a URL may write "host:").
base::Error CheckPort(std::string_view url) {
  const std::optional<std::string_view> port = URLPort(url);
  if (!port || port->empty()) return base::Error();
  std::int64_t value = 0;
  bool good = true;
  for (const char c : *port) {
    if (c < '0' || c > '9') {
      good = false;
      break;
    }
    value = value * 10 + (c - '0');
    if (value > 65535) {
      good = false;
      break;
    }
  }
  if (good && value >= 1) return base::Error();
  return base::Error("api_url has an invalid port \"" + std::string(*port) +
                     "\" (must be 1 to 65535)");
}

// Levenshtein distance of at most one, or a swap of two neighbours; ASCII
// letter case ignored.
bool OneEditApart(std::string_view a, std::string_view b) {
  auto eq = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  };
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  std::size_t i = 0;
  while (i < a.size() && eq(a[i], b[i])) ++i;
  if (i == a.size()) return a.size() != b.size();  // one byte more at the end
  if (a.size() == b.size()) {
    // One replaced byte, or two neighbours swapped.
    auto rest_equal = [&](std::size_t from) {
      for (std::size_t k = from; k < a.size(); ++k) {
        if (!eq(a[k], b[k])) return false;
      }
      return true;
    };
    if (rest_equal(i + 1)) return true;
    return i + 1 < a.size() && eq(a[i], b[i + 1]) && eq(a[i + 1], b[i]) && rest_equal(i + 2);
  }
  // One byte inserted into the shorter at i.
  for (std::size_t k = i; k < a.size(); ++k) {
    if (!eq(a[k], b[k + 1])) return false;
  }
  return true;
}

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

std::span<const std::string_view> KnownKeys() { return kKnownKeys; }

std::string_view SuggestKey(std::string_view key) {
  for (const std::string_view known : kKnownKeys) {
    if (OneEditApart(key, known)) return known;
  }
  return {};
}

base::Result<Config> Load(std::string_view path, std::vector<std::string>* unknown_keys) {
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
      {"pi_cli_args", &cfg.PiCLIArgs},
      {"resume_session", &cfg.ResumeSession},
      {"reconnect_jitter", &cfg.ReconnectJitter},
      {"compression", &cfg.Compression},
  };
  static_assert(std::size(fields) == kKnownKeys.size());
  if (base::Error err = json::ReadObject(content.value(), fields, &cfg.UnknownKeys); !err.ok()) {
    return base::Error::Wrap("failed to parse config file", err);
  }
  if (unknown_keys != nullptr) *unknown_keys = cfg.UnknownKeys;

  if (cfg.ReconnectInterval <= 0) cfg.ReconnectInterval = kDefaultReconnectInterval;
  if (cfg.MaxReconnectInterval <= 0) cfg.MaxReconnectInterval = kDefaultMaxReconnectInterval;
  if (cfg.PiCLIPath.empty()) cfg.PiCLIPath = kDefaultPiCLIPath;
  if (cfg.SendBufferBytes == 0) cfg.SendBufferBytes = kDefaultSendBufferBytes;
  if (cfg.MaxLineBytes == 0) cfg.MaxLineBytes = kDefaultMaxLineBytes;
  if (cfg.MaxMessageBytes == 0) cfg.MaxMessageBytes = kDefaultMaxMessageBytes;

  if (cfg.APIURL.empty()) return base::Error("api_url is required");
  if (cfg.VMID.empty()) return base::Error("vm_id is required");
  if (cfg.AgentToken.empty()) return base::Error("agent_token is required");
  if (base::Error err = CheckPort(cfg.APIURL); !err.ok()) return err;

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
  // A typed line goes into the send queue unchanged and costs its bytes plus
  // the queue's bookkeeping, so a smaller queue could never carry the
  // longest line.
  if (cfg.MaxLineBytes > std::numeric_limits<std::int64_t>::max() - kMessageOverhead ||
      cfg.SendBufferBytes < cfg.MaxLineBytes + kMessageOverhead) {
    return base::Error("send_buffer_bytes must be at least max_line_bytes + " +
                       std::to_string(kMessageOverhead));
  }
  for (const std::string& arg : cfg.PiCLIArgs) {
    if (arg.find('\0') != std::string::npos) {
      return base::Error("pi_cli_args must be an array of strings without NUL bytes");
    }
  }
  // NaN fails both comparisons.
  if (!(cfg.ReconnectJitter >= 0 && cfg.ReconnectJitter <= 1)) {
    return base::Error("reconnect_jitter must be between 0 and 1");
  }
  return cfg;
}

}  // namespace corvane::config
