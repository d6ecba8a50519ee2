// The HTTP/1.1 layer shared by both listeners, on sockets: binding, the accept loop, and
// serving a connection with the exchange of http_exchange.hpp (limits, routing, answers)
// until it closes or hands its socket over.
#pragma once

#include "socket_address.hpp"
#include "error.hpp"
#include "http/fd_reserve.hpp"
#include "http/exchange.hpp"
#include "metrics/metrics.hpp"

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

// What sets one listener's accept loop apart.
struct ListenerOptions {
  metrics::Counter* accept_failures = nullptr;  // counts accepts that failed
  // Descriptors to fall back on when the process has none left (see DescriptorReserve).
  std::shared_ptr<DescriptorReserve> reserve;
  // Applied to each accepted socket's descriptor, after TCP_NODELAY.
  std::function<void(int fd)> configure;
};

// Accepts for ever; each connection gets TCP_NODELAY and is served on the context that
// `pick` chooses. Refused, reset and aborted accepts are skipped; other accept errors are
// counted, and, unless a reserved descriptor lets the accept be retried at once, logged, and
// accepting pauses for a second.
boost::asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::function<boost::asio::io_context&()> pick,
                                         std::shared_ptr<const std::vector<Route>> routes, Limits limits,
                                         ListenerOptions options = {});

// Serves HTTP/1.1 requests on one connection until it closes, fails, times out or upgrades.
boost::asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const std::vector<Route>> routes,
                                              Limits limits);

}  // namespace qw::http
