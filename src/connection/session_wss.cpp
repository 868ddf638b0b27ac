// Sessions over TLS (wss://): the stream templates built for one stream type
// (see session_impl.hpp), and the trust store of each attempt.
#include "connection/session_impl.hpp"

#include <optional>

#include "tlsroots/tlsroots.hpp"

namespace corvane::connection::detail {

std::shared_ptr<SessionBase> NewTlsSession(TransportImpl& transport, const SessionConfig& config,
                                           SendQueue& queue) {
  // A fresh context per attempt, peer verification on. The trust store:
  // SSL_CERT_FILE or SSL_CERT_DIR, else the first bundle found where the
  // major distributions keep theirs, else OpenSSL's compiled-in default.
  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  base::Error setup;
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
  auto s = std::make_shared<StreamSession<ssl::stream<tcp::socket>>>(transport, config, queue, transport.ioc(), ctx);
  // The dial then ends at once with this error.
  if (!setup.ok()) s->FailBeforeStart(std::move(setup));
  return s;
}

}  // namespace corvane::connection::detail
