#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "base/fd.hpp"
// The proxy URL's check (corvane_proxy, plain text work).
#include "connection/proxy.hpp"
// Only for SendQueue::kMessageOverhead, a constant: nothing to link.
#include "connection/send_queue.hpp"
#include "json/json.hpp"

namespace corvane::config {
namespace {

constexpr std::int64_t kDefaultReconnectInterval = 5;
constexpr std::int64_t kDefaultMaxReconnectInterval = 60;
constexpr std::int64_t kDefaultMetricsInterval = 15;
constexpr std::int64_t kDefaultPingInterval = 30;
// The longest ping period: a day. Timers add it (and twice it, the read
// deadline) to the clock, so it must stay far from a duration's range.
constexpr std::int64_t kMaxPingInterval = 86400;
constexpr const char* kDefaultPiCLIPath = "pi";
constexpr std::int64_t kDefaultSendBufferBytes = 64 * 1024 * 1024;
constexpr std::int64_t kDefaultMaxLineBytes = 16 * 1024 * 1024;
constexpr std::int64_t kDefaultMaxMessageBytes = 64 * 1024 * 1024;
// The least any byte limit may be: one full pipe read of the agent's output.
constexpr std::int64_t kMinLimitBytes = 64 * 1024;
// What the send queue counts for each message besides its bytes.
constexpr std::int64_t kMessageOverhead =
    static_cast<std::int64_t>(connection::SendQueue::kMessageOverhead);

// The credential's name in $CREDENTIALS_DIRECTORY.
constexpr std::string_view kTokenCredential = "agent_token";

constexpr auto kKnownKeys = std::to_array<std::string_view>({
    "api_url",
    "vm_id",
    "agent_token",
    "agent_token_file",
    "reconnect_interval",
    "max_reconnect_interval",
    "pi_cli_path",
    "send_buffer_bytes",
    "max_line_bytes",
    "max_message_bytes",
    "pi_cli_args",
    "resume_session",
    "reconnect_jitter",
    "proxy_url",
    "metrics_file",
    "metrics_interval",
    "ping_interval",
    "hold_while_disconnected",
    "compression",
});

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

struct FileContent {
  std::string bytes;
  mode_t mode = 0;  // st_mode of the file read
};

// What a file that is not a regular one is, for the error.
const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "another kind of file";
}

// Reads a whole regular file of at most kMaxFileBytes. Opening does not
// block (a FIFO without a writer) and does not make a terminal the
// controlling one; the kind is checked on the opened descriptor before the
// first read, so a FIFO, a device or a directory is refused without reading
// a byte. At most one byte beyond the limit is read. `open_errno`, when
// given, receives the cause when opening fails.
base::Result<FileContent> ReadFile(std::string_view path, int* open_errno = nullptr) {
  const std::string p(path);
  int raw;
  do {
    raw = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (open_errno != nullptr) *open_errno = errno;
    return base::Error::FromErrno("open", path, errno);
  }
  const base::Fd fd(raw);

  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return base::Error::FromErrno("stat", path, errno);
  // A directory gives the error a read of it would.
  if (S_ISDIR(st.st_mode)) return base::Error::FromErrno("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return base::Error("read " + p + ": not a regular file (" + FileKind(st.st_mode) + ")");
  }

  FileContent content;
  content.mode = st.st_mode;
  // The size is a hint only (a file may grow while it is read, and some
  // report 0); the reads decide.
  content.bytes.reserve(std::min<std::size_t>(
      st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0, kMaxFileBytes) + 1);
  char buf[65536];
  while (content.bytes.size() <= kMaxFileBytes) {
    const std::size_t want = std::min(sizeof buf, kMaxFileBytes + 1 - content.bytes.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("read", path, errno);
    }
    if (n == 0) break;
    content.bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (content.bytes.size() > kMaxFileBytes) {
    return base::Error("read " + p + ": larger than " + std::to_string(kMaxFileBytes) +
                       " bytes (1 MiB)");
  }
  return content;
}

// Group or others may read the file.
bool ReadableByOthers(mode_t mode) { return (mode & (S_IRGRP | S_IROTH)) != 0; }

// The token in a file's content: one line, its LF (and a CR before it)
// removed. `source` names the file in the errors.
base::Result<std::string> TokenFromContent(std::string content, const std::string& source) {
  if (!content.empty() && content.back() == '\n') {
    content.pop_back();
    if (!content.empty() && content.back() == '\r') content.pop_back();
  }
  if (content.find('\0') != std::string::npos) {
    return base::Error(source + " must not contain a NUL byte");
  }
  if (content.find('\n') != std::string::npos) return base::Error(source + " must hold one line");
  if (content.empty()) return base::Error(source + " is empty");
  return content;
}

// Fills cfg.AgentToken from its one source (see the header); the file's
// own "agent_token" is already there. `mode` is the configuration file's.
base::Error ResolveToken(Config& cfg, std::string_view path, mode_t mode) {
  if (!cfg.AgentToken.empty() && !cfg.AgentTokenFile.empty()) {
    return base::Error("agent_token and agent_token_file are mutually exclusive");
  }
  if (!cfg.AgentToken.empty()) {
    if (ReadableByOthers(mode)) {
      cfg.ReadableToken = Config::ReadableFile{std::string(path), mode & 07777u, false};
    }
    return base::Error();
  }
  if (!cfg.AgentTokenFile.empty()) {
    base::Result<FileContent> file = ReadFile(cfg.AgentTokenFile);
    if (!file.ok()) return base::Error::Wrap("failed to read agent_token_file", file.error());
    base::Result<std::string> token =
        TokenFromContent(std::move(file.value().bytes), "agent_token_file " + cfg.AgentTokenFile);
    if (!token.ok()) return token.error();
    cfg.AgentToken = std::move(token).value();
    if (ReadableByOthers(file.value().mode)) {
      cfg.ReadableToken =
          Config::ReadableFile{cfg.AgentTokenFile, file.value().mode & 07777u, true};
    }
    return base::Error();
  }
  base::Error required(
      "agent_token is required (set agent_token or agent_token_file in the configuration "
      "file, or pass the credential agent_token with systemd's LoadCredential=)");
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0') return required;
  const std::string credential = std::string(dir) + "/" + std::string(kTokenCredential);
  int open_errno = 0;
  base::Result<FileContent> file = ReadFile(credential, &open_errno);
  if (!file.ok()) {
    // The service has credentials, but not this one.
    if (open_errno == ENOENT) return required;
    return base::Error::Wrap("failed to read credential agent_token", file.error());
  }
  base::Result<std::string> token =
      TokenFromContent(std::move(file.value().bytes), "credential " + credential);
  if (!token.ok()) return token.error();
  cfg.AgentToken = std::move(token).value();
  return base::Error();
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

base::Duration Config::GetMetricsInterval() const { return Seconds(MetricsInterval); }
base::Duration Config::GetPingInterval() const { return Seconds(PingInterval); }

base::Duration Config::GetHoldWhileDisconnected() const { return Seconds(HoldWhileDisconnected); }

std::span<const std::string_view> KnownKeys() { return kKnownKeys; }

std::string_view SuggestKey(std::string_view key) {
  for (const std::string_view known : kKnownKeys) {
    if (OneEditApart(key, known)) return known;
  }
  return {};
}

base::Result<Config> Load(std::string_view path, std::vector<std::string>* unknown_keys) {
  base::Result<FileContent> content = ReadFile(path);
  if (!content.ok()) return base::Error::Wrap("failed to read config file", content.error());

  Config cfg;
  const json::FieldSpec fields[] = {
      {"api_url", &cfg.APIURL},
      {"vm_id", &cfg.VMID},
      {"agent_token", &cfg.AgentToken},
      {"agent_token_file", &cfg.AgentTokenFile},
      {"reconnect_interval", &cfg.ReconnectInterval},
      {"max_reconnect_interval", &cfg.MaxReconnectInterval},
      {"pi_cli_path", &cfg.PiCLIPath},
      {"send_buffer_bytes", &cfg.SendBufferBytes},
      {"max_line_bytes", &cfg.MaxLineBytes},
      {"max_message_bytes", &cfg.MaxMessageBytes},
      {"pi_cli_args", &cfg.PiCLIArgs},
      {"resume_session", &cfg.ResumeSession},
      {"reconnect_jitter", &cfg.ReconnectJitter},
      {"proxy_url", &cfg.ProxyURL},
      {"metrics_file", &cfg.MetricsFile},
      {"metrics_interval", &cfg.MetricsInterval},
      {"ping_interval", &cfg.PingInterval},
      {"hold_while_disconnected", &cfg.HoldWhileDisconnected},
      {"compression", &cfg.Compression},
  };
  static_assert(std::size(fields) == kKnownKeys.size());
  if (base::Error err = json::ReadObject(content.value().bytes, fields, &cfg.UnknownKeys);
      !err.ok()) {
    return base::Error::Wrap("failed to parse config file", err);
  }
  if (unknown_keys != nullptr) *unknown_keys = cfg.UnknownKeys;

  // A NUL byte would cut a path or a URL short where the C library reads
  // it, far from here; no text value may hold one.
  for (const json::FieldSpec& f : fields) {
    if (const auto* text = std::get_if<std::string*>(&f.target);
        text != nullptr && (*text)->find('\0') != std::string::npos) {
      return base::Error(std::string(f.key) + " must not contain a NUL byte");
    }
  }

  if (cfg.ReconnectInterval <= 0) cfg.ReconnectInterval = kDefaultReconnectInterval;
  if (cfg.MaxReconnectInterval <= 0) cfg.MaxReconnectInterval = kDefaultMaxReconnectInterval;
  if (cfg.PingInterval == 0) cfg.PingInterval = kDefaultPingInterval;
  if (cfg.PiCLIPath.empty()) cfg.PiCLIPath = kDefaultPiCLIPath;
  if (cfg.MetricsInterval <= 0) cfg.MetricsInterval = kDefaultMetricsInterval;
  if (cfg.SendBufferBytes == 0) cfg.SendBufferBytes = kDefaultSendBufferBytes;
  if (cfg.MaxLineBytes == 0) cfg.MaxLineBytes = kDefaultMaxLineBytes;
  if (cfg.MaxMessageBytes == 0) cfg.MaxMessageBytes = kDefaultMaxMessageBytes;

  if (cfg.APIURL.empty()) return base::Error("api_url is required");
  if (cfg.VMID.empty()) return base::Error("vm_id is required");
  if (base::Error err = ResolveToken(cfg, path, content.value().mode); !err.ok()) return err;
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
  if (!cfg.ProxyURL.empty() && cfg.ProxyURL != connection::kDirectProxy) {
    if (base::Result<connection::Proxy> p = connection::ParseProxyURL(cfg.ProxyURL); !p.ok()) {
      return base::Error::Wrap("invalid proxy_url", p.error());
    }
  }
  if (cfg.PingInterval < 0) return base::Error("ping_interval must not be negative");
  if (cfg.PingInterval > kMaxPingInterval) {
    return base::Error("ping_interval must be at most " + std::to_string(kMaxPingInterval));
  }
  if (cfg.HoldWhileDisconnected < 0) return base::Error("hold_while_disconnected must not be negative");
  return cfg;
}

}  // namespace corvane::config
