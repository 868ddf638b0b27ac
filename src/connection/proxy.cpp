// The proxy URL's parse, the proxy choice and the no_proxy rules (see
// proxy.hpp). Addresses are parsed with inet_pton; nothing here touches the
// network.
#include "connection/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane::connection {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An IP address as its bytes: 4 for IPv4, 16 for IPv6.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int size = 0;
};

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.size = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.size = 16;
    return a;
  }
  return std::nullopt;
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address.
Address Unmapped(const Address& a) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.size != 16 || std::memcmp(a.bytes.data(), kMapped, 12) != 0) return a;
  Address v4;
  v4.size = 4;
  std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
  return v4;
}

bool PrefixEqual(const Address& a, const Address& b, int bits) {
  if (a.size != b.size) return false;
  const int whole = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[static_cast<std::size_t>(whole)] & mask) == (b.bytes[static_cast<std::size_t>(whole)] & mask);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A port in decimal, 1 to 65535.
bool ValidPort(std::string_view s) {
  if (!AllDigits(s) || s.size() > 5) return false;
  const long v = std::strtol(std::string(s).c_str(), nullptr, 10);
  return v >= 1 && v <= 65535;
}

// A host name as compared: lower case, no final dot.
std::string NormalName(std::string_view host) {
  std::string h = Lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// `name` is `domain` or a name below it.
bool NameWithin(std::string_view name, std::string_view domain) {
  if (domain.empty()) return false;
  if (name == domain) return true;
  return name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t left = in.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Characters a host name may hold here: letters, digits, "-", ".", "_".
bool NameChars(std::string_view s) {
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One no_proxy entry against a host (normalised name, or its address).
bool EntryMatches(std::string_view entry, std::string_view name, const std::optional<Address>& address,
                  std::string_view port) {
  if (entry == "*") return true;
  std::string_view host = entry;
  std::string_view entry_port;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      entry_port = after.substr(1);
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    // One colon: name or IPv4 with a port. More than one: an IPv6 literal.
    entry_port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!entry_port.empty() && entry_port != port) return false;
  if (host.empty()) return false;

  if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
    const std::optional<Address> net = ParseAddress(host.substr(0, slash));
    const std::string_view bits_text = host.substr(slash + 1);
    if (!net || !address || !AllDigits(bits_text) || bits_text.size() > 3) return false;
    const int bits = std::atoi(std::string(bits_text).c_str());
    if (bits > net->size * 8) return false;
    const Address a = address->size == net->size ? *address : Unmapped(*address);
    return PrefixEqual(a, *net, bits);
  }
  if (const std::optional<Address> literal = ParseAddress(host)) {
    if (!address) return false;
    const Address a = Unmapped(*address);
    const Address b = Unmapped(*literal);
    return a.size == b.size && std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<std::size_t>(a.size)) == 0;
  }
  if (address) return false;  // a name never matches an address
  std::string domain = NormalName(host);
  if (domain.starts_with("*.")) domain.erase(0, 2);
  while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  return NameWithin(name, domain);
}

std::optional<std::string> NonEmpty(const EnvLookup& env, const char* name) {
  std::optional<std::string> v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<Proxy> ParseProxyURL(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return base::Error("proxy URL must be http://[user:password@]host[:port]");
  }
  const std::string scheme = Lower(url.substr(0, scheme_end));
  if (scheme == "https") {
    return base::Error("https:// proxies are not supported, only http:// (TLS to the API runs inside the tunnel)");
  }
  if (scheme != "http") {
    return base::Error("unsupported proxy scheme \"" + std::string(url.substr(0, scheme_end)) +
                       "\" (only http:// is supported)");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest.substr(end) != "/") {
    return base::Error("proxy URL must not have a path, query or fragment");
  }

  Proxy p;
  std::string user, password;
  std::string_view info;  // the user information as written
  bool has_password = false;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const std::size_t colon = info.find(':');
    std::optional<std::string> u = PercentDecode(info.substr(0, colon));
    std::optional<std::string> pw =
        colon == std::string_view::npos ? std::optional<std::string>("") : PercentDecode(info.substr(colon + 1));
    if (!u || !pw) return base::Error("proxy URL has an invalid percent-escape in its user information");
    user = std::move(*u);
    password = std::move(*pw);
    has_password = colon != std::string_view::npos;
    p.authorization = "Basic " + Base64(user + ":" + password);
  }

  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Error("proxy URL has an unclosed IPv6 address");
    const std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    const std::optional<Address> a = ParseAddress(host);
    if (!a || a->size != 16) return base::Error("proxy URL has an invalid IPv6 address");
    if (!after.empty()) {
      if (after.front() != ':') return base::Error("proxy URL has text after its IPv6 address");
      port = after.substr(1);
    }
  } else {
    if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!NameChars(host)) return base::Error("proxy URL has an invalid host \"" + std::string(host) + "\"");
    p.host_is_name = !ParseAddress(host).has_value();
  }
  if (host.empty()) return base::Error("proxy URL has no host");
  if (!port.empty() && !ValidPort(port)) {
    return base::Error("proxy URL has an invalid port \"" + std::string(port) + "\" (must be 1 to 65535)");
  }
  p.host = std::string(host);
  p.port = port.empty() ? "80" : std::string(port);

  p.display = "http://";
  if (!p.authorization.empty()) {
    // The user as written, so that it can be told apart; never the password.
    p.display += info.substr(0, info.find(':'));
    if (has_password) p.display += ":[REDACTED]";
    p.display += '@';
  }
  p.display += p.host_is_name || p.host.find(':') == std::string::npos ? p.host : "[" + p.host + "]";
  p.display += ':';
  p.display += p.port;
  return p;
}

EnvLookup ProcessEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

bool IsLoopbackHost(std::string_view host) {
  if (const std::optional<Address> a = ParseAddress(host)) {
    const Address u = Unmapped(*a);
    if (u.size == 4) return u.bytes[0] == 127;
    static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(u.bytes.data(), kOne, 16) == 0;
  }
  return NameWithin(NormalName(host), "localhost");
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::optional<Address> address = ParseAddress(host);
  const std::string name = address ? std::string() : NormalName(host);
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    const std::size_t stop = no_proxy.find_first_of(", \t", i);
    const std::string_view entry =
        no_proxy.substr(i, stop == std::string_view::npos ? std::string_view::npos : stop - i);
    if (!entry.empty() && EntryMatches(entry, name, address, port)) return true;
    if (stop == std::string_view::npos) break;
    i = stop + 1;
  }
  return false;
}

base::Result<ProxyChoice> ChooseProxy(std::string_view configured, bool tls, std::string_view host,
                                      std::string_view port, const EnvLookup& env) {
  ProxyChoice choice;
  if (configured == kDirectProxy) return choice;
  if (!configured.empty()) {
    base::Result<Proxy> p = ParseProxyURL(configured);
    if (!p.ok()) return base::Error::Wrap("invalid proxy_url", p.error());
    choice.proxy = std::move(p).value();
    choice.source = "proxy_url";
    return choice;
  }

  const std::vector<const char*> names =
      tls ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
          : std::vector<const char*>{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  std::optional<std::string> value;
  const char* from = nullptr;
  for (const char* name : names) {
    if ((value = NonEmpty(env, name))) {
      from = name;
      break;
    }
  }
  if (!value || IsLoopbackHost(host)) return choice;
  std::optional<std::string> no_proxy = NonEmpty(env, "no_proxy");
  if (!no_proxy) no_proxy = NonEmpty(env, "NO_PROXY");
  if (no_proxy && NoProxyMatches(*no_proxy, host, port)) return choice;

  // curl and most tools take a bare host:port as an http:// proxy.
  std::string url = value->find("://") == std::string::npos ? "http://" + *value : *value;
  base::Result<Proxy> p = ParseProxyURL(url);
  if (!p.ok()) return base::Error::Wrap(std::string("invalid ") + from, p.error());
  choice.proxy = std::move(p).value();
  choice.source = from;
  return choice;
}

}  // namespace corvane::connection
