// The second listener: GET /metrics (Prometheus text) and GET /health (translator link up?).
#pragma once

#include "socket_address.hpp"
#include "error.hpp"
#include "http/listener.hpp"
#include "metrics/routes.hpp"
#include "runtime.hpp"

#include <atomic>
#include <memory>

namespace qw {

// Binds, logs that it listens, and leaves its accept loop running on a worker. A bind
// failure comes back as the operating system's error.
// A few descriptors are held in reserve for it, so /metrics and /health still answer when
// subscribers have used up the process's descriptor table.
Status start_metrics_server(Runtime& runtime, const SocketAddress& bind,
                            std::shared_ptr<const std::atomic<bool>> translator_connected, http::Limits limits);

}  // namespace qw
