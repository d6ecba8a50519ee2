// The metrics listener's routes, with no I/O: GET /metrics (the registry's exposition) and
// GET /health (200 "ok" while the translator is connected, else 503).
#pragma once

#include "http/exchange.hpp"

#include <atomic>
#include <memory>
#include <vector>

namespace qw {

std::vector<http::Route> metrics_routes(std::shared_ptr<const std::atomic<bool>> translator_connected);

}  // namespace qw
