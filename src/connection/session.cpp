// The io thread of the API connection (the transport), and the fault
// injection seam. The sessions themselves are in session_stream.cpp, over
// the links of session_link.hpp; what the two files share is in
// session_impl.hpp.
#include "connection/session_impl.hpp"

#include <cerrno>

#include "base/thread.hpp"

namespace corvane::connection {

namespace detail {

std::atomic<int> g_fault_step{-1};
std::atomic<int> g_fault_kind{0};
std::atomic<std::int64_t> g_grace_ns{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};

base::Error TransportImpl::Start() {
  ioc_.restart();
  work_.emplace(net::make_work_guard(ioc_));
  base::Result<std::thread> thread =
      TakeFault(Step::kIoThread) != Fault::kNone
          ? base::Result<std::thread>(base::Error::FromErrno("thread", EAGAIN))
          : base::StartThread([this] { runLoop(); });
  if (!thread.ok()) {
    work_.reset();
    return base::Error::Wrap("failed to start the io thread", thread.error());
  }
  thread_ = std::move(thread).value();
  return {};
}

void TransportImpl::runLoop() {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      log::Err("Unexpected error on the io thread", {{"error", e.what()}});
    }
  }
}

void TransportImpl::Stop() {
  if (!thread_.joinable()) return;
  work_.reset();
  // Handlers posted before this one, the last connection's close among them,
  // run first. Timers still pending are not waited for.
  net::post(ioc_, [this] {
    active_.reset();
    ioc_.stop();
  });
  thread_.join();
}

base::Error TransportImpl::Probe(base::Duration bound) {
  auto answered = std::make_shared<sync::DoneSignal>();
  net::post(ioc_, [answered] { answered->Fire(); });
  if (answered->WaitFor(bound)) return {};
  return base::Error("io thread did not answer within " + base::FormatDuration(bound));
}


std::shared_ptr<Session> TransportImpl::Dial(const Target& target, const SessionConfig& config,
                                             SendQueue& queue) {
  base::Error setup;
  std::unique_ptr<Link> link = target.tls ? NewTlsLink(ioc_, setup) : NewTcpLink(ioc_);
  std::shared_ptr<SessionBase> s = NewSession(*this, config, queue, std::move(link));
  // The dial then ends at once with this error.
  if (!setup.ok()) s->FailBeforeStart(std::move(setup));
  s->Start(target);
  return s;
}

}  // namespace detail

std::unique_ptr<Transport> NewTransport() { return std::make_unique<detail::TransportImpl>(); }


namespace testing {

void InjectFault(Step step, Fault fault) {
  detail::g_fault_kind.store(static_cast<int>(fault));
  detail::g_fault_step.store(fault == Fault::kNone ? -1 : static_cast<int>(step));
}

void SetGrace(base::Duration grace) { detail::g_grace_ns.store(grace.count()); }

}  // namespace testing

}  // namespace corvane::connection
