/*
 * Opens the metrics and health listener: binds, builds the routes, and spawns the accept loop on
 * worker 0 with limits taken from http::Limits::from_env. A bind error goes back to the caller,
 * while an exception that ends the loop later has no caller to reach and is logged by the
 * completion handler.
 */
#include "metrics_endpoint.hpp"

#include "http_server.hpp"
#include "log.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace qw {

Status start_metrics_server(Runtime& runtime, const SocketAddress& bind,
                            std::shared_ptr<const std::atomic<bool>> translator_connected) {
  boost::asio::io_context& home = runtime.worker(0);
  auto acceptor = http::bind(home, bind);
  if (!acceptor) return std::move(acceptor.error());

  auto routes = std::make_shared<const std::vector<http::Route>>(metrics_routes(std::move(translator_connected)));

  QW_INFO(log::target::metrics, "server metrics + health listening", {"bind", bind.to_string()});

  boost::asio::co_spawn(home,
                        http::accept_loop(std::move(*acceptor), [&runtime]() -> boost::asio::io_context& {
                          return runtime.next_worker();
                        }, std::move(routes), http::Limits::from_env()),
                        [](std::exception_ptr failure) {
                          // A null pointer means the loop returned without an exception, and then
                          // nothing is logged.
                          if (!failure) return;
                          std::string what = "unknown error";
                          try {
                            std::rethrow_exception(failure);
                          } catch (const std::exception& e) {
                            what = e.what();
                          } catch (...) {
                          }
                          QW_ERROR(log::target::metrics, "metrics server exited", {"error", what});
                        });
  return Unit{};
}

}  // namespace qw
