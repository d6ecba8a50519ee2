/*
 * Brings up the subscriber listener: bind first, then log what is configured, then build the
 * routes and spawn the accept loop. The loop runs on the main context and asks the runtime for a
 * worker context through a callback. Since the loop goes on after `serve_ws` returns, what it uses
 * later is moved or copied into it, except `runtime`, which is held by reference and must outlive
 * the loop.
 */
#include "subscribe/listener.hpp"

#include "log.hpp"
#include "metrics/metrics.hpp"
#include "subscribe/socket_options.hpp"
#include "supervise.hpp"

#include <boost/asio/co_spawn.hpp>
#include <zstd.h>

namespace qw {

Status serve_ws(boost::asio::io_context& main_context, Runtime& runtime, const SocketAddress& bind,
                std::shared_ptr<const SubscribeState> state, http::Limits limits,
                const SubscriberSocketSection& sockets, bool serve_dictionary) {
  auto acceptor = http::bind(main_context, bind);
  // A failed bind returns before anything is logged, counted or spawned.
  if (!acceptor) return std::move(acceptor.error());
  QW_INFO(log::target::ws_server, "WS server listening on /subscribe", {"bind", bind.to_string()});
  if (serve_dictionary) {
    // An empty dictionary does not stop the start: the route is still added and the operator is
    // warned here.
    const std::string& dictionary = state->compressor->dictionary();
    if (dictionary.empty()) {
      QW_WARN(log::target::ws_server, "no zstd dict in use; /dictionary answers 404");
    } else {
      QW_INFO(log::target::ws_server, "serving zstd dict on /dictionary",
              {"dict_id", std::uint64_t{ZSTD_getDictID_fromDict(dictionary.data(), dictionary.size())}});
    }
  }

  if (state->caps) {
    // Hides the `http::Limits` parameter of the same name inside this block; the accept loop below
    // gets the parameter.
    const SubscriberLimitsSection& limits = state->caps->limits();
    QW_INFO(log::target::ws_server, "subscriber connection caps", {"max_per_address", limits.max_per_address},
            {"max_total", limits.max_total}, {"ipv6_prefix_length", limits.ipv6_prefix_length},
            {"trusted_proxies", std::uint64_t{limits.trusted_proxies.size()}});
    // A configured cap's refusals are exposed from the start, at 0.
    auto& metrics = metrics::global();
    // A limit of 0 gets no series at the start, as no cap is configured there.
    if (limits.max_per_address != 0) metrics.subscriber_refused(metrics::RefusedBy::address).add(0);
    if (limits.max_total != 0) metrics.subscriber_refused(metrics::RefusedBy::total).add(0);
  }

  if (state->event_stream) {
    QW_INFO(log::target::ws_server, "serving event streams", {"path", state->event_stream->path},
            {"heartbeat_secs", state->event_stream->heartbeat_secs});
  }

  // `state` is moved away here, so each read of it has to come before this line.
  auto routes = std::make_shared<const std::vector<http::Route>>(subscriber_routes(std::move(state), serve_dictionary));
  http::ListenerOptions options;
  options.accept_failures = &metrics::global().accept_failure(metrics::Listener::subscribe);
  // `sockets` is captured by copy: the callback is used for accepted sockets after the caller's
  // reference may be gone.
  options.configure = [sockets](int fd) { configure_subscriber_socket(fd, sockets); };
  boost::asio::co_spawn(main_context,
                        http::accept_loop(std::move(*acceptor),
                                          [&runtime]() -> boost::asio::io_context& { return runtime.next_worker(); },
                                          std::move(routes), limits, std::move(options)),
                        fatal_when_ended(log::target::ws_server, "WS server exited"));
  return Unit{};
}

}  // namespace qw
