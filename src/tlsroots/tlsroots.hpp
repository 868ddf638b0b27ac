// Tlsroots finds the CA certificates TLS verifies the API's certificate
// against, on whatever distribution the daemon runs.
//
// A build that links OpenSSL statically carries the certificate paths of the
// machine it was built on (Debian's /usr/lib/ssl), which other distributions
// do not have. The lookup, in order: $SSL_CERT_FILE, then $SSL_CERT_DIR (the
// operator's explicit choice, taken even when missing, so that a typo fails
// loudly at the first dial), then the first existing well-known bundle file.
// None means: use OpenSSL's compiled-in default paths.
//
// The caller loads a file with SSL_CTX_load_verify_locations(ctx, path, NULL)
// (Asio: load_verify_file) and a directory with (ctx, NULL, path)
// (add_verify_path); `directory` says which.
//
// Thread safety: pure functions of the environment and the file system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tlsroots {

struct CASource {
  std::string path;
  bool directory = false;
  bool operator==(const CASource&) const = default;
};

// The well-known bundle files, most common first: Debian/Ubuntu/Alpine,
// Fedora/RHEL, openSUSE, the extracted PEM of ca-trust, BSD-style and macOS.
inline constexpr std::string_view kKnownBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// Reads one environment variable; none when unset.
using Getenv = std::function<std::optional<std::string>(const char* name)>;

// The lookup against a file system rooted at `root` ("" is the real root;
// a test passes a directory holding a fake /etc) and the given environment.
// Paths from the environment are taken as given, without `root`; the path
// returned for a known bundle is the real one (without `root`).
std::optional<CASource> FindCASource(std::string_view root, const Getenv& getenv);

// FindCASource("", the process's environment).
std::optional<CASource> FindCASource();

// The path alone: the file (or, from $SSL_CERT_DIR, the directory) to load.
std::optional<std::string> CABundlePath();

}  // namespace corvane::tlsroots
