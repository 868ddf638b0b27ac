#include "loop/loop.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/thread.hpp"
#include "log/log.hpp"

namespace corvane::loop {

namespace net = boost::asio;

struct Loop::Impl {
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<std::thread::id> id{};
  std::atomic<bool> running{false};

  void run() {
    id.store(std::this_thread::get_id(), std::memory_order_release);
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (const std::exception& e) {
        log::Err("Unexpected error on the io thread", {{"error", e.what()}});
      }
    }
    id.store(std::thread::id(), std::memory_order_release);
  }
};

Loop::Loop() : impl_(std::make_unique<Impl>()) {}

// Stopping posts one handler and joins the thread: only running out of memory
// can throw there, and that ends the program (std::terminate), as it would
// anywhere in the daemon.
Loop::~Loop() {  // NOLINT(bugprone-exception-escape)
  Stop();
}

net::io_context& Loop::context() { return impl_->ioc; }

base::Error Loop::Start() {
  if (impl_->running.load(std::memory_order_acquire)) return {};
  impl_->ioc.restart();
  impl_->work.emplace(net::make_work_guard(impl_->ioc));
  base::Result<std::thread> thread = base::StartThread([impl = impl_.get()] { impl->run(); });
  if (!thread.ok()) {
    impl_->work.reset();
    return thread.error();
  }
  impl_->thread = std::move(thread).value();
  impl_->running.store(true, std::memory_order_release);
  return {};
}

void Loop::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->work.reset();
  // Handlers posted before this one run first; timers still pending are not
  // waited for.
  net::post(impl_->ioc, [impl = impl_.get()] { impl->ioc.stop(); });
  impl_->thread.join();
  impl_->running.store(false, std::memory_order_release);
}

bool Loop::Running() const { return impl_->running.load(std::memory_order_acquire); }

bool Loop::RunsHere() const { return impl_->id.load(std::memory_order_acquire) == std::this_thread::get_id(); }

void Loop::Post(std::function<void()> fn) { net::post(impl_->ioc, std::move(fn)); }

namespace {

// A descriptor watched for as long as the loop lives: the wait holds it.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(net::io_context& ioc, int fd, std::function<void()> f) : sd(ioc, fd), fn(std::move(f)) {}
  ~Watch() { sd.release(); }  // the descriptor stays the caller's
  void arm() {
    sd.async_wait(net::posix::stream_descriptor::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->fn();
      self->arm();
    });
  }
  net::posix::stream_descriptor sd;
  std::function<void()> fn;
};

}  // namespace

void Loop::OnReadable(int fd, std::function<void()> fn) {
  Post([impl = impl_.get(), fd, fn = std::move(fn)]() mutable {
    std::make_shared<Watch>(impl->ioc, fd, std::move(fn))->arm();
  });
}

void Loop::After(base::Duration delay, std::function<void()> fn) {
  Post([impl = impl_.get(), delay, fn = std::move(fn)]() mutable {
    auto timer = std::make_shared<net::steady_timer>(impl->ioc, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  });
}

}  // namespace corvane::loop
