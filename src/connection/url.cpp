// Endpoint URL parsing on Boost.URL, and token redaction for logs.
#include "connection/url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace corvane::connection {

// Each rejected input yields the same error. A fragment is accepted but left out of the result,
// since only path and query are copied.
base::Result<Target> ParseTarget(std::string_view url) {
  const base::Error malformed("malformed ws or wss URL");
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return malformed;
  const boost::urls::url_view& u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return malformed;
  }
  if (u.has_userinfo() || !u.has_authority() || u.encoded_host().empty()) return malformed;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      break;
    case boost::urls::host_type::name:
      // Percent-decoded for the resolver, whereas host_header below keeps the encoded spelling.
      t.host = u.host();
      t.host_is_name = true;
      break;
    default:
      return malformed;
  }
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target.push_back('/');  // not = "/": g++ 12 warns falsely (-Wrestrict)
  if (u.has_query()) {
    t.target += '?';
    t.target += u.encoded_query();
  }
  return t;
}

std::string redactURLToken(std::string_view url) {
  std::size_t p = url.find("?token=");
  if (p == std::string_view::npos) p = url.find("&token=");
  if (p == std::string_view::npos) return std::string(url);
  const std::size_t start = p + 7;
  std::size_t end = url.find('&', start);
  if (end == std::string_view::npos) end = url.size();
  std::string out(url.substr(0, start));
  out += "[REDACTED]";
  out += url.substr(end);
  return out;
}

std::string RedirectForLog(std::string_view location, std::string_view token) {
  constexpr std::size_t kMaxBytes = 512;
  constexpr std::string_view kRedacted = "[REDACTED]";
  std::string out = redactURLToken(location);
  // An empty token would match at every position and the loop would never end.
  if (!token.empty()) {
    // The search resumes past the inserted marker, otherwise a token such as "RED" would match
    // inside it forever.
    for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + kRedacted.size())) {
      out.replace(at, token.size(), kRedacted);
    }
  }
  // Cutting comes after redaction, so no token is split at the limit and missed. The dots bring
  // the longest result to 515 bytes.
  if (out.size() > kMaxBytes) {
    out.resize(kMaxBytes);
    out += "...";
  }
  return out;
}

}  // namespace corvane::connection
