// The byte stream under a connection's WebSocket layer: a TCP socket
// (session_stream.cpp), or TLS over one (session_tls.cpp). The layers above
// it are built once, for this interface, rather than once per stream type:
// a read or a write goes down through one virtual call, its handler type-
// erased (Asio recycles the handler's memory per thread). What differs for
// TLS besides the bytes, the set-up before the dial and the handshake after
// the TCP connect, is here too, so that the session need not know the stream
// type.
//
// Threads: the io thread only, like the session that owns the link.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>

#include "connection/session_net.hpp"
#include "connection/url.hpp"

namespace corvane::connection::detail {

class Link {
 public:
  using IoHandler = net::any_completion_handler<void(error_code, std::size_t)>;

  virtual ~Link() = default;

  // The TCP socket at the bottom: the session opens, connects, tunes and
  // closes it.
  virtual tcp::socket& Socket() = 0;

  // TLS runs over the socket once it is connected.
  virtual bool Secure() const { return false; }
  // Before the dial: what the TLS handshake will check of the peer (SNI and
  // the name or address). An error ends the dial, naming the step.
  virtual base::Error Prepare(const Target&) { return {}; }
  // The TLS handshake, once the socket is connected; `done` gets its
  // error, worded for the log.
  virtual void Handshake(std::function<void(base::Error)> done) = 0;
  // The read ended because the peer closed the TCP connection without
  // ending the TLS stream first.
  virtual bool Truncated(const error_code&) const { return false; }

  // At most one read and one write are in flight at a time. A write may
  // take fewer bytes than `buffers` hold, as write_some does; `buffers`
  // must stay valid until `handler` runs.
  virtual void ReadSome(net::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void WriteSome(std::span<const net::const_buffer> buffers, IoHandler handler) = 0;
};

// A link's handler as its socket operation takes it: bound to the link's
// own executor (the io thread's, as the handler's is), so that Asio
// completes it as it would a plain handler, instead of tracking work on,
// and dispatching through, the type-erased executor the handler names
// (about 700 instructions more per read or write, counted under callgrind;
// it shows when batches hold one message each).
inline auto OnLinkExecutor(const net::any_io_executor& ex, Link::IoHandler handler) {
  return net::bind_executor(ex, std::move(handler));
}

std::unique_ptr<Link> NewTcpLink(net::io_context& ioc);

// The TLS link (session_tls.cpp). The trust store is loaded per link (per
// attempt); a failure to load it is left in `setup`, and the dial then ends
// with it before it starts (the link returned is then a TCP link that never
// connects).
std::unique_ptr<Link> NewTlsLink(net::io_context& ioc, base::Error& setup);

}  // namespace corvane::connection::detail
