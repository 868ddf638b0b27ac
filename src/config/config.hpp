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
// reconnect_jitter must be between 0 and 1. Order of the checks: required
// values, api_url's port, byte limits, pi_cli_args, reconnect_jitter.
//
// Keys that match no field are ignored and named in `UnknownKeys`, for the
// caller to warn about; `SuggestKey` names the known key one edit away.
//
// Intervals are whole seconds in the file. A duration holds at most
// 9223372036 s; larger intervals are accepted by `Load` and their durations
// are clamped to the largest duration (std::chrono::nanoseconds::max(),
// about 292 years), which in practice means "never".
//
// Thread safety: `Load` is a pure function of the file; a Config is a plain
// value.
#pragma once

#include <cstdint>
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
  std::int64_t ReconnectInterval = 0;     // "reconnect_interval", seconds; default 5
  std::int64_t MaxReconnectInterval = 0;  // "max_reconnect_interval", seconds; default 60
  std::string PiCLIPath;                  // "pi_cli_path"; default "pi"
  std::int64_t SendBufferBytes = 0;       // "send_buffer_bytes"; default 64 MiB
  std::int64_t MaxLineBytes = 0;          // "max_line_bytes"; default 16 MiB
  std::int64_t MaxMessageBytes = 0;       // "max_message_bytes"; default 64 MiB
  std::vector<std::string> PiCLIArgs;     // "pi_cli_args"; after "--mode rpc"; default none
  bool ResumeSession = false;             // "resume_session"; default false
  double ReconnectJitter = 0;             // "reconnect_jitter", 0 to 1; default 0
  bool Compression = false;               // "compression": offer permessage-deflate; default false

  // Not from a key: the keys of the file that match no field, each once, in
  // the order of their first occurrence.
  std::vector<std::string> UnknownKeys;

  // The intervals as durations (seconds times 10^9 ns, clamped as above).
  base::Duration GetReconnectInterval() const;
  base::Duration GetMaxReconnectInterval() const;
};

// Reads, decodes, completes and checks the file at `path`. Errors:
// "failed to read config file: open <path>: <cause>" (or "read ..."),
// "failed to parse config file: <JSON fault>", "api_url is required",
// "vm_id is required", "agent_token is required",
// "api_url has an invalid port \"<port>\" (must be 1 to 65535)",
// "<key> must not be negative", "<key> must be at least 65536",
// "send_buffer_bytes must be at least max_line_bytes + 64",
// "pi_cli_args must be an array of strings without NUL bytes",
// "reconnect_jitter must be between 0 and 1".
//
// `unknown_keys`, when given, receives UnknownKeys as soon as the file has
// decoded, so that a caller can name them even when a later check fails
// (a misspelt required key: "api_url is required").
base::Result<Config> Load(std::string_view path, std::vector<std::string>* unknown_keys = nullptr);

// Every key the file may hold, in the order of the fields.
std::span<const std::string_view> KnownKeys();

// The known key that `key` is one edit away from (one byte inserted,
// deleted, replaced, or two neighbours swapped; letter case ignored), or
// empty when there is none.
std::string_view SuggestKey(std::string_view key);

}  // namespace corvane::config
