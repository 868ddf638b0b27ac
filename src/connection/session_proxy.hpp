// The HTTP CONNECT exchange with a proxy, on a connected TCP socket, before
// TLS and the WebSocket upgrade run inside the tunnel. Included by the
// session files only.
//
// Threads: the io thread only. Ownership: the exchange keeps its buffers
// itself until `done` runs; the caller keeps the socket open or closes it to
// end the exchange (whose `done` then gets the abort).
#pragma once

#include <functional>

#include "connection/proxy.hpp"
#include "connection/session_net.hpp"
#include "connection/url.hpp"

namespace corvane::connection::detail {

// Asks `proxy` on `socket` for a tunnel to the API at `target` and reads its
// answer. `done` gets no error once the tunnel is open, else what went
// wrong: "proxy refused CONNECT: 407 Proxy Authentication Required (proxy
// http://127.0.0.1:3128)" for an answer other than 2xx, or the read's or
// write's failure, each naming the proxy.
void OpenTunnel(tcp::socket& socket, const Proxy& proxy, const Target& target, std::function<void(base::Error)> done);

}  // namespace corvane::connection::detail
