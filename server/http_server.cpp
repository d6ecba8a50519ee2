/*
 * Runs an HTTP/1.1 server on coroutines, from the listening socket to the bytes of each answer.
 * accept_loop() spawns one serve_connection() per socket, which reads a request, has dispatch()
 * find its route, writes what serialize() makes of the response, and repeats while the connection
 * is kept alive. The route table is shared by all connections and only read. A response that
 * carries an upgrade callback ends the HTTP exchange and takes over the socket.
 */
#include "http_server.hpp"

#include "env.hpp"
#include "log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdlib>

namespace qw::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
// Makes each co_await return its error code as part of a tuple instead of throwing, so the loops
// below can treat a failed read or write as ordinary control flow.
constexpr auto token = asio::as_tuple(asio::use_awaitable);

Result<Limits> Limits::from_env() {
  Limits limits;
  // Accepts 1 ms up to 24 hours. A value that cannot be used is returned as an error, while no
  // value at all keeps the default.
  auto ms = env::whole_number("QUARRYWIND_HTTP_REQUEST_TIMEOUT_MS", 1, 86'400'000);
  if (!ms) return std::move(ms.error());
  if (ms->has_value()) limits.request_timeout = std::chrono::milliseconds(**ms);
  return limits;
}

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("content-type", kTextPlain);
  return r;
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  auto q = target.find('?');
  // Only the first '?' separates: "/a?b=1?c" gives "/a" and "b=1?c". A target without one and a
  // target ending in it both give an empty query.
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

Response dispatch(const std::vector<Route>& routes, const Request& request) {
  auto [path, query] = split_target(request.target());
  for (const Route& route : routes) {
    if (route.path != path) continue;
    // The method is checked only once the path has matched, so a POST to an unknown path gets 404,
    // not 405. HEAD runs the same handler as GET; serialize() leaves the body out afterwards.
    if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
      Response r;
      r.status = 405;
      r.headers.emplace_back("allow", "GET,HEAD");
      return r;
    }
    return route.handler(request);
  }
  Response r;
  r.status = 404;
  return r;
}

namespace {

std::string serialize(const Response& r, bool head, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " ";
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  out += "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (r.status != 101) {
    // Computed from the body even for a HEAD, whose answer states the length that a GET would have
    // had.
    out += "content-length: " + std::to_string(r.body.size()) + "\r\n";
    if (!keep_alive) out += "connection: close\r\n";
  }
  out += "\r\n";
  if (!head) out += r.body;
  return out;
}

// These concern a single connection that died before it was accepted. The listening socket is
// still good, so the next accept can follow without a pause.
bool is_skippable_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

bool is_descriptor_exhaustion(const boost::system::error_code& ec) {
  // Asio's no_descriptors is EMFILE, the limit of the process. It has no name for ENFILE, the
  // limit of the whole system, so that code is built by hand.
  return ec == asio::error::no_descriptors || ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

}  // namespace

Result<tcp::acceptor> bind(asio::io_context& ctx, const SocketAddress& address) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) return Error::from(ec);
  tcp::endpoint endpoint(ip, address.port);
  tcp::acceptor acceptor(ctx);
  if (acceptor.open(endpoint.protocol(), ec); ec) return Error::from(ec);
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return Error::from(ec);
  if (acceptor.bind(endpoint, ec); ec) return Error::from(ec);
  if (acceptor.listen(128, ec); ec) return Error::from(ec);
  return acceptor;
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::function<asio::io_context&()> pick,
                                  std::shared_ptr<const std::vector<Route>> routes, Limits limits,
                                  ListenerOptions options) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    asio::io_context& target = pick();
    auto [ec, socket] = co_await acceptor.async_accept(target, token);
    if (ec) {
      if (is_skippable_accept_error(ec)) continue;
      if (options.accept_failures != nullptr) options.accept_failures->add(1);
      if (is_descriptor_exhaustion(ec) && options.reserve && options.reserve->release_one()) continue;
      QW_ERROR(log::target::http, "accept error: " + describe(ec));
      // An error that persists would fail the next accept immediately, and without this wait the
      // loop would spin and flood the log.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(token);
      continue;
    }
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec) {
      QW_TRACE(log::target::http, "failed to set TCP_NODELAY on incoming connection: " + describe(nodelay_ec));
    }
    if (options.configure) options.configure(socket.native_handle());
    asio::co_spawn(target, serve_connection(std::move(socket), routes, limits),
                   [reserve = options.reserve](std::exception_ptr failure) {
                     // A descriptor given up for this connection can be taken back now.
                     if (reserve) reserve->refill();
                     if (failure) {
                       QW_ERROR(log::target::http, "HTTP connection failed", {"error", describe_exception(failure)});
                     }
                   });
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const std::vector<Route>> routes,
                                       Limits limits) {
  beast::tcp_stream stream(std::move(socket));
  // Outlives the parser of each round, because a read can bring in bytes beyond the current
  // request. A pipelined second request stays here and is parsed in the next round.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message only, so every request needs a fresh one, with its limits set
    // again.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    stream.expires_after(limits.request_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, token);
    if (ec) {
      // Answer what can be answered; silence and closed peers just end the connection.
      const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      unsigned status = 0;
      // The two limit errors are in the parser's category as well, so they have to be tested
      // before the general 400.
      if (ec == bhttp::error::header_limit) status = 431;
      else if (ec == bhttp::error::body_limit) status = 413;
      else if (malformed) status = 400;
      if (status != 0) {
        std::string answer = serialize(Response{status, {}, {}, {}}, false, false);
        // The read's deadline may be nearly used up, so the refusal gets a short one of its own.
        // The result of the write doesn't matter, as the connection ends either way.
        stream.expires_after(std::chrono::seconds(5));
        co_await asio::async_write(stream, asio::buffer(answer), token);
      }
      break;
    }
    // Refers into the parser, so it is valid only until the end of this round.
    const Request& request = parser.get();
    const bool head = request.method() == bhttp::verb::head;
    const bool keep_alive = request.keep_alive();
    Response response = dispatch(*routes, request);
    std::string answer = serialize(response, head, keep_alive);
    stream.expires_after(limits.request_timeout);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(answer), token);
    if (wec) break;
    // Tested before keep_alive, so the socket is handed over even if the request asked to close.
    // This happens only after the answer has been written in full.
    if (response.upgrade) {
      stream.expires_never();
      auto leftover = buffer.data();
      // Copied, since the buffer dies with this coroutine. These are bytes the client sent right
      // behind its request, which the new owner could not read from the socket again.
      std::string rest(static_cast<const char*>(leftover.data()), leftover.size());
      response.upgrade(stream.release_socket(), std::move(rest));
      co_return;
    }
    if (!keep_alive) break;
  }
  boost::system::error_code ignored;
  // Tells the peer that no more data follows. An error is ignored, because the peer may already be
  // gone.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace qw::http
