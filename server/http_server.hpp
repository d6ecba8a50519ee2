// The HTTP/1.1 layer shared by both listeners: binding, the accept loop, request reading
// with limits, a path router answering 404 and 405, and the hand-over of upgraded sockets.
#pragma once

#include "config.hpp"
#include "error.hpp"
#include "fd_reserve.hpp"
#include "metrics.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qw::http {

using tcp = boost::asio::ip::tcp;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// What one HTTP connection may cost before it is served.
struct Limits {
  std::size_t header_bytes = 8 * 1024;  // request line and headers
  std::size_t body_bytes = 64 * 1024;   // bodies are read and ignored
  // Time allowed to receive a complete request, counted from when the connection (or the
  // previous answer) is ready for it; idle keep-alive connections close after it too.
  std::chrono::milliseconds request_timeout{30000};

  // The defaults, with the time-out taken from QUARRYWIND_HTTP_REQUEST_TIMEOUT_MS (1 to
  // 86,400,000) when set; an error for any other value of the variable.
  static Result<Limits> from_env();
};

struct Response {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set for 101: called on the connection's thread with the socket and any bytes the client
  // sent after the request, once the answer has been written.
  std::function<void(tcp::socket, std::string leftover)> upgrade;
};

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";
Response text(unsigned status, std::string body);

using Handler = std::function<Response(const Request&)>;

struct Route {
  std::string path;
  Handler handler;  // reached by GET and HEAD (a HEAD answer is sent without its body)
};

// 404 for unknown paths, 405 with "allow: GET,HEAD" for other methods, else the handler.
Response dispatch(const std::vector<Route>& routes, const Request& request);

// The request target split at the first '?': the path, and the query ("" when absent).
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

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
