// Sessions over plain TCP (ws://): the stream templates built for one stream
// type (see session_impl.hpp).
#include "connection/session_impl.hpp"

namespace corvane::connection::detail {

std::shared_ptr<SessionBase> NewPlainSession(TransportImpl& transport, const SessionConfig& config,
                                             SendQueue& queue) {
  return std::make_shared<StreamSession<tcp::socket>>(transport, config, queue, transport.ioc());
}

}  // namespace corvane::connection::detail
