// The configuration file.
//
// `Load` reads one JSON document from a path, fills in the defaults
// (reconnect interval 5 s, maximum 60 s, agent CLI "pi", send buffer 64 MiB,
// longest agent line 16 MiB, largest API message 64 MiB) and checks the
// required values (api_url, vm_id, agent_token, reported in that order, the
// first missing one only), then the byte limits. The entry point calls it
// once at start; the file is never re-read or written. Values are used
// exactly as written: nothing is trimmed, the URL is not parsed and the
// intervals are not compared.
//
// Byte limits (send_buffer_bytes, max_line_bytes, max_message_bytes) are
// whole bytes; absent, null or 0 means the default. Each must be at least
// 65536 (a negative one is refused as such), and send_buffer_bytes at least
// max_line_bytes + 64, since a typed agent line is queued unchanged and each
// queued message costs 64 bytes of bookkeeping besides its bytes. They are
// checked in that order after the required values, and the first fault
// alone is reported. Together they bound the daemon's buffers: about
// send_buffer_bytes + 2 x max_line_bytes outbound (two output readers), at
// most 2 x max_message_bytes inbound.
//
// api_url is not parsed further, except that a port, when it is written,
// must be decimal digits with a value from 1 to 65535 (an empty port after
// the colon is allowed and means the scheme's default). pi_cli_args
// elements must hold no NUL byte (each becomes one argv element);
// reconnect_jitter must be between 0 and 1. proxy_url, when given, is
// "direct" (no proxy, the environment ignored) or an HTTP proxy URL
// "http://[user:password@]host[:port]" (connection/proxy.hpp); absent or
// empty, the proxy comes from the environment at each dial. ping_interval
// (whole seconds, absent, null or 0: 30) must not be negative nor above
// 86400 (a day); hold_while_disconnected (whole seconds; 0, the default,
// holds nothing) must not be negative. Order of the checks: NUL bytes in
// text values, required values (the token's source among them), api_url's
// port, byte limits, pi_cli_args, reconnect_jitter, proxy_url,
// ping_interval, hold_while_disconnected.
//
// The token comes from exactly one place: "agent_token" in the file; or
// "agent_token_file", a file whose one line is the token (its trailing LF,
// and a CR before it, removed); or, when the file names neither, the
// credential "agent_token" that systemd hands over in
// $CREDENTIALS_DIRECTORY (LoadCredential=agent_token:/etc/corvane/token).
// Both keys at once is a fault; a token file or credential that is empty,
// holds more than one line or a NUL byte is a fault. The credential is
// looked for only when the variable is set and not empty, and a missing one
// is reported as "agent_token is required (...)".
//
// Files are read safely: the configuration file and the token file must be
// regular files (a FIFO, a device or a directory is refused before anything
// is read, and opening never blocks) of at most 1 MiB, of which no more than
// one byte beyond is read. A text value (every string key, pi_cli_args
// aside, which has its own check) holding a NUL byte is refused, naming the
// key, before any other check.
//
// The file that holds the token, when its mode lets group or others read it
// (the configuration file holding "agent_token", or the token file; not the
// credential, whose directory systemd keeps private), is named in
// `ReadableToken` for the caller to warn about: a warning, not a fault.
//
// Keys that match no field are ignored and named in `UnknownKeys`, for the
// caller to warn about; `SuggestKey` names the known key one edit away.
//
// metrics_file names the file the counters are written to, in the
// Prometheus text format, every metrics_interval seconds (zero or negative:
// the default, 15) and once at stop; absent or empty, no file is written.
//
// Intervals are whole seconds in the file. A duration holds at most
// 9223372036 s; larger intervals are accepted by `Load` and their durations
// are clamped to the largest duration (std::chrono::nanoseconds::max(),
// about 292 years), which in practice means "never".
//
// Thread safety: `Load` is a pure function of the files it reads and of
// $CREDENTIALS_DIRECTORY (read with getenv, so nothing may change the
// environment while it runs); a Config is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace corvane::config {

struct Config {
  std::string APIURL;                     // "api_url", required
  std::string VMID;                       // "vm_id", required
  std::string AgentToken;                 // "agent_token", required; never logged
  std::string AgentTokenFile;             // "agent_token_file"; the token's file instead
  std::int64_t ReconnectInterval = 0;     // "reconnect_interval", seconds; default 5
  std::int64_t MaxReconnectInterval = 0;  // "max_reconnect_interval", seconds; default 60
  std::string PiCLIPath;                  // "pi_cli_path"; default "pi"
  std::int64_t SendBufferBytes = 0;       // "send_buffer_bytes"; default 64 MiB
  std::int64_t MaxLineBytes = 0;          // "max_line_bytes"; default 16 MiB
  std::int64_t MaxMessageBytes = 0;       // "max_message_bytes"; default 64 MiB
  std::vector<std::string> PiCLIArgs;     // "pi_cli_args"; after "--mode rpc"; default none
  bool ResumeSession = false;             // "resume_session"; default false
  double ReconnectJitter = 0;             // "reconnect_jitter", 0 to 1; default 0
  std::string ProxyURL;                   // "proxy_url"; default: from the environment
  std::string MetricsFile;                // "metrics_file"; default none (no file)
  std::int64_t MetricsInterval = 0;       // "metrics_interval", seconds; default 15
  std::int64_t PingInterval = 0;          // "ping_interval", seconds; default 30
  std::int64_t HoldWhileDisconnected = 0;  // "hold_while_disconnected", seconds; default 0
  bool Compression = false;               // "compression": offer permessage-deflate; default false

  // Not from a key: the keys of the file that match no field, each once, in
  // the order of their first occurrence.
  std::vector<std::string> UnknownKeys;

  // Not from a key: the file that holds the token when group or others may
  // read it (mode: the permission bits, e.g. 0644).
  struct ReadableFile {
    std::string path;
    unsigned mode = 0;
    bool is_token_file = false;  // agent_token_file; else the configuration file
  };
  std::optional<ReadableFile> ReadableToken;

  // The intervals as durations (seconds times 10^9 ns, clamped as above).
  base::Duration GetReconnectInterval() const;
  base::Duration GetMaxReconnectInterval() const;
  base::Duration GetMetricsInterval() const;
  base::Duration GetPingInterval() const;
  base::Duration GetHoldWhileDisconnected() const;
};

// Reads, decodes, completes and checks the file at `path`. Errors:
// "failed to read config file: open <path>: <cause>" (or "read ..."; also
// "read <path>: is a directory", "read <path>: not a regular file (a FIFO)"
// and "read <path>: larger than 1048576 bytes (1 MiB)"),
// "failed to parse config file: <JSON fault>", "api_url is required",
// "vm_id is required", "agent_token is required (...)",
// "<key> must not contain a NUL byte",
// "agent_token and agent_token_file are mutually exclusive",
// "failed to read agent_token_file: <file system error>",
// "failed to read credential agent_token: <file system error>",
// "<source> is empty", "<source> must hold one line",
// "<source> must not contain a NUL byte" (source: "agent_token_file <path>"
// or "credential <path>"),
// "api_url has an invalid port \"<port>\" (must be 1 to 65535)",
// "<key> must not be negative", "<key> must be at least 65536",
// "send_buffer_bytes must be at least max_line_bytes + 64",
// "pi_cli_args must be an array of strings without NUL bytes",
// "reconnect_jitter must be between 0 and 1",
// "invalid proxy_url: <what is wrong>" (never the password).
// "ping_interval must not be negative", "ping_interval must be at most 86400",
// "hold_while_disconnected must not be negative".
//
// `unknown_keys`, when given, receives UnknownKeys as soon as the file has
// decoded, so that a caller can name them even when a later check fails
// (a misspelt required key: "api_url is required").
base::Result<Config> Load(std::string_view path, std::vector<std::string>* unknown_keys = nullptr);

// The largest configuration or token file read.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;

// Every key the file may hold, in the order of the fields.
std::span<const std::string_view> KnownKeys();

// The known key that `key` is one edit away from (one byte inserted,
// deleted, replaced, or two neighbours swapped; letter case ignored), or
// empty when there is none.
std::string_view SuggestKey(std::string_view key);

}  // namespace corvane::config
