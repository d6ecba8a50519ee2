// The subscriber listener: binds and serves the routes of subscriber_routes.hpp.
#pragma once

#include "config.hpp"
#include "error.hpp"
#include "http/listener.hpp"
#include "runtime.hpp"
#include "subscribe/routes.hpp"

namespace qw {

// Binds `bind`, logs, and runs the accept loop on `main_context` (connections are served on
// the runtime's workers). Returns only a bind failure; otherwise the caller runs the context.
// Accepted sockets get `sockets`' send buffer and keepalive settings. Should the accept loop
// ever end, the process ends with status 101.
Status serve_ws(boost::asio::io_context& main_context, Runtime& runtime, const SocketAddress& bind,
                std::shared_ptr<const SubscribeState> state, http::Limits limits,
                const SubscriberSocketSection& sockets, bool serve_dictionary);

}  // namespace qw
