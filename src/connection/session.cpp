// The io thread of the API connection (the transport), and the fault
// injection seam. The sessions themselves are in session_stream.cpp, over
// the links of session_link.hpp; what the two files share is in
// session_impl.hpp.
#include "connection/session_impl.hpp"

#include <cerrno>


namespace corvane::connection {

namespace detail {

std::atomic<int> g_fault_step{-1};
std::atomic<int> g_fault_kind{0};
std::atomic<std::int64_t> g_grace_ns{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};

base::Error TransportImpl::Start() {
  if (TakeFault(Step::kIoThread) != Fault::kNone) {
    return base::Error::Wrap("failed to start the io thread", base::Error::FromErrno("thread", EAGAIN));
  }
  if (base::Error err = loop_.Start(); !err.ok()) return base::Error::Wrap("failed to start the io thread", err);
  started_ = true;
  return {};
}

void TransportImpl::Stop() {
  if (!started_) return;
  started_ = false;
  // Handlers posted before this one, the last connection's close among them,
  // run first. Timers still pending are not waited for.
  loop_.Call([this] { active_.reset(); });
  if (own_) own_->Stop();
}

base::Error TransportImpl::Probe(base::Duration bound) {
  auto answered = std::make_shared<sync::DoneSignal>();
  net::post(ioc(), [answered] { answered->Fire(); });
  if (answered->WaitFor(bound)) return {};
  return base::Error("io thread did not answer within " + base::FormatDuration(bound));
}


std::shared_ptr<Session> TransportImpl::Dial(const Target& target, const SessionConfig& config,
                                             SendQueue& queue) {
  base::Error setup;
  std::unique_ptr<Link> link = target.tls ? NewTlsLink(ioc(), setup) : NewTcpLink(ioc());
  std::shared_ptr<SessionBase> s = NewSession(*this, config, queue, std::move(link));
  // The dial then ends at once with this error.
  if (!setup.ok()) s->FailBeforeStart(std::move(setup));
  s->Start(target);
  return s;
}

}  // namespace detail

std::unique_ptr<Transport> NewTransport(loop::Loop* loop) { return std::make_unique<detail::TransportImpl>(loop); }


namespace testing {

void InjectFault(Step step, Fault fault) {
  detail::g_fault_kind.store(static_cast<int>(fault));
  detail::g_fault_step.store(fault == Fault::kNone ? -1 : static_cast<int>(step));
}

void SetGrace(base::Duration grace) { detail::g_grace_ns.store(grace.count()); }

}  // namespace testing

}  // namespace corvane::connection
