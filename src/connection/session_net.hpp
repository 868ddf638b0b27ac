// What the session files share on Asio: the library namespaces, the batch
// and read-ahead limits, the fault injection seam and the wording of library
// errors. Included through session_link.hpp by the session files only, so
// that nothing else in the module sees the network library. Thread safety:
// constants and pure functions; the fault seam's state is atomic.
#pragma once

#include "connection/session.hpp"

#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "connection/payload.hpp"
#include "connection/send_queue.hpp"
#include "log/log.hpp"

namespace corvane::connection::detail {


namespace net = boost::asio;
using error_code = boost::system::error_code;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using testing::Fault;
using testing::Step;
using namespace std::chrono_literals;

inline constexpr std::size_t kFrameBytes = 4096;
// permessage-deflate's compression level and zlib memLevel.
inline constexpr int kDeflateLevel = 8;
inline constexpr int kDeflateMemLevel = 4;
inline constexpr std::size_t kBatchMessages = 1024;
inline constexpr std::size_t kBatchBytes = 4u << 20;

// The fault injection seam's state and the callers' grace (session.cpp).
extern std::atomic<int> g_fault_step;
extern std::atomic<int> g_fault_kind;
extern std::atomic<std::int64_t> g_grace_ns;

// The injected fault for `step`, once.
inline Fault TakeFault(Step step) {
  int want = static_cast<int>(step);
  if (g_fault_step.load(std::memory_order_relaxed) != want) return Fault::kNone;
  if (!g_fault_step.compare_exchange_strong(want, -1)) return Fault::kNone;
  return static_cast<Fault>(g_fault_kind.load());
}

inline base::Duration Grace() { return base::Duration(g_grace_ns.load()); }

// The text of a library error: the system's own wording for errno values.
inline std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return base::ErrnoText(ec.value());
  }
  return ec.message();
}


}  // namespace corvane::connection::detail
