// Where the API lives: parsing the endpoint URL into what a dial needs, and
// hiding the agent token when a URL is logged.
//
// `ParseTarget` accepts ws and wss URLs with a host (name, IPv4 or IPv6
// literal) and no user information; the request target keeps the path and
// query exactly as written. `redactURLToken` replaces the value of the first
// "?token=" (else "&token=") parameter with "[REDACTED]".
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::connection {

struct Target {
  bool tls = false;
  std::string host;           // for the resolver and the certificate check (IPv6 without brackets)
  bool host_is_name = false;  // a DNS name: SNI and a name check (else an IP literal)
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query as written in the URL
};

// Fails with "malformed ws or wss URL".
base::Result<Target> ParseTarget(std::string_view url);

std::string redactURLToken(std::string_view url);
// A redirect's target for the log: the token hidden wherever it stands (a
// balancer may redirect to the same URL on another host, query and all),
// then cut to 512 bytes.
std::string RedirectForLog(std::string_view location, std::string_view token);

}  // namespace corvane::connection
