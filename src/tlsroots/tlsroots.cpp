// The CA lookup: environment first, then stat(2) on each known bundle under
// the given root. A bundle counts when it is a regular file, or a link to one
// (/etc/ssl/cert.pem is a link on several systems), and is not empty.
#include "tlsroots/tlsroots.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace corvane::tlsroots {

std::optional<CASource> FindCASource(std::string_view root, const Getenv& getenv) {
  if (std::optional<std::string> file = getenv("SSL_CERT_FILE"); file && !file->empty()) {
    return CASource{std::move(*file), false};
  }
  if (std::optional<std::string> dir = getenv("SSL_CERT_DIR"); dir && !dir->empty()) {
    // Passed on whole: OpenSSL's directory lookup takes a ':'-separated list.
    return CASource{std::move(*dir), true};
  }
  for (std::string_view known : kKnownBundles) {
    std::string path(root);
    path += known;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      return CASource{std::string(known), false};
    }
  }
  return std::nullopt;
}

std::optional<CASource> FindCASource() {
  return FindCASource("", [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::optional<std::string> CABundlePath() {
  std::optional<CASource> source = FindCASource();
  if (!source) return std::nullopt;
  return std::move(source->path);
}

}  // namespace corvane::tlsroots
