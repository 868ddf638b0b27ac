// The Corvane Agent Wrapper: keeps the agent CLI running as its child and
// bridges it to the API over one WebSocket connection.
//
// Start-up, in order: take the service manager's variables out of the
// environment, parse the options (-version prints the version and ends
// here), set the logger's level, announce the start (with the version), load
// the configuration, warn about each key it does not know and about a token
// that group or others may read, and report what was loaded; -check-config
// ends here with "configuration OK" on stdout.
// Then build the bridge and start its loop (the one io thread: the API
// connection, the agent's pipes and exit, the signals and the timers), start
// the watchdog when the service manager asks for one, and run the bridge on
// this thread, which dials and re-dials the API (it tells the service
// manager READY=1 once the agent CLI runs). SIGINT, SIGTERM and SIGQUIT are
// taken as data on the loop, never as their default action: the first
// shuts down in the order that loses nothing (the agent first, its last
// lines sent, then the connection closed with 1001; STOPPING=1 on the way)
// and the daemon exits 0 once the run has returned, or 1 when the run failed
// (75 when a thread it needs cannot be created). Meanwhile SIGHUP reloads
// the configuration file (see Reload), SIGCHLD reaps the orphans of the
// agent's tools, and SIGUSR1 and SIGUSR2 are logged and otherwise ignored.
// With metrics_file set, a timer on the loop writes the counters when they
// are due, and they are written a last time once the bridge has stopped.
#include <malloc.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tree.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "bridge/bridge.hpp"
#include "config/config.hpp"
#include "config/diff.hpp"
#include "flags/flags.hpp"
#include "health/watchdog.hpp"
#include "log/log.hpp"
#include "loop/loop.hpp"
#include "metrics/publisher.hpp"
#include "notify/notify.hpp"
#include "sync/sync.hpp"

namespace corvane {
namespace {

constexpr const char* kDefaultConfigPath = "/etc/corvane/config.json";
// sysexits.h's EX_TEMPFAIL: a resource was short at start-up; try again.
constexpr int kExitTempFail = 75;

// Writes `text` on standard output; nothing to do when that fails.
void PrintOut(std::string_view text) { (void)base::WriteAll(STDOUT_FILENO, text); }

// One warning per key of the file that the daemon does not know, with the
// known key it is one edit away from, if any.
void WarnUnknownKeys(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const std::string_view near = config::SuggestKey(key);
    if (near.empty()) {
      log::Warn("Unknown configuration key ignored", {{"key", key}});
    } else {
      log::Warn("Unknown configuration key ignored",
                {{"key", key}, {"hint", "did you mean \"" + std::string(near) + "\"?"}});
    }
  }
}

// A warning, as ssh gives for a key file, when the file that holds the token
// may be read by group or others.
void WarnReadableToken(const config::Config& cfg) {
  if (!cfg.ReadableToken) return;
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", cfg.ReadableToken->mode);
  log::Warn(cfg.ReadableToken->is_token_file
                ? "Token file is readable by others"
                : "Configuration file holding the token is readable by others",
            {{"mode", mode}, {"path", cfg.ReadableToken->path}});
}

// Reads the command line, sets up the logger and loads the configuration.
// Ends the program on a help request (status 0), -version (status 0), an
// option fault (status 2), a configuration fault (status 1) and after
// -check-config (status 0, or 1 for a fault); otherwise returns the
// configuration.
config::Config StartUp(int argc, char** argv, std::string* path) {
  // Before any thread starts, and so that the agent CLI does not inherit them.
  notify::TakeEnvironment();

  flags::FlagSet options(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  std::string config_path;
  bool debug = false;
  bool check_config = false;
  bool version = false;
  options.StringVar(&config_path, "config", kDefaultConfigPath, "Path to configuration file");
  options.BoolVar(&debug, "debug", false, "Enable debug logging");
  options.BoolVar(&check_config, "check-config", false,
                  "Load and check the configuration file, print \"configuration OK\" and exit");
  options.BoolVar(&version, "version", false, "Print the version and exit");

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const flags::ParseResult parsed = options.Parse(args);
  if (parsed.kind != flags::ParseResult::Kind::kParsed) {
    (void)base::WriteAll(STDERR_FILENO, parsed.output);  // nothing to do when that fails
    std::exit(parsed.exit_status);
  }
  if (version) {
    PrintOut("corvane-agent " CORVANE_VERSION "\n");
    std::exit(0);
  }

  // The logger writes on standard error with full timestamps; its layout is
  // chosen at the first line.
  log::SetLevel(debug ? log::Level::kDebug : log::Level::kInfo);
  // A check starts nothing, so it does not say it does.
  if (!check_config) log::Info("Starting Corvane Agent Wrapper", {{"version", CORVANE_VERSION}});

  std::vector<std::string> unknown;
  base::Result<config::Config> loaded = config::Load(config_path, &unknown);
  WarnUnknownKeys(unknown);
  if (!loaded.ok()) {
    log::Fatal("Failed to load configuration", {{"error", loaded.error()}});
  }
  WarnReadableToken(loaded.value());
  if (check_config) {
    PrintOut("configuration OK\n");
    std::exit(0);
  }
  const config::Config& cfg = loaded.value();
  // The agent token is never logged.
  log::Info("Configuration loaded", {{"vm_id", cfg.VMID}, {"api_url", cfg.APIURL}});
  *path = config_path;
  return std::move(loaded).value();
}

// ---- Run and shutdown ----

// Blocks the signals whose default action would end the daemon (SIGINT,
// SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2), and SIGCHLD, in the calling
// thread and so in every thread started after it (threads inherit the mask);
// from then on they arrive only as data, read from the returned descriptor
// on the loop. A write to a
// pipe whose reader is gone must fail, never end the daemon: SIGPIPE is
// ignored. The agent CLI starts with all of them unblocked and at their
// defaults (agent/spawn.cpp).
int TakeSignalsAsData() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&set, sig);
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    log::Fatal("Failed to block signals", {{"error", base::Error::FromErrno("pthread_sigmask", err)}});
  }
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) log::Fatal("Failed to receive signals", {{"error", base::Error::FromErrno("signalfd", errno)}});
  return fd;
}

// Ends the program at once: no destructors, no waiting for the threads still
// at work (the bridge's run thread among them). Log lines are written with
// one write(2) each, so nothing waits in a buffer.
[[noreturn]] void Exit(const sync::ContextPtr& root, int status) {
  if (root) root->Cancel();
  std::_Exit(status);
}

// The bridge's settings from the configuration.
bridge::SetupConfig SetupFrom(const config::Config& cfg) {
  bridge::SetupConfig setup;
  setup.APIURL = cfg.APIURL;
  setup.VMID = cfg.VMID;
  setup.AgentToken = cfg.AgentToken;
  setup.PiCLIPath = cfg.PiCLIPath;
  setup.PiCLIArgs = cfg.PiCLIArgs;
  setup.ResumeSession = cfg.ResumeSession;
  setup.Connection.ReconnectInterval = cfg.GetReconnectInterval();
  setup.Connection.MaxReconnectInterval = cfg.GetMaxReconnectInterval();
  setup.Connection.ReconnectJitter = cfg.ReconnectJitter;
  setup.Connection.ProxyURL = cfg.ProxyURL;
  setup.Connection.PingInterval = cfg.GetPingInterval();  // the read deadline follows it
  setup.Connection.HoldWhileDisconnected = cfg.GetHoldWhileDisconnected();
  setup.Connection.SendBufferBytes = static_cast<std::size_t>(cfg.SendBufferBytes);
  setup.Connection.MaxMessageBytes = static_cast<std::size_t>(cfg.MaxMessageBytes);
  setup.Connection.Compression = cfg.Compression;
  setup.MaxLineBytes = static_cast<std::size_t>(cfg.MaxLineBytes);
  return setup;
}

// SIGHUP: the file is loaded and checked again as at start. A fault keeps
// the running configuration. Otherwise connection settings apply at once
// (a clean re-dial), agent settings at the agent CLI's next start, and
// changed buffer bounds are named as needing a restart; `running` keeps
// the values in force, so a bound changed but not applied is named again
// at every reload until the restart. The service manager hears RELOADING=1
// first and READY=1 at the end, whatever the outcome (neither before the
// start-up's READY=1). The token's value is never logged.
void Reload(const std::string& path, config::Config& running, bridge::Bridge& b) {
  notify::Reloading().IgnoreError();  // the service manager may be gone already
  std::vector<std::string> unknown;
  base::Result<config::Config> loaded = config::Load(path, &unknown);
  WarnUnknownKeys(unknown);
  if (!loaded.ok()) {
    log::Err("Configuration reload failed", {{"error", loaded.error()}});
    notify::Reloaded().IgnoreError();
    return;
  }
  config::Config next = std::move(loaded).value();
  const std::vector<config::Change> changes = config::Diff(running, next);
  if (changes.empty()) {
    log::Info("Configuration reloaded, nothing changed");
    notify::Reloaded().IgnoreError();
    return;
  }
  bool connection = false;
  bool agent = false;
  for (const config::Change& c : changes) {
    connection |= c.effect == config::Effect::kConnection;
    agent |= c.effect == config::Effect::kAgent;
    if (c.effect == config::Effect::kRestart) {
      log::Warn("Configuration change needs a restart", {{"key", c.key}});
    }
  }
  // What stays until a restart.
  next.SendBufferBytes = running.SendBufferBytes;
  next.MaxLineBytes = running.MaxLineBytes;
  next.MaxMessageBytes = running.MaxMessageBytes;
  log::Info("Configuration reloaded", {{"changed", config::JoinKeys(changes)}});
  if (agent) {
    log::Info("Agent settings apply at the agent's next start",
              {{"keys", config::JoinKeys(changes, config::Effect::kAgent)}});
  }
  b.Reconfigure(SetupFrom(next), connection, agent);
  running = std::move(next);
  notify::Reloaded().IgnoreError();
}

// Reaps the orphans the agent's tools leave, on the loop at each SIGCHLD; an
// agent's own exit, not yet taken by its watch, holds the pass up briefly.
void ReapOrphans(loop::Loop& loop) {
  using namespace std::chrono_literals;
  if (!agent::ReapOrphansNow()) loop.After(10ms, [&loop] { ReapOrphans(loop); });
}

// Builds the bridge, runs it on this thread and, on the loop, takes the
// signals and writes the metrics file: a termination signal stops the
// bridge in the order that loses nothing, SIGHUP reloads the file at
// `config_path`. Never returns.
[[noreturn]] void RunAndShutDown(config::Config cfg, const std::string& config_path) {
  const int signals = TakeSignalsAsData();
  const sync::ContextPtr root = sync::Context::Background();
  // Processes that the agent's tools leave behind come to the daemon, not to
  // init: the daemon can end them with the agent and reaps them (SIGCHLD,
  // on the loop).
  if (base::Error err = agent::BecomeSubreaper(agent::Reaper::kCaller); !err.ok()) {
    log::Warn("Cannot keep the agent's orphaned processes", {{"error", err}});
  }

  // The bridge lives until the program ends; it is never destroyed.
  bridge::Bridge* const b = bridge::Bridge::Setup(SetupFrom(cfg)).release();
  loop::Loop& loop = b->loop();
  // A thread that cannot be created (the agent's process tree shares the
  // pids limit) ends the start-up with EX_TEMPFAIL, a status the service
  // manager restarts (unlike 1, a configuration fault): the daemon cannot
  // run without its loop.
  if (base::Error err = loop.Start(); !err.ok()) {
    log::FatalExit(kExitTempFail, "Failed to start thread", {{"error", err}});
  }

  // Pings only while the health checks pass; never destroyed (the program
  // ends with _Exit).
  health::Watchdog* watchdog = nullptr;
  if (const std::optional<base::Duration> period = notify::WatchdogPeriod()) {
    base::Result<std::unique_ptr<health::Watchdog>> started =
        health::Watchdog::Start(*period, [] { return notify::Watchdog(); });
    if (!started.ok()) log::FatalExit(kExitTempFail, "Failed to start thread", {{"error", started.error()}});
    watchdog = std::move(started).value().release();
  }

  // The metrics file is written on the loop when it is due. Never
  // destroyed, as the watchdog.
  metrics::Publisher* const published =
      cfg.MetricsFile.empty() ? nullptr
                              : new metrics::Publisher(cfg.MetricsFile, cfg.GetMetricsInterval(), CORVANE_VERSION);
  if (published) {
    struct Publishing {
      static void Next(loop::Loop& loop, metrics::Publisher& p) {
        p.PublishIfDue(metrics::Publisher::Clock::now());
        loop.After(std::chrono::milliseconds(p.PollTimeout(metrics::Publisher::Clock::now())),
                   [&loop, &p] { Next(loop, p); });
      }
    };
    loop.Post([&loop, published] { Publishing::Next(loop, *published); });
  }

  // Set on the loop at the first termination signal; read here once Run
  // has returned.
  static std::atomic<bool> stopping{false};
  loop.OnReadable(signals, [&, b, watchdog] {
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD) return ReapOrphans(loop);
    if (sig == SIGHUP) {
      log::Info("Received signal, reloading configuration", {{"signal", log::Signal{sig}}});
      return Reload(config_path, cfg, *b);
    }
    if (sig == SIGUSR1 || sig == SIGUSR2) {
      log::Info("Received signal, ignored", {{"signal", log::Signal{sig}}});
      return;
    }
    // A second termination signal changes nothing.
    if (stopping.exchange(true)) return;
    // The stop begins before anything that could block (a log write, the
    // service manager's socket): a dial in progress is abandoned and the
    // agent gets SIGTERM now.
    b->BeginStop();
    log::Info("Received signal, shutting down", {{"signal", log::Signal{sig}}});
    notify::Stopping().IgnoreError();  // the service manager may be gone already
    if (watchdog) watchdog->Cancel();
    // The agent ends (its grace, then SIGKILL to its tree) and its last
    // lines go out; then the connection is closed with 1001 and the API's
    // close awaited (Bridge::kCloseWait), and Run returns. The root context
    // is cancelled only at the exit, so that nothing cuts that order short.
    b->StopOnLoop();
  });

  const base::Error result = b->Run(root);
  if (!stopping.load()) {
    const bool failed = !result.ok() && !result.Is(sync::Canceled());
    // The status goes first: nothing but STOPPING=1 follows that.
    if (failed) notify::Status("bridge error: " + result.text()).IgnoreError();
    notify::Stopping().IgnoreError();
    if (watchdog) watchdog->Cancel();
    if (failed) {
      log::Err("Bridge error", {{"error", result}});
      std::_Exit(1);
    }
  }
  if (published) loop.Call([published] { (void)published->Publish(metrics::Publisher::Clock::now()); });
  log::Info("Agent wrapper stopped");
  Exit(root, 0);
}

}  // namespace
}  // namespace corvane

// An exception that reaches here (out of memory at start-up) ends the program
// through std::terminate, which is the intended outcome.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  // Agent lines are allocated by the output readers and freed by the io
  // thread once written. With the allocator's default, the free end of the
  // readers' heap goes back to the system as soon as 128 KiB of it is free,
  // and the next burst faults it in again page by page, which costs more
  // than the lines' own copies (measured: 16 KiB lines at a third of the
  // rate). Up to 4 MiB of free heap stays.
  (void)mallopt(M_TRIM_THRESHOLD, 4 << 20);
  std::string config_path;
  corvane::config::Config cfg = corvane::StartUp(argc, argv, &config_path);
  corvane::RunAndShutDown(std::move(cfg), config_path);
}
