// The Corvane Agent Wrapper: keeps the agent CLI running as its child and
// bridges it to the API over one WebSocket connection.
//
// Start-up, in order: parse the options, set the logger's level, announce the
// start, load the configuration and report what was loaded.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "flags/flags.hpp"
#include "log/log.hpp"

namespace corvane {
namespace {

constexpr const char* kDefaultConfigPath = "/etc/corvane/config.json";

// Writes all of `text` on standard error; nothing to do when that fails.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads the command line, sets up the logger and loads the configuration.
// Ends the program on a help request (status 0), an option fault (status 2)
// or a configuration fault (status 1); otherwise returns the configuration.
config::Config StartUp(int argc, char** argv) {
  flags::FlagSet options(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  std::string config_path;
  bool debug = false;
  options.StringVar(&config_path, "config", kDefaultConfigPath, "Path to configuration file");
  options.BoolVar(&debug, "debug", false, "Enable debug logging");

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const flags::ParseResult parsed = options.Parse(args);
  if (parsed.kind != flags::ParseResult::Kind::kParsed) {
    WriteStderr(parsed.output);
    std::exit(parsed.exit_status);
  }

  // The logger writes on standard error with full timestamps; its layout is
  // chosen at the first line.
  log::SetLevel(debug ? log::Level::kDebug : log::Level::kInfo);
  log::Info("Starting Corvane Agent Wrapper");

  base::Result<config::Config> loaded = config::Load(config_path);
  if (!loaded.ok()) {
    log::Fatal("Failed to load configuration", {{"error", loaded.error()}});
  }
  const config::Config& cfg = loaded.value();
  // The agent token is never logged.
  log::Info("Configuration loaded", {{"vm_id", cfg.VMID}, {"api_url", cfg.APIURL}});
  return std::move(loaded).value();
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  const corvane::config::Config cfg = corvane::StartUp(argc, argv);
  (void)cfg;  // the run of the bridge is added here
  return 0;
}
