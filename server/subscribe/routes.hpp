// The subscriber listener's routes: /subscribe, where a WebSocket upgrade request is checked,
// its query turned into Filters and the connection handed over, and, when enabled,
// /dictionary and the event stream. No I/O here: the HTTP layer calls these with parsed
// requests.
#pragma once

#include "http/exchange.hpp"
#include "subscribe/subscriber.hpp"

#include <memory>
#include <vector>

namespace qw {

// Checks an upgrade request in order (method, Connection, Upgrade, version, key, HTTP/1.1,
// query, then the connection caps when configured, for which `peer` is the connection's remote
// address) and answers the first failure, or 101 with the connection hand-over arranged.
http::Response subscribe_handler(const http::Request& request, const http::Peer& peer, const SubscribeState& state);

// Checks an event stream request: its query as /subscribe does (without `compress`), then the
// connection caps; answers the stream's head, the connection then handed over to send the
// events. A Last-Event-ID of this node's history resumes right after that event.
http::Response event_stream_handler(const http::Request& request, const http::Peer& peer,
                                    const SubscribeState& state);

// /subscribe, then /dictionary (serving the compressor's dictionary) when `serve_dictionary`,
// then the event stream when `state.event_stream` is set.
std::vector<http::Route> subscriber_routes(std::shared_ptr<const SubscribeState> state, bool serve_dictionary);

}  // namespace qw
