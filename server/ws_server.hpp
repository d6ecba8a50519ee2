// The subscriber listener: HTTP/1.1 with the single route /subscribe, where a WebSocket
// upgrade request is checked, its query turned into Filters and the connection handed over.
#pragma once

#include "config.hpp"
#include "error.hpp"
#include "http_server.hpp"
#include "runtime.hpp"
#include "subscriber.hpp"

namespace qw {

// Checks an upgrade request in order (method, Connection, Upgrade, version, key, HTTP/1.1,
// query) and answers the first failure, or 101 with the connection hand-over arranged.
http::Response subscribe_handler(const http::Request& request, const SubscribeState& state);

// Binds `bind`, logs, and runs the accept loop on `main_context` (connections are served on
// the runtime's workers). Returns only a bind failure; otherwise the caller runs the context.
// Accepted sockets get `sockets`' send buffer and keepalive settings. Should the accept loop
// ever end, the process ends with status 101.
Status serve_ws(boost::asio::io_context& main_context, Runtime& runtime, const SocketAddress& bind,
                std::shared_ptr<const SubscribeState> state, http::Limits limits,
                const SubscriberSocketSection& sockets);

}  // namespace qw
