// The CONNECT exchange (see session_proxy.hpp): one request, then the
// proxy's answer head read up to its blank line. The answer to a CONNECT has
// no body; the first bytes after a 2xx head are the API's, and the API
// speaks only after the daemon (TLS client hello, or the upgrade request),
// so a head followed by more bytes is a fault of the proxy.
#include "connection/session_proxy.hpp"

#include <array>
#include <memory>
#include <string>

#include <boost/asio/write.hpp>

namespace corvane::connection::detail {

namespace {

// Far more than any proxy's answer head; a longer one is refused.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024;
// The reason phrase as logged: printable ASCII, at most this long.
constexpr std::size_t kMaxReasonBytes = 64;

std::string Authority(const Target& target) {
  const bool v6 = !target.host_is_name && target.host.find(':') != std::string::npos;
  return (v6 ? "[" + target.host + "]" : target.host) + ":" + target.port;
}

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(tcp::socket& socket, const Proxy& proxy, const Target& target, std::function<void(base::Error)> done)
      : socket_(socket), display_(proxy.display), done_(std::move(done)) {
    const std::string authority = Authority(target);
    request_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.authorization.empty()) request_ += "Proxy-Authorization: " + proxy.authorization + "\r\n";
    request_ += "\r\n";
  }

  void Start() {
    net::async_write(socket_, net::buffer(request_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->finish(self->fault("proxy CONNECT: write: " + ErrorText(ec)));
      self->read();
    });
  }

 private:
  void read() {
    socket_.async_read_some(net::buffer(buf_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec == net::error::eof) return self->finish(self->fault("proxy closed the connection during CONNECT"));
      if (ec) return self->finish(self->fault("proxy CONNECT: read: " + ErrorText(ec)));
      self->answer_.append(self->buf_.data(), n);
      const std::size_t end = self->answer_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (self->answer_.size() > kMaxAnswerBytes) {
          return self->finish(self->fault("proxy answered CONNECT with an overlong head"));
        }
        return self->read();
      }
      self->finish(self->judge(end + 4));
    });
  }

  // The answer head, complete in answer_[0, head_end).
  base::Error judge(std::size_t head_end) {
    // "HTTP/1.1 200 Connection established"
    const std::string_view head(answer_.data(), head_end);
    const std::string_view line = head.substr(0, head.find("\r\n"));
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
      return fault("proxy answered CONNECT with something other than HTTP");
    }
    const std::string_view code = line.substr(9, 3);
    for (const char c : code) {
      if (c < '0' || c > '9') return fault("proxy answered CONNECT with something other than HTTP");
    }
    std::string reason;
    for (const char c : line.substr(12)) {
      if (reason.size() >= kMaxReasonBytes) break;
      if (c >= 0x20 && c < 0x7f) reason.push_back(c);
    }
    while (!reason.empty() && reason.front() == ' ') reason.erase(0, 1);
    if (code[0] != '2') {
      return fault("proxy refused CONNECT: " + std::string(code) + (reason.empty() ? "" : " " + reason));
    }
    if (answer_.size() > head_end) return fault("proxy sent data before the tunnel was open");
    return {};
  }

  base::Error fault(const std::string& what) const { return base::Error(what + " (proxy " + display_ + ")"); }

  void finish(base::Error err) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(err));
  }

  tcp::socket& socket_;
  const std::string display_;
  std::function<void(base::Error)> done_;
  std::string request_;
  std::string answer_;
  std::array<char, 4096> buf_{};
};

}  // namespace

void OpenTunnel(tcp::socket& socket, const Proxy& proxy, const Target& target,
                std::function<void(base::Error)> done) {
  std::make_shared<Exchange>(socket, proxy, target, std::move(done))->Start();
}

}  // namespace corvane::connection::detail
