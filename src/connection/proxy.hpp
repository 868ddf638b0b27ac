// Which HTTP proxy, if any, the API is dialled through: the proxy URL's
// parse, the choice between the configured proxy and the environment's, and
// the no_proxy rules. Plain text work, no network library: the CONNECT
// exchange itself is session_proxy.cpp.
//
// The choice (`ChooseProxy`), for an API at host:port over ws:// or wss://:
//   - a configured proxy_url of "direct": no proxy, the environment ignored;
//   - any other configured proxy_url: that proxy, for every API host (the
//     operator named it for this one API; no_proxy does not apply);
//   - none configured: the environment, read as curl reads it. For wss://
//     https_proxy, then HTTPS_PROXY; for ws:// http_proxy, then HTTP_PROXY;
//     then all_proxy, ALL_PROXY. An empty variable counts as unset. A value
//     without a scheme is taken as http://. The API host is dialled directly
//     when it is a loopback host (localhost, *.localhost, 127.0.0.0/8, ::1)
//     or when no_proxy (then NO_PROXY) matches it.
//
// no_proxy is a list of entries separated by commas or blanks:
//   - "*" matches every host;
//   - a name matches itself and every name below it ("example.com" and
//     ".example.com" both match example.com and www.example.com, not
//     badexample.com); a leading "*." is taken as "."; letter case and a
//     final dot are ignored;
//   - an IPv4 or IPv6 literal (the latter bracketed or not) matches that
//     address; a CIDR range ("10.0.0.0/8", "fd00::/8") every address in it;
//   - "name:port" or "[v6]:port" matches only on that port.
// Names are compared as written: no name is resolved to find its address.
//
// Proxy URLs: "http://[user[:password]@]host[:port][/]", port 80 when none
// is written. User and password may be percent-encoded; they travel as
// "Proxy-Authorization: Basic ..." and are never logged: `Proxy::display`
// shows the password as "[REDACTED]", and no error text holds it.
//
// Thread safety: pure functions of their arguments (the environment is read
// through the lookup the caller passes).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::connection {

// The proxy_url value that means "no proxy, whatever the environment says".
inline constexpr std::string_view kDirectProxy = "direct";

struct Proxy {
  std::string host;  // for the resolver (IPv6 without brackets)
  bool host_is_name = false;
  std::string port;
  std::string authorization;  // the Proxy-Authorization value, or empty
  std::string display;        // the URL for logs and errors, password redacted
};

// Fails with a text that names what is wrong with the URL, never its
// password.
base::Result<Proxy> ParseProxyURL(std::string_view url);

// Returns the value of an environment variable, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process's environment.
EnvLookup ProcessEnvironment();

struct ProxyChoice {
  std::optional<Proxy> proxy;  // none: dial the API directly
  std::string source;          // "proxy_url" or the variable the proxy came from
};

// The proxy for an API at `host` (IPv6 without brackets) and `port`, reached
// over TLS when `tls`. `configured` is the proxy_url key's value (empty when
// absent). Fails when the proxy URL chosen does not parse; the error names
// its source: "invalid proxy_url: ...", "invalid https_proxy: ...".
base::Result<ProxyChoice> ChooseProxy(std::string_view configured, bool tls, std::string_view host,
                                      std::string_view port, const EnvLookup& env);

// True when `no_proxy` (the rules above) matches host:port.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

// True for localhost, names below it, 127.0.0.0/8 and ::1 (also as an
// IPv4-mapped address).
bool IsLoopbackHost(std::string_view host);

}  // namespace corvane::connection
