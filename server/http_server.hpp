// The HTTP/1.1 layer shared by both listeners, on sockets: binding, the accept loop, and
// serving a connection with the exchange of http_exchange.hpp (limits, routing, answers)
// until it closes or hands its socket over.
#pragma once

#include "config.hpp"
#include "error.hpp"
#include "http_exchange.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qw::http {

// Binds a listening socket with address reuse and a backlog of 128.
Result<tcp::acceptor> bind(boost::asio::io_context& ctx, const SocketAddress& address);

// Accepts for ever; each connection gets TCP_NODELAY and is served on the context that
// `pick` chooses. Refused, reset and aborted accepts are skipped; other accept errors are
// logged and accepting pauses for a second.
boost::asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::function<boost::asio::io_context&()> pick,
                                         std::shared_ptr<const std::vector<Route>> routes, Limits limits);

// Serves HTTP/1.1 requests on one connection until it closes, fails, times out or upgrades.
boost::asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const std::vector<Route>> routes,
                                              Limits limits);

}  // namespace qw::http
