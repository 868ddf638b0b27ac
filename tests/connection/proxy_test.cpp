// The proxy rules: the proxy URL's parse and redaction, the choice between
// proxy_url and the environment, and no_proxy matching.
#include "connection/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace corvane::connection {
namespace {

TEST(ProxyURLTest, Parses) {
  struct Case {
    const char* url;
    std::string host;
    bool host_is_name;
    std::string port;
    std::string authorization;
    std::string display;
  } cases[] = {
      {"http://proxy.corp:3128", "proxy.corp", true, "3128", "", "http://proxy.corp:3128"},
      {"http://proxy.corp", "proxy.corp", true, "80", "", "http://proxy.corp:80"},
      {"http://proxy.corp:", "proxy.corp", true, "80", "", "http://proxy.corp:80"},
      {"HTTP://10.0.0.1:8080/", "10.0.0.1", false, "8080", "", "http://10.0.0.1:8080"},
      {"http://[::1]:3128", "::1", false, "3128", "", "http://[::1]:3128"},
      {"http://alice:s3cret@proxy:3128", "proxy", true, "3128", "Basic YWxpY2U6czNjcmV0",
       "http://alice:[REDACTED]@proxy:3128"},
      {"http://alice@proxy:3128", "proxy", true, "3128", "Basic YWxpY2U6", "http://alice@proxy:3128"},
      {"http://alice:@proxy:3128", "proxy", true, "3128", "Basic YWxpY2U6", "http://alice:[REDACTED]@proxy:3128"},
      // Escapes are decoded for the header, the user shown as written.
      {"http://a%40b:p%3Ass@proxy:1", "proxy", true, "1", "Basic YUBiOnA6c3M=",
       "http://a%40b:[REDACTED]@proxy:1"},
      // An unescaped "@" in the password: the last "@" ends the user information.
      {"http://alice:p@ss@proxy:1", "proxy", true, "1", "Basic YWxpY2U6cEBzcw==",
       "http://alice:[REDACTED]@proxy:1"},
      {"http://Aladdin:open%20sesame@proxy:1", "proxy", true, "1", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
       "http://Aladdin:[REDACTED]@proxy:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const base::Result<Proxy> p = ParseProxyURL(c.url);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p.value().host, c.host);
    EXPECT_EQ(p.value().host_is_name, c.host_is_name);
    EXPECT_EQ(p.value().port, c.port);
    EXPECT_EQ(p.value().authorization, c.authorization);
    EXPECT_EQ(p.value().display, c.display);
  }
}

TEST(ProxyURLTest, RefusesWithoutNamingThePassword) {
  struct Case {
    const char* url;
    std::string error;
  } cases[] = {
      {"https://u:s3cr3t@proxy:443",
       "https:// proxies are not supported, only http:// (TLS to the API runs inside the tunnel)"},
      {"socks5://u:s3cr3t@proxy:1080", "unsupported proxy scheme \"socks5\" (only http:// is supported)"},
      {"proxy:3128", "proxy URL must be http://[user:password@]host[:port]"},
      {"http://u:s3cr3t@:3128", "proxy URL has no host"},
      {"http://u:s3cr3t@proxy:0", "proxy URL has an invalid port \"0\" (must be 1 to 65535)"},
      {"http://u:s3cr3t@proxy:65536", "proxy URL has an invalid port \"65536\" (must be 1 to 65535)"},
      {"http://u:s3cr3t@proxy:31a", "proxy URL has an invalid port \"31a\" (must be 1 to 65535)"},
      {"http://u:s3cr3t@proxy:3128/path", "proxy URL must not have a path, query or fragment"},
      {"http://u:s3cr3t@proxy:3128?x=1", "proxy URL must not have a path, query or fragment"},
      {"http://u:s3cr3t%zz@proxy:3128", "proxy URL has an invalid percent-escape in its user information"},
      {"http://u:s3cr3t%4@proxy:3128", "proxy URL has an invalid percent-escape in its user information"},
      {"http://u:s3cr3t@[::1:3128", "proxy URL has an unclosed IPv6 address"},
      {"http://u:s3cr3t@[zz::1]:3128", "proxy URL has an invalid IPv6 address"},
      {"http://u:s3cr3t@pro xy:3128", "proxy URL has an invalid host \"pro xy\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const base::Result<Proxy> p = ParseProxyURL(c.url);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.error);
    EXPECT_EQ(p.error().text().find("s3cr3t"), std::string::npos);
  }
}

TEST(NoProxyTest, Matching) {
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool match;
  } cases[] = {
      {"", "api.example.com", "443", false},
      {"*", "api.example.com", "443", true},
      {"*", "10.1.2.3", "443", true},
      {"other.com,*", "api.example.com", "443", true},
      // Names: the name itself and names below it, on label boundaries.
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"example.com", "example.com.evil.net", "443", false},
      {".example.com", "example.com", "443", true},
      {".example.com", "a.b.example.com", "443", true},
      {".example.com", "badexample.com", "443", false},
      {"*.example.com", "api.example.com", "443", true},
      {"api.example.com", "example.com", "443", false},
      {"EXAMPLE.com", "Api.Example.COM.", "443", true},
      {"example.com.", "api.example.com", "443", true},
      // Lists: commas, blanks, empty entries.
      {" , ,other.com , example.com", "api.example.com", "443", true},
      {"other.com example.com", "api.example.com", "443", true},
      {"other.com,another.com", "api.example.com", "443", false},
      // Ports.
      {"example.com:8443", "api.example.com", "8443", true},
      {"example.com:8443", "api.example.com", "443", false},
      {"10.0.0.5:80", "10.0.0.5", "80", true},
      {"10.0.0.5:80", "10.0.0.5", "443", false},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      // Address literals.
      {"10.0.0.5", "10.0.0.5", "443", true},
      {"10.0.0.5", "10.0.0.6", "443", false},
      {"2001:db8::1", "2001:db8::1", "443", true},
      {"[2001:db8::1]", "2001:db8::1", "443", true},
      {"2001:db8::1", "[2001:0db8:0::1]", "443", true},
      {"2001:db8::1", "2001:db8::2", "443", false},
      {"10.0.0.5", "::ffff:10.0.0.5", "443", true},
      // A name entry never matches an address, nor an address a name.
      {"10.0.0.1", "10.0.0.1.nip.io", "443", false},
      {"0.1", "10.0.0.1", "443", false},
      // CIDR ranges.
      {"10.0.0.0/8", "10.255.1.2", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.0/25", "192.168.1.127", "443", true},
      {"192.168.1.0/25", "192.168.1.128", "443", false},
      {"0.0.0.0/0", "203.0.113.9", "443", true},
      {"10.0.0.0/33", "10.0.0.1", "443", false},
      {"10.0.0.0/x", "10.0.0.1", "443", false},
      {"10.0.0.0/8", "ten.example", "443", false},
      {"fd00::/8", "fd12:3456::1", "443", true},
      {"fd00::/8", "fe80::1", "443", false},
      {"2001:db8::/32", "2001:db8:ffff::5", "443", true},
      {"2001:db8::/129", "2001:db8::5", "443", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", "443", true},
      {"10.0.0.0/8", "2001:db8::1", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.match)
        << "no_proxy=\"" << c.no_proxy << "\" host=" << c.host << " port=" << c.port;
  }
}

TEST(ChooseProxyTest, ConfigurationThenEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* why;
    const char* configured;
    const char* api;  // "ws" or "wss"
    const char* host;
    Env env;
    std::string want;    // the proxy's display, empty for none
    std::string source;  // where it came from
    std::string error;   // when the choice fails
  } cases[] = {
      {"nothing set", "", "wss", "api.example", {}, "", "", ""},
      {"wss takes https_proxy", "", "wss", "api.example", {{"https_proxy", "http://a:1"}}, "http://a:1",
       "https_proxy", ""},
      {"wss takes HTTPS_PROXY", "", "wss", "api.example", {{"HTTPS_PROXY", "http://b:1"}}, "http://b:1",
       "HTTPS_PROXY", ""},
      {"lower case first", "", "wss", "api.example",
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "http://a:1", "https_proxy", ""},
      {"an empty variable counts as unset", "", "wss", "api.example",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://b:1"}}, "http://b:1", "HTTPS_PROXY", ""},
      {"wss ignores http_proxy", "", "wss", "api.example",
       {{"http_proxy", "http://a:1"}, {"HTTP_PROXY", "http://b:1"}}, "", "", ""},
      {"ws takes http_proxy", "", "ws", "api.example", {{"http_proxy", "http://a:1"}, {"HTTP_PROXY", "http://b:1"}},
       "http://a:1", "http_proxy", ""},
      {"ws takes HTTP_PROXY", "", "ws", "api.example", {{"HTTP_PROXY", "http://b:1"}}, "http://b:1", "HTTP_PROXY",
       ""},
      {"ws ignores https_proxy", "", "ws", "api.example", {{"https_proxy", "http://a:1"}}, "", "", ""},
      {"all_proxy is the fallback", "", "wss", "api.example",
       {{"all_proxy", "http://c:1"}, {"ALL_PROXY", "http://d:1"}}, "http://c:1", "all_proxy", ""},
      {"ALL_PROXY last", "", "ws", "api.example", {{"ALL_PROXY", "http://d:1"}}, "http://d:1", "ALL_PROXY", ""},
      {"the scheme's variable beats all_proxy", "", "wss", "api.example",
       {{"HTTPS_PROXY", "http://b:1"}, {"all_proxy", "http://c:1"}}, "http://b:1", "HTTPS_PROXY", ""},
      {"a bare host:port is http", "", "wss", "api.example", {{"https_proxy", "squid.corp:3128"}},
       "http://squid.corp:3128", "https_proxy", ""},
      {"credentials redacted", "", "wss", "api.example", {{"https_proxy", "http://u:s3cr3t@squid:3128"}},
       "http://u:[REDACTED]@squid:3128", "https_proxy", ""},
      // Loopback is never proxied from the environment.
      {"127.0.0.1", "", "wss", "127.0.0.1", {{"https_proxy", "http://a:1"}}, "", "", ""},
      {"127.3.4.5", "", "wss", "127.3.4.5", {{"https_proxy", "http://a:1"}}, "", "", ""},
      {"::1", "", "wss", "::1", {{"https_proxy", "http://a:1"}}, "", "", ""},
      {"localhost", "", "ws", "LocalHost", {{"http_proxy", "http://a:1"}}, "", "", ""},
      {"below localhost", "", "ws", "api.localhost", {{"http_proxy", "http://a:1"}}, "", "", ""},
      {"not loopback by its name alone", "", "ws", "localhost.example", {{"http_proxy", "http://a:1"}},
       "http://a:1", "http_proxy", ""},
      // no_proxy, then NO_PROXY.
      {"no_proxy matches", "", "wss", "api.example",
       {{"https_proxy", "http://a:1"}, {"no_proxy", "other,.example"}}, "", "", ""},
      {"NO_PROXY matches", "", "wss", "api.example", {{"https_proxy", "http://a:1"}, {"NO_PROXY", "api.example"}},
       "", "", ""},
      {"no_proxy hides NO_PROXY", "", "wss", "api.example",
       {{"https_proxy", "http://a:1"}, {"no_proxy", "other"}, {"NO_PROXY", "*"}}, "http://a:1", "https_proxy", ""},
      {"no_proxy port is the API's", "", "wss", "api.example",
       {{"https_proxy", "http://a:1"}, {"no_proxy", "api.example:443"}}, "", "", ""},
      // The configured key.
      {"proxy_url beats the environment", "http://cfg:8080", "wss", "api.example",
       {{"https_proxy", "http://a:1"}}, "http://cfg:8080", "proxy_url", ""},
      {"proxy_url ignores no_proxy", "http://cfg:8080", "wss", "api.example", {{"no_proxy", "*"}},
       "http://cfg:8080", "proxy_url", ""},
      {"proxy_url also for loopback", "http://cfg:8080", "ws", "127.0.0.1", {}, "http://cfg:8080", "proxy_url", ""},
      {"direct ignores the environment", "direct", "wss", "api.example",
       {{"https_proxy", "http://a:1"}, {"ALL_PROXY", "http://d:1"}}, "", "", ""},
      // Faults name their source, never a password.
      {"bad proxy_url", "socks5://cfg:1", "wss", "api.example", {},
       "", "", "invalid proxy_url: unsupported proxy scheme \"socks5\" (only http:// is supported)"},
      {"bad https_proxy", "", "wss", "api.example", {{"https_proxy", "socks5h://u:s3cr3t@a:1"}}, "", "",
       "invalid https_proxy: unsupported proxy scheme \"socks5h\" (only http:// is supported)"},
      {"bad ALL_PROXY", "", "ws", "api.example", {{"ALL_PROXY", "http://u:s3cr3t@a:0"}}, "", "",
       "invalid ALL_PROXY: proxy URL has an invalid port \"0\" (must be 1 to 65535)"},
      {"a bad variable that no_proxy excludes does not matter", "", "wss", "api.example",
       {{"https_proxy", "socks5://a:1"}, {"no_proxy", "*"}}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Env env = c.env;
    const EnvLookup lookup = [&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    const bool tls = std::string_view(c.api) == "wss";
    const base::Result<ProxyChoice> r = ChooseProxy(c.configured, tls, c.host, tls ? "443" : "80", lookup);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (c.want.empty()) {
      EXPECT_FALSE(r.value().proxy) << r.value().proxy->display;
    } else {
      ASSERT_TRUE(r.value().proxy);
      EXPECT_EQ(r.value().proxy->display, c.want);
      EXPECT_EQ(r.value().source, c.source);
    }
  }
}

}  // namespace
}  // namespace corvane::connection
