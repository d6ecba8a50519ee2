/*
 * Accepts TCP connections and runs one coroutine per connection, which moves bytes between the
 * socket and an Exchange. The accept loop creates each socket on the context that will serve it
 * and shares the route table with every connection. In a connection, Exchange::next() decides each
 * turn whether to read, write, close or hand the socket over, while the coroutine does the I/O and
 * keeps the deadlines.
 */
#include "http/listener.hpp"

#include "log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace qw::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
// Awaits with this token return the error code as a value instead of throwing, so the loops below
// can branch on it.
constexpr auto token = asio::as_tuple(asio::use_awaitable);

namespace {

// These errors concern the one connection being accepted, so the listener can go straight on to
// the next.
bool is_skippable_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// asio's no_descriptors is EMFILE, the process limit; the system-wide ENFILE is compared as a raw
// system code.
bool is_descriptor_exhaustion(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

}  // namespace

Result<tcp::acceptor> bind(asio::io_context& ctx, const SocketAddress& address) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) return Error::from(ec);
  tcp::endpoint endpoint(ip, address.port);
  try {
    // The first socket of an event loop makes its I/O driver, which can fail for want of
    // descriptors like the socket itself.
    tcp::acceptor acceptor(ctx);
    if (acceptor.open(endpoint.protocol(), ec); ec) return Error::from(ec);
    // Has to come before bind(), which is where address reuse takes effect.
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return Error::from(ec);
    if (acceptor.bind(endpoint, ec); ec) return Error::from(ec);
    if (acceptor.listen(128, ec); ec) return Error::from(ec);
    return acceptor;
  } catch (const boost::system::system_error& e) {
    return Error::from(e.code());
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::function<asio::io_context&()> pick,
                                  std::shared_ptr<const std::vector<Route>> routes, Limits limits,
                                  ListenerOptions options) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Called once per attempt, failed ones included, since the socket must be tied to its context
    // before the accept.
    asio::io_context& target = pick();
    auto [ec, socket] = co_await acceptor.async_accept(target, token);
    if (ec) {
      if (is_skippable_accept_error(ec)) continue;
      if (options.accept_failures != nullptr) options.accept_failures->add(1);
      if (is_descriptor_exhaustion(ec) && options.reserve && options.reserve->release_one()) continue;
      QW_ERROR(log::target::http, "accept error: " + describe(ec));
      // The connection that could not be accepted may still be queued, so retrying at once could
      // fail again and spin.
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
  boost::system::error_code peer_ec;
  Peer peer{socket.remote_endpoint(peer_ec).address()};
  beast::tcp_stream stream(std::move(socket));
  Exchange exchange(*routes, limits, std::move(peer));
  // One deadline covers all reads of a request: a client sending a byte at a time does not extend
  // it.
  stream.expires_after(limits.request_timeout);
  for (;;) {
    Exchange::Step step = exchange.next();
    if (step.action == Exchange::Action::read) {
      auto [ec, n] = co_await stream.async_read_some(exchange.read_buffer(), token);
      exchange.received(n);
      // End of input does not leave the loop: next() still has to settle what was already
      // buffered.
      if (ec == asio::error::eof) exchange.end_of_input();
      else if (ec) break;  // silence (the time-out) or a broken connection: nothing to answer
      continue;
    }
    if (step.action == Exchange::Action::close) break;
    stream.expires_after(step.write_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(step.answer), token);
    if (ec) break;
    if (step.after == Exchange::After::upgrade) {
      // The request deadline must not follow the socket to its new owner; returning here also
      // skips the shutdown below.
      stream.expires_never();
      step.response.upgrade(stream.release_socket(), exchange.leftover());
      co_return;
    }
    if (step.after == Exchange::After::close) break;
    stream.expires_after(limits.request_timeout);
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace qw::http
