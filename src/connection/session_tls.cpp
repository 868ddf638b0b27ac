// The TLS link (wss://): OpenSSL over the connection's TCP socket, with its
// trust store loaded per attempt, the peer's name or address checked, and
// the wording of TLS failures. The only file that sees OpenSSL; the
// WebSocket session above it is built once for both links
// (session_stream.cpp).
//
// Threads: the io thread only. Ownership: the session owns its link.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>

#include <boost/asio/ssl.hpp>

#include "connection/session_link.hpp"
#include "tlsroots/tlsroots.hpp"

namespace corvane::connection::detail {

namespace {

namespace ssl = boost::asio::ssl;

class TlsLink final : public Link {
 public:
  TlsLink(net::io_context& ioc, ssl::context& ctx) : stream_(ioc, ctx) {}

  tcp::socket& Socket() override { return stream_.next_layer(); }
  bool Secure() const override { return true; }

  // SNI and the name or address check, before anything goes out.
  base::Error Prepare(const Target& target) override {
    SSL* ssl = stream_.native_handle();
    if (target.host_is_name) {
      if (TakeFault(Step::kSNI) != Fault::kNone || SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) {
        return base::Error("tls: failed to set the server name (SNI) to " + target.host);
      }
      if (TakeFault(Step::kHostCheck) != Fault::kNone || SSL_set1_host(ssl, target.host.c_str()) != 1) {
        return base::Error("tls: failed to set the host name to verify to " + target.host);
      }
    } else if (TakeFault(Step::kIPCheck) != Fault::kNone ||
               X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
      return base::Error("tls: failed to set the IP address to verify to " + target.host);
    }
    stream_.set_verify_mode(ssl::verify_peer);
    return {};
  }

  void Handshake(std::function<void(base::Error)> done) override {
    stream_.async_handshake(ssl::stream_base::client, [this, done = std::move(done)](error_code ec) {
      if (!ec) return done({});
      const long verify = SSL_get_verify_result(stream_.native_handle());
      if (verify != X509_V_OK) {
        return done(base::Error(std::string("tls: failed to verify certificate: ") +
                                X509_verify_cert_error_string(verify)));
      }
      done(base::Error("tls: " + ErrorText(ec)));
    });
  }

  bool Truncated(const error_code& ec) const override { return ec == ssl::error::stream_truncated; }

  void ReadSome(net::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, OnLinkExecutor(stream_.get_executor(), std::move(handler)));
  }
  void WriteSome(std::span<const net::const_buffer> buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, OnLinkExecutor(stream_.get_executor(), std::move(handler)));
  }

 private:
  ssl::stream<tcp::socket> stream_;
};

}  // namespace

std::unique_ptr<Link> NewTlsLink(net::io_context& ioc, base::Error& setup) {
  // A fresh context per attempt, peer verification on. The trust store:
  // SSL_CERT_FILE or SSL_CERT_DIR, else the first bundle found where the
  // major distributions keep theirs, else OpenSSL's compiled-in default.
  // The stream keeps what it needs of the context.
  ssl::context ctx(ssl::context::tls_client);
  error_code ec;
  if (std::optional<tlsroots::CASource> ca = tlsroots::FindCASource()) {
    if (ca->directory) {
      ctx.add_verify_path(ca->path, ec);
    } else {
      ctx.load_verify_file(ca->path, ec);
    }
    if (ec) setup = base::Error("tls: failed to load CA certificates from " + ca->path + ": " + ErrorText(ec));
  } else {
    ctx.set_default_verify_paths(ec);
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return std::make_unique<TlsLink>(ioc, ctx);
}

}  // namespace corvane::connection::detail
