// The bridge's routing. A message's whole road, each direction on the one
// loop thread:
//
//   API -> agent: the socket is readable; the session reads one message
//   (session_stream.cpp, onRead) and hands it to the client's message
//   function (client.cpp, runReader), which calls HandleWebSocketMessage
//   here: decoded, routed by its type, and written by Process::SendPrompt
//   or Process::Send straight into the agent's stdin pipe (input.cpp,
//   InputWriter::Write). Only what the pipe does not take waits, for the
//   pipe to be writable.
//
//   agent -> API: the agent's stdout is readable; the line reader
//   (reader.cpp) reads and splits it and hands each line to
//   HandleProcessOutput here, which queues it on the client (Client::Send,
//   send_queue.cpp); the first line queued wakes the session's writer,
//   which runs next on the loop and frames and writes the batch
//   (session_write.hpp) as the socket takes it.
#include "bridge/bridge.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "connection/send_queue.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "health/health.hpp"
#include "notify/notify.hpp"

namespace corvane::bridge {

namespace {

// What the API sends: only the members the routing looks at.
struct IncomingMessage {
  std::string Type;
  std::string Content;
  std::string Message;
  std::string Text;
  std::string StreamingBehavior;
};

base::Error DecodeIncomingMessage(std::string_view payload, IncomingMessage& m) {
  const std::array<json::FieldSpec, 5> fields{{
      {"type", &m.Type},
      {"content", &m.Content},
      {"message", &m.Message},
      {"text", &m.Text},
      {"streamingBehavior", &m.StreamingBehavior},
  }};
  return json::ReadObject(payload, fields);
}

// The first of content, message and text that is not empty.
std::string& ContentOf(IncomingMessage& m) {
  if (!m.Content.empty()) return m.Content;
  if (!m.Message.empty()) return m.Message;
  return m.Text;
}

bool IsUserMessageType(std::string_view type) {
  return type == "chat" || type == "prompt" || type == "message" || type == "user_message";
}

// One API message, one command line: a JSON text that was read whole can
// hold CR and LF only as whitespace between tokens (inside strings they are
// escaped), so each becomes a space; the value and every other byte stay.
void JoinLines(std::string& json) {
  for (char& c : json) {
    if (c == '\n' || c == '\r') c = ' ';
  }
}

std::string_view JSONBool(bool b) { return b ? "true" : "false"; }

std::string StartedData(const agent::StartInfo& s) {
  std::string out;
  json::ObjectWriter w(out);
  w.Int("pid", s.pid);
  (void)w.Raw("resumed", JSONBool(s.resumed));  // valid JSON: cannot fail
  w.String("cause", agent::StartCauseName(s.cause));
  w.Close();
  return out;
}

std::string ExitedData(const agent::ExitInfo& e) {
  std::string out;
  json::ObjectWriter w(out);
  w.Int("pid", e.pid);
  w.String("status", e.status);
  (void)w.Raw("stopped", JSONBool(e.stopped));  // valid JSON: cannot fail
  (void)w.Raw("command_lost", JSONBool(e.command_lost));
  w.Close();
  return out;
}

// A zero duration takes the client's default; anything else, negative
// values included, stays as given.
void DefaultIfZero(base::Duration& d, base::Duration fallback) {
  if (d == base::Duration::zero()) d = fallback;
}

// Twice `d`, saturating at the largest duration.
base::Duration TwoPeriods(base::Duration d) {
  if (d > base::Duration::max() / 2) return base::Duration::max();
  return d * 2;
}

// "--mode" "rpc" and then the configured arguments.
std::vector<std::string> AgentArgs(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--mode", "rpc"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The client's settings: the endpoint URL from the base URL and the token,
// and the client's defaults for what is left zero.
connection::Config ClientConfig(const SetupConfig& cfg) {
  connection::Config cc = cfg.Connection;
  cc.URL = cfg.APIURL + "/agent/connect?token=" + cfg.AgentToken;
  cc.VMID = cfg.VMID;
  cc.Token = cfg.AgentToken;
  const connection::Config defaults = connection::DefaultConfig();
  DefaultIfZero(cc.ReconnectInterval, defaults.ReconnectInterval);
  DefaultIfZero(cc.MaxReconnectInterval, defaults.MaxReconnectInterval);
  DefaultIfZero(cc.PingInterval, defaults.PingInterval);
  // The read deadline follows the ping: two periods, so one late pong is
  // not yet a dead connection.
  if (cc.PongWait == base::Duration::zero()) cc.PongWait = TwoPeriods(cc.PingInterval);
  DefaultIfZero(cc.WriteWait, defaults.WriteWait);
  if (cc.SendBufferBytes == 0) cc.SendBufferBytes = defaults.SendBufferBytes;
  if (cc.MaxMessageBytes == 0) cc.MaxMessageBytes = defaults.MaxMessageBytes;
  return cc;
}

}  // namespace

std::unique_ptr<Bridge> Bridge::Setup(const SetupConfig& cfg) {
  std::unique_ptr<Bridge> b(new Bridge());
  Bridge* self = b.get();  // the bridge outlives its parts
  b->loop_ = std::make_unique<loop::Loop>();

  agent::Options options;
  if (cfg.MaxLineBytes != 0) options.MaxLineBytes = cfg.MaxLineBytes;
  // A skipped line is counted like any other dropped line; the reader logs
  // only the first of a run.
  options.OnLineDropped = [self](std::string_view reason) { return self->client_->NoteDropped(reason); };
  // What the API should hear of the agent's input (not read, or never read).
  options.OnNotice = [self](std::string_view text) { self->client_->SendError(text).IgnoreError(); };
  // A command's failure found after its message was handled.
  options.OnCommandError = [self](const base::Error& err) { self->client_->ReportHandlerError(err); };
  options.ResumeSession = cfg.ResumeSession;
  // Where the agent stands, for the API.
  options.OnStarted = [self](const agent::StartInfo& s) { self->sendAgentEvent("agent_started", StartedData(s)); };
  options.OnExited = [self](const agent::ExitInfo& e) { self->sendAgentEvent("agent_exited", ExitedData(e)); };
  // Commands wait for the agent within the inbound bound.
  options.InputBudgetBytes = cfg.Connection.MaxMessageBytes != 0 ? cfg.Connection.MaxMessageBytes
                                                                 : connection::DefaultConfig().MaxMessageBytes;
  b->process_ = std::make_unique<agent::Process>(
      b->loop_.get(), cfg.PiCLIPath, AgentArgs(cfg.PiCLIArgs),
      [self](std::string line) { return self->HandleProcessOutput(std::move(line)); }, std::move(options));

  connection::Config cc = ClientConfig(cfg);
  b->client_config_ = cc;
  b->client_ = connection::NewClient(
      b->loop_.get(), std::move(cc), [self](std::string message) { return self->HandleWebSocketMessage(std::move(message)); });
  b->client_->SetOnConnected([self] { self->sendUnsentState(); });
  return b;
}

Bridge::~Bridge() {
  // The agent first (it needs the loop to stop), then the loop, whose last
  // handlers may still touch the client; then the client.
  process_.reset();
  loop_->Stop();
}

base::Error Bridge::Run(const sync::ContextPtr& ctx) {
  {
    base::MutexLock lock(mu_);
    health::LockWatch::Held held(mu_watch_);
    if (running_) return {};
    running_ = true;
    ctx_ = sync::Context::WithCancel(ctx ? ctx : sync::Context::Background());
  }

  log::Info("Starting message bridge");

  if (base::Error err = process_->Start(savedContext(), agent::Resume::kIfEndedByItself, agent::StartCause::kStart);
      !err.ok()) {
    base::MutexLock lock(mu_);
    health::LockWatch::Held held(mu_watch_);
    running_ = false;
    return err;
  }
  metrics::AgentStarted(metrics::StartCause::kStart);
  notify::Ready().IgnoreError();  // the agent CLI runs; the API may still be down

  base::Error result = client_->Run(ctx);

  process_->Stop().IgnoreError();  // Stop succeeds in every case

  base::MutexLock lock(mu_);
  health::LockWatch::Held held(mu_watch_);
  running_ = false;
  return result;
}

void Bridge::BeginStop() {
  base::MutexLock lock(mu_);
  health::LockWatch::Held held(mu_watch_);
  done_.Fire();
  // A dial in progress is abandoned, none follows, and API messages are no
  // longer handled; the connection itself stays up for the agent's last
  // lines.
  client_->BeginClose();
  // The agent's watcher sends SIGTERM at once; a restart now fails.
  if (ctx_) ctx_->Cancel();
}

void Bridge::Stop() {
  // No restart follows: the context is cancelled, and a restart pausing on
  // the loop ends at once.
  BeginStop();
  // The agent first: it ends its tools, saves its session and prints its
  // last lines, which go out before the connection closes.
  process_->Stop().IgnoreError();  // Stop succeeds in every case
  client_->Close(kCloseWait);
}

void Bridge::StopOnLoop() {
  BeginStop();
  // The agent's last lines and the news of its exit go out first; then the
  // connection closes with 1001, and Run returns once it has ended.
  process_->StopOnLoop([this] { client_->CloseNoWait(kCloseWait); });
}

void Bridge::Reconfigure(const SetupConfig& cfg, bool connection, bool agent) {
  if (agent) process_->SetCommand(cfg.PiCLIPath, AgentArgs(cfg.PiCLIArgs), cfg.ResumeSession);
  if (!connection) return;
  connection::Config cc = ClientConfig(cfg);
  // The bounds of the buffers were fixed at Setup.
  cc.SendBufferBytes = client_config_.SendBufferBytes;
  cc.MaxMessageBytes = client_config_.MaxMessageBytes;
  client_config_ = cc;
  client_->Reconfigure(std::move(cc));
}

sync::ContextPtr Bridge::savedContext() {
  base::MutexLock lock(mu_);
  health::LockWatch::Held held(mu_watch_);
  // Before any Run there is no saved context; a restart then runs under a
  // context of its own rather than none at all.
  return ctx_ ? ctx_ : sync::Context::Background();
}

base::Error Bridge::HandleWebSocketMessage(std::string payload) {
  // While the agent is being started for an earlier message, reading is
  // held; what was read meanwhile waits here, in order.
  if (restarting_) {
    waiting_.push_back(std::move(payload));
    return {};
  }
  IncomingMessage msg;
  if (base::Error err = DecodeIncomingMessage(payload, msg); !err.ok()) {
    log::Warn("Failed to parse message, treating as raw prompt", {{"error", err}});
    return sendPromptToPi(std::move(payload), "");
  }

  log::Debug("Received WebSocket message", {{"type", msg.Type}});

  std::string& content = ContentOf(msg);
  const std::string_view type = msg.Type;
  // A prompt's text is all that is needed from here on: the message's own
  // bytes go before the command line is made, so a large prompt is held at
  // most twice.
  auto release = [&payload] { std::string().swap(payload); };

  if (IsUserMessageType(type)) {
    if (content.empty()) {
      log::Warn("Received user message with empty content");
      return {};
    }
    release();
    return sendPromptToPi(std::move(content), msg.StreamingBehavior);
  }

  if (type == "steer") {
    if (content.empty()) return {};
    release();
    return sendPromptToPi(std::move(content), "steer");
  }

  if (type == "abort" || type == "abort_bash") {
    // The agent's tools get SIGINT (the agent itself would end on it); the
    // agent ends its turn on the command line that follows.
    const bool bash = type == "abort_bash";
    if (base::Error err = process_->Interrupt(); !err.ok()) {
      log::Warn(bash ? "Failed to interrupt process on abort_bash" : "Failed to interrupt process on abort",
                {{"error", err}});
    }
    return process_->Send(bash ? agent::kAbortBashCommand : agent::kAbortCommand);
  }

  if (type == "new_session") {
    if (process_->IsRunning()) return process_->Send(agent::kNewSessionCommand);
    log::Info("Process not running on new_session, restarting pi CLI");
    restartThen(agent::Resume::kNever, agent::StartCause::kNewSession, "", nullptr);
    return {};
  }

  log::Warn("Unknown message type from API, treating as prompt", {{"type", msg.Type}});
  if (!content.empty()) {
    release();
    return sendPromptToPi(std::move(content), msg.StreamingBehavior);
  }
  JoinLines(payload);
  return process_->Send(payload);
}

base::Error Bridge::sendPromptToPi(std::string text, std::string_view streaming_behavior) {
  if (!process_->IsRunning()) {
    log::Info("Pi CLI process not running, restarting before sending prompt");
    restartThen(agent::Resume::kIfEndedByItself, agent::StartCause::kPrompt, "failed to restart pi CLI",
                [this, text = std::move(text), sb = std::string(streaming_behavior)]() mutable {
                  return sendPrompt(std::move(text), sb);
                });
    return {};
  }
  return sendPrompt(std::move(text), streaming_behavior);
}

base::Error Bridge::sendPrompt(std::string text, std::string_view streaming_behavior) {
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("Sending prompt to pi CLI", {{"content_length", static_cast<std::int64_t>(text.size())},
                                            {"streaming_behavior", streaming_behavior}});
  }
  agent::PiRPCMessage m{
      .Type = "prompt",
      .Message = std::move(text),
      .StreamingBehavior = std::string(streaming_behavior),
  };
  return process_->SendPrompt(std::move(m));
}

void Bridge::restartThen(agent::Resume resume, agent::StartCause cause, std::string_view failure,
                         std::function<base::Error()> then) {
  // No message is read until the agent runs (or its start has failed): the
  // restart pauses on the loop without holding it.
  restarting_ = true;
  client_->PauseReading();
  const metrics::StartCause counted_as =
      cause == agent::StartCause::kNewSession ? metrics::StartCause::kNewSession : metrics::StartCause::kPrompt;
  process_->RestartOnLoop(savedContext(), resume, cause,
                          [this, counted_as, failure = std::string(failure), then = std::move(then)](base::Error err) {
                            if (err.ok()) {
                              metrics::AgentStarted(counted_as);
                              if (then) err = then();
                            } else if (!failure.empty()) {
                              err = base::Error::Wrap(failure, err);
                            }
                            client_->ReportHandlerError(err);
                            restarting_ = false;
                            // What came meanwhile, in order; a message among
                            // them may start a restart of its own.
                            while (!waiting_.empty() && !restarting_) {
                              std::string next = std::move(waiting_.front());
                              waiting_.pop_front();
                              client_->ReportHandlerError(HandleWebSocketMessage(std::move(next)));
                            }
                            if (!restarting_) client_->ResumeReading();
                          });
}

base::Error Bridge::HandleProcessOutput(std::string line) {
  // No state of its own, no bridge lock. Held while disconnected, a line
  // goes to the send queue as at any time.
  if (!client_->IsConnected() && !client_->HoldsWhileDisconnected()) {
    if (client_->NoteDropped(connection::kDropNotConnected)) log::Warn("Cannot send output: not connected to API");
    return {};
  }
  return counted(forward(std::move(line)));
}

void Bridge::sendAgentEvent(std::string_view event, std::string data) {
  // Not an agent line: while the API is away (and lines are not held) the
  // event is neither dropped nor counted as a gap; the latest one waits for
  // the next connection, which then hears where the agent stands. On the
  // loop, like sendUnsentState, so the API hears the events in the order
  // made.
  if (!client_->IsConnected() && !client_->HoldsWhileDisconnected()) {
    unsent_state_.emplace(std::string(event), std::move(data));
    return;
  }
  unsent_state_.reset();  // this one is newer
  base::Error err = counted(client_->SendEvent(event, connection::RawJSON{data}));
  if (!err.ok()) log::Warn("Cannot send agent event", {{"event", event}, {"error", err}});
}

void Bridge::sendUnsentState() {
  if (!unsent_state_) return;
  base::Error err = client_->SendEvent(unsent_state_->first, connection::RawJSON{unsent_state_->second});
  if (!err.ok()) log::Warn("Cannot send agent event", {{"event", unsent_state_->first}, {"error", err}});
  unsent_state_.reset();
}

base::Error Bridge::counted(base::Error err) {
  // Only the first refusal of a run of drops goes back to the reader, which
  // logs it; the rest are counted by the client and reported when the run
  // ends.
  if (err.ok() || client_->NoteDropped(err.text())) return err;
  return {};
}

base::Error Bridge::forward(std::string line) {
  std::string type;
  const std::array<json::FieldSpec, 1> probe{{{"type", &type}}};
  if (!json::ReadObject(line, probe).ok()) {
    log::Debug("Non-JSON output from process, wrapping as event");
    const std::array<std::pair<std::string_view, std::string_view>, 1> data{{{"text", line}}};
    return client_->SendEvent("output", json::StringTable(data));
  }
  // The line is the reader's own copy: it goes into the send queue as it is.
  if (!type.empty()) return client_->Send(std::move(line));
  return client_->SendEvent("response", connection::RawJSON{line});
}

}  // namespace corvane::bridge
