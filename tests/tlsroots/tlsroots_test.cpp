// The CA lookup against fake file-system roots: each row lays out some
// bundle files and environment variables and names what must be chosen.
#include "tlsroots/tlsroots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace corvane::tlsroots {
namespace {

namespace fs = std::filesystem;

// These paths keep their leading slash because they serve both as keys for laying files and as
// expected results. Code that places one under the fake root has to drop that slash first.
constexpr const char* kDebian = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kFedora = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr const char* kSuse = "/etc/ssl/ca-bundle.pem";
constexpr const char* kCaTrust = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr const char* kCertPem = "/etc/ssl/cert.pem";

// What Lay puts at a path. Only kFile gets any bytes, and the links are created whether or not
// their target exists.
enum class Kind { kFile, kEmptyFile, kDirectory, kLinkToCaTrust, kDanglingLink };

// One row of the table. A want of nullopt means the lookup must find nothing, and the second field
// of CASource is true where the value came from SSL_CERT_DIR.
struct Case {
  const char* name;
  std::map<std::string, Kind> files;  // paths under the fake root
  std::map<std::string, std::string> env;
  std::optional<CASource> want;
};

class TlsRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-tlsroots-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Wipes and rebuilds the whole tree, so files laid for one row can't satisfy the next.
  void Lay(const std::map<std::string, Kind>& files) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, kind] : files) {
      // Appending an absolute path with / would replace root_ altogether and write to the real
      // system. Without its first character, "/etc/ssl/cert.pem" lands at root_/etc/ssl/cert.pem.
      const fs::path p = root_ / path.substr(1);
      fs::create_directories(p.parent_path());
      switch (kind) {
        case Kind::kFile: std::ofstream(p) << "-----BEGIN CERTIFICATE-----\n"; break;
        // The braces make a temporary stream that creates the file. With parentheses the statement
        // would declare a new variable named p and create nothing.
        case Kind::kEmptyFile: std::ofstream{p}; break;
        case Kind::kDirectory: fs::create_directories(p); break;
        // Relative, as distributions lay them, so they resolve under the root.
        case Kind::kLinkToCaTrust: fs::create_symlink(fs::relative(root_ / (kCaTrust + 1), p.parent_path()), p); break;
        case Kind::kDanglingLink: fs::create_symlink("nowhere.pem", p); break;
      }
    }
  }

  fs::path root_;
};

TEST_F(TlsRootsTest, Lookup) {
  const Case cases[] = {
      {"nothing: OpenSSL's default", {}, {}, std::nullopt},
      {"Debian", {{kDebian, Kind::kFile}}, {}, CASource{kDebian, false}},
      {"Fedora", {{kFedora, Kind::kFile}, {kCaTrust, Kind::kFile}}, {}, CASource{kFedora, false}},
      {"openSUSE", {{kSuse, Kind::kFile}}, {}, CASource{kSuse, false}},
      {"ca-trust only", {{kCaTrust, Kind::kFile}}, {}, CASource{kCaTrust, false}},
      {"first in order wins", {{kCertPem, Kind::kFile}, {kSuse, Kind::kFile}, {kDebian, Kind::kFile}}, {},
       CASource{kDebian, false}},
      {"a link to a bundle counts", {{kCertPem, Kind::kLinkToCaTrust}, {kCaTrust, Kind::kFile}}, {},
       CASource{kCaTrust, false}},
      {"a link alone", {{kCertPem, Kind::kLinkToCaTrust}, {"/etc/pki/ca-trust/extracted/pem/x", Kind::kDirectory}},
       {}, std::nullopt},
      {"empty file, directory and dangling link are skipped",
       {{kDebian, Kind::kEmptyFile}, {kFedora, Kind::kDirectory}, {kSuse, Kind::kDanglingLink},
        {kCertPem, Kind::kFile}},
       {}, CASource{kCertPem, false}},
      {"SSL_CERT_FILE first", {{kDebian, Kind::kFile}},
       {{"SSL_CERT_FILE", "/opt/ca.pem"}, {"SSL_CERT_DIR", "/opt/certs"}}, CASource{"/opt/ca.pem", false}},
      {"SSL_CERT_FILE taken even when missing", {}, {{"SSL_CERT_FILE", "/no/such.pem"}},
       CASource{"/no/such.pem", false}},
      {"SSL_CERT_DIR, a list passed on whole", {{kDebian, Kind::kFile}}, {{"SSL_CERT_DIR", "/opt/a:/opt/b"}},
       CASource{"/opt/a:/opt/b", true}},
      {"empty variables count as unset", {{kFedora, Kind::kFile}}, {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       CASource{kFedora, false}},
  };
  for (const Case& c : cases) {
    Lay(c.files);
    // Stands in for the process environment. A missing name gives nullopt while a name set to ""
    // gives an empty string, which the row on empty variables depends on.
    const auto getenv = [&c](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // The expected paths carry no root: a file laid at root_/etc/ssl/ca-bundle.pem must be
    // reported as /etc/ssl/ca-bundle.pem.
    EXPECT_EQ(FindCASource(root_.string(), getenv), c.want) << c.name;
  }
}

// Here the calls without arguments read the real environment. SSL_CERT_FILE must be unset before
// the second half because it takes precedence over SSL_CERT_DIR, and both are cleared so that
// later tests in the process don't inherit them.
TEST_F(TlsRootsTest, ProcessEnvironment) {
  ::setenv("SSL_CERT_FILE", "/from/env.pem", 1);
  EXPECT_EQ(CABundlePath(), "/from/env.pem");
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", "/from/env.d", 1);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(FindCASource(), (CASource{"/from/env.d", true}));
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace corvane::tlsroots
