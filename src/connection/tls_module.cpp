// The TLS link of the dynamically linked build, from its module: OpenSSL's
// libraries are mapped only by a daemon that dials wss://, not by one on
// ws:// (about 1.7 MiB of resident memory each). The module,
// corvane-tls.so, lies in lib/corvane-agent beside the bin directory of the
// running executable (/usr/bin and /usr/lib/corvane-agent in the package);
// tests name the one in their build tree. It is loaded at the first wss://
// dial, which is the daemon's first dial (at start, before a package upgrade
// could replace the file), and never unloaded; a module of another build is
// refused.
//
// Threads: any; dlopen is thread-safe and the test override is guarded.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <string_view>

#include "connection/session_link.hpp"

namespace corvane::connection {

namespace {

std::mutex g_path_mu;
std::string g_path;  // the test override; guarded by g_path_mu

// lib/corvane-agent/corvane-tls.so beside the executable's bin directory.
std::string ModulePath() {
  {
    std::lock_guard lock(g_path_mu);
    if (!g_path.empty()) return g_path;
  }
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "corvane-tls.so";
  std::string exe(buf, static_cast<std::size_t>(n));
  // The executable replaced under a running daemon (an upgrade) still names
  // its old directory.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  const std::size_t slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/../lib/corvane-agent/corvane-tls.so";
}

}  // namespace

namespace testing {
void SetTlsModule(std::string path) {
  std::lock_guard lock(g_path_mu);
  g_path = std::move(path);
}
}  // namespace testing

namespace detail {

std::unique_ptr<Link> NewTlsLink(net::io_context& ioc, base::Error& setup) {
  const std::string path = ModulePath();
  // A second dlopen of a loaded module only counts a reference.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const auto fail = [&](const std::string& why) {
    setup = base::Error("tls: cannot load the TLS module " + path + ": " + why);
    return NewTcpLink(ioc);
  };
  if (module == nullptr) {
    const char* err = ::dlerror();
    return fail(err != nullptr ? err : "unknown error");
  }
  const auto* version = static_cast<const char*>(::dlsym(module, kTlsModuleVersion));
  if (version == nullptr || std::string_view(version) != CORVANE_TLS_MODULE) {
    return fail(std::string("it is of another build (") + (version != nullptr ? version : "no version") +
                ", this is " + CORVANE_TLS_MODULE + ")");
  }
  auto make = reinterpret_cast<NewTlsLinkFn>(::dlsym(module, kTlsModuleEntry));
  if (make == nullptr) return fail("no entry point");
  return std::unique_ptr<Link>(make(ioc, setup, &TakeFault));
}

}  // namespace detail

}  // namespace corvane::connection
