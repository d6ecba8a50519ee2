/*
 * Builds the two handlers of the metrics listener; both look up current state on each request, so
 * the table can be made once at start and shared.
 */
#include "metrics/routes.hpp"

#include "metrics/metrics.hpp"

namespace qw {

std::vector<http::Route> metrics_routes(std::shared_ptr<const std::atomic<bool>> translator_connected) {
  std::vector<http::Route> routes;
  routes.push_back({"/metrics", [](const http::Request&) { return http::text(200, metrics::global().expose()); }});
  // The handler shares ownership of the flag and reads through it unchecked, so the pointer must
  // not be null.
  routes.push_back({"/health", [flag = std::move(translator_connected)](const http::Request&) {
                      return flag->load(std::memory_order_acquire) ? http::text(200, "ok\n")
                                                                   : http::text(503, "translator disconnected\n");
                    }});
  return routes;
}

}  // namespace qw
