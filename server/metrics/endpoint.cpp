/*
 * Starts the HTTP listener for metrics and health on the given address. Binding comes first, so a
 * failure returns before anything is spawned; after that the route table is built and the accept
 * loop starts as a coroutine on worker 0, with a callback that picks a worker from the runtime.
 */
#include "metrics/endpoint.hpp"

#include "http/listener.hpp"
#include "log.hpp"
#include "metrics/metrics.hpp"
#include "supervise.hpp"

#include <boost/asio/co_spawn.hpp>

namespace qw {

namespace {
// Enough for a scrape and a probe at the same moment, with room to spare.
constexpr std::size_t kReservedDescriptors = 4;
}  // namespace

Status start_metrics_server(Runtime& runtime, const SocketAddress& bind,
                            std::shared_ptr<const std::atomic<bool>> translator_connected, http::Limits limits) {
  boost::asio::io_context& home = runtime.worker(0);
  auto acceptor = http::bind(home, bind);
  if (!acceptor) return std::move(acceptor.error());

  auto routes = std::make_shared<const std::vector<http::Route>>(metrics_routes(std::move(translator_connected)));

  QW_INFO(log::target::metrics, "server metrics + health listening", {"bind", bind.to_string()});

  http::ListenerOptions options;
  options.accept_failures = &metrics::global().accept_failure(metrics::Listener::metrics);
  options.reserve = std::make_shared<DescriptorReserve>(kReservedDescriptors);
  // The loop keeps a reference to the runtime, which must therefore outlive it.
  boost::asio::co_spawn(home,
                        http::accept_loop(std::move(*acceptor), [&runtime]() -> boost::asio::io_context& {
                          return runtime.next_worker();
                        }, std::move(routes), limits, std::move(options)),
                        fatal_when_ended(log::target::metrics, "metrics server exited"));
  return Unit{};
}

}  // namespace qw
