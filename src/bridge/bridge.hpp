// Bridge joins the API connection client and the agent process and owns both.
//
// `Setup` builds them and wires their callbacks: every API message goes to
// `HandleWebSocketMessage`, every line the agent CLI prints goes to
// `HandleProcessOutput`. `Run` starts the agent CLI and keeps the API
// connection going until stopped or cancelled; `Stop` shuts both down in
// the order that loses nothing: no more dials and no more API messages
// handled, the agent CLI stopped (SIGTERM, its grace, its tree) while the
// lines it prints go out, then the connection closed with 1001 and the API's
// close awaited. The agent's starts and exits reach the API as the events
// "agent_started" and "agent_exited"; made while the API is away (and lines
// are not held), the latest of them waits and is sent when the next
// connection is up.
//
// Threads: one loop (loop.hpp) carries both directions: `Setup` makes it and
// hands it to the client and the process. `HandleWebSocketMessage` runs on
// the loop as each message is read, one at a time; `HandleProcessOutput`
// runs on the loop as the agent's lines are read, and so do the lifecycle
// events and `StopOnLoop`. A start the routing needs (the agent has ended)
// pauses on the loop without holding it: reading waits and the messages
// read meanwhile wait in `waiting_`, loop-only state like `restarting_`.
// The connection hook that sends a waiting event runs on the loop too, so
// the event kept while the API is away (`unsent_state_`) is the loop's.
// `Run` runs on another thread (the daemon's main thread): it dials and
// re-dials; `Stop`, `BeginStop` and `Reconfigure` may come from any thread.
// What is shared: `mu_` guards the run's context (taken for an instant,
// never across a wait).
//
// Ownership: the bridge owns the loop, the client and the process. The
// process's handlers call into the client, so the process goes first, then
// the loop (its last handlers may still touch the client), then the client.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/process.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "health/health.hpp"
#include "connection/client.hpp"
#include "loop/loop.hpp"
#include "sync/sync.hpp"

namespace corvane::bridge {

struct SetupConfig {
  std::string APIURL;
  std::string VMID;
  std::string AgentToken;
  std::string PiCLIPath;
  std::vector<std::string> PiCLIArgs;  // after "--mode" "rpc"
  bool ResumeSession = false;          // "--continue" after an exit the daemon did not cause
  std::size_t MaxLineBytes = 0;  // the longest agent line delivered; 0: the process's default
  connection::Config Connection;
};

class Bridge {
 public:
  static std::unique_ptr<Bridge> Setup(const SetupConfig& cfg);
  ~Bridge();

  base::Error Run(const sync::ContextPtr& ctx);
  // The first steps of Stop, none of which waits: no more dials, no more API
  // messages handled, no more restarts, SIGTERM on its way to the agent.
  void BeginStop();
  // BeginStop, then waits for the agent's end (Process::Stop) and for the
  // connection's close (at most kCloseWait, and the client's grace should
  // its io thread not answer).
  void Stop();
  // Stop for the loop thread, which must not wait: the same order, each step
  // begun when the one before has ended; Run returns once the connection
  // has closed (or at once when there is none), and stops the agent should
  // it still run.
  void StopOnLoop();
  // The loop of the connection and the agent, for the daemon's own timers
  // and signals.
  loop::Loop& loop() { return *loop_; }
  // How long Stop waits for the API to answer its close.
  static constexpr base::Duration kCloseWait = std::chrono::seconds(2);
  // New settings from a reload, from any thread. `connection`: the client
  // closes its connection with 1001 and dials again at once with them;
  // `agent`: the agent CLI's path, arguments and resume_session apply at its
  // next start, and the running agent stays. MaxLineBytes and the
  // connection's SendBufferBytes and MaxMessageBytes are not looked at: the
  // buffers are sized once, at Setup.
  void Reconfigure(const SetupConfig& cfg, bool connection, bool agent);
  // On the loop, as the message is read; takes the message over.
  base::Error HandleWebSocketMessage(std::string payload);
  // On the loop, as the agent's line is read; takes the line over. Lines
  // that cannot be queued are counted (see Client::NoteDropped).
  base::Error HandleProcessOutput(std::string line);

  // For tests: the settings the client was built with (or last given).
  const connection::Config& client_config() const { return client_config_; }

 private:
  Bridge() = default;
  base::Error sendPromptToPi(std::string text, std::string_view streaming_behavior);
  base::Error sendPrompt(std::string text, std::string_view streaming_behavior);
  // On the loop: starts the agent (after the pause of a restart), then runs
  // `then`; reading waits meanwhile. A failure is told as a handler's
  // error, wrapped in `failure` when not empty.
  void restartThen(agent::Resume resume, agent::StartCause cause, std::string_view failure,
                   std::function<base::Error()> then);
  // Queues one line as the routing rules say.
  base::Error forward(std::string line);
  base::Error counted(base::Error err);
  // Runs `send` when the client is connected; otherwise the message is
  // dropped and counted as an agent line would be.
  void sendAgentEvent(std::string_view event, std::string data);
  // A new connection is up: the agent event that could not be sent, if any.
  void sendUnsentState();
  // The context of the latest Run, read under mu_ (a fresh root before any).
  sync::ContextPtr savedContext();

  // The one loop of the connection and the agent: it outlives both.
  std::unique_ptr<loop::Loop> loop_;
  // Order matters: ~Bridge lets process_ go first, then stops loop_.
  std::unique_ptr<connection::Client> client_;
  std::unique_ptr<agent::Process> process_;
  connection::Config client_config_;
  sync::DoneSignal done_;
  base::Mutex mu_;
  health::LockWatch mu_watch_{"bridge"};  // how long mu_ has been held, for the watchdog
  bool running_ GUARDED_BY(mu_) = false;
  // The agent's context: derived from the latest Run's, cancelled by Stop
  // so that no restart follows it.
  sync::ContextPtr ctx_ GUARDED_BY(mu_);
  // The latest lifecycle event (name, data) made while the API was not
  // connected and lines were not held: the agent's state as the API has not
  // heard it, sent on the next connection. The loop's.
  std::optional<std::pair<std::string, std::string>> unsent_state_;
  // The loop's: an agent start for a message is under way, and the
  // messages read meanwhile.
  bool restarting_ = false;
  std::deque<std::string> waiting_;
};

}  // namespace corvane::bridge
