// The subscriber listener: HTTP/1.1 with the route /subscribe, where a WebSocket upgrade
// request is checked, its query turned into Filters and the connection handed over, and,
// when enabled, /dictionary.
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

// /subscribe, then /dictionary (serving the compressor's dictionary) when `serve_dictionary`.
std::vector<http::Route> subscriber_routes(std::shared_ptr<const SubscribeState> state, bool serve_dictionary);

// Binds `bind`, logs, and runs the accept loop on `main_context` (connections are served on
// the runtime's workers). Returns only a bind failure; otherwise the caller runs the context.
Status serve_ws(boost::asio::io_context& main_context, Runtime& runtime, const SocketAddress& bind,
                std::shared_ptr<const SubscribeState> state, bool serve_dictionary = false);

}  // namespace qw
