// The service's metrics: atomic cells that appear in the exposition from their first
// use on, and the Prometheus text exposition of them.
#pragma once

#include "hot_path.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qw::metrics {

// One sample cell. `used` turns true on first use and never back.
template <class T>
class Cell {
public:
  void add(T amount) {
    mark_used();
    value_.fetch_add(amount, std::memory_order_relaxed);
  }
  void sub(T amount) {
    mark_used();
    value_.fetch_sub(amount, std::memory_order_relaxed);
  }
  void set(T value) {
    mark_used();
    value_.store(value, std::memory_order_relaxed);
  }
  T value() const { return value_.load(std::memory_order_relaxed); }
  bool used() const { return used_.load(std::memory_order_acquire); }

private:
  void mark_used() {
    if (!used_.load(std::memory_order_relaxed)) used_.store(true, std::memory_order_release);
  }
  std::atomic<T> value_{0};
  std::atomic<bool> used_{false};
};

using Counter = Cell<std::uint64_t>;
using Gauge = Cell<std::int64_t>;

// `stalled` is counted only with [server.subscriber_socket] stall_timeout_secs set.
enum class Dropout { lagged = 0, send_failed = 1, uds_disconnected = 2, stalled = 3 };
enum class Listener { metrics = 0, subscribe = 1 };
// The [server.subscriber_limits] cap that refused a subscriber.
enum class RefusedBy { address = 0, total = 1 };

// Why a message of the NATS link was not forwarded (publishing node) or not taken (edge).
enum class NatsDrop { lagged = 0, disconnected = 1, too_large = 2, error = 3, slow_consumer = 4 };
inline constexpr std::array<std::string_view, 5> kNatsDropReasons = {"lagged", "disconnected", "too_large", "error",
                                                                      "slow_consumer"};
inline std::string_view to_string(NatsDrop reason) { return kNatsDropReasons[static_cast<std::size_t>(reason)]; }

// A counter family with a fixed set of label values; each cell is exposed from its first use.
template <std::size_t N>
struct LabelledCounter {
  std::array<Counter, N> cells;
};

class Registry {
public:
  Gauge subscribers_connected;
  Counter subscribers_total;
  LabelledCounter<2> events_sent;  // compressed = "false", "true"
  LabelledCounter<4> dropouts;     // reason = "lagged", "send_failed", "uds_disconnected", "stalled"
  Gauge translator_connected;
  Counter bytes_sent;
  LabelledCounter<2> accept_failures;  // listener = "metrics", "subscribe"
  // With server.diagnostics on: payloads read from the source, and those that do not decode.
  Counter payloads_received;
  Counter payloads_undecodable;
  // Subscribers to which nothing could be written for a while (server.diagnostics).
  Gauge subscribers_stalled;
  // Subscriber connections refused by a cap; only a configured cap's cell is ever used.
  LabelledCounter<2> subscribers_refused;  // cap = "address", "total"
  // The NATS link's metrics; only a node with a [nats] table ever uses them.
  Gauge nats_connected;
  Counter nats_forwarded;
  Counter nats_received;
  LabelledCounter<5> nats_dropped;  // reason = kNatsDropReasons
  // The history's metrics; only a node with a [history] table ever uses them.
  Gauge history_bytes;
  Gauge history_payloads;
  Gauge history_oldest_time_us;
  Counter history_lost;
  Counter history_write_errors;
  Counter history_damaged;
  Counter history_time_ahead;
  Counter history_unreserved;
  Gauge replay_sessions;
  Counter replayed_payloads;

  Counter& events_sent_cell(bool compressed) { return events_sent.cells[compressed ? 1 : 0]; }
  Counter& dropout(Dropout reason) { return dropouts.cells[static_cast<std::size_t>(reason)]; }
  Counter& accept_failure(Listener listener) { return accept_failures.cells[static_cast<std::size_t>(listener)]; }
  Counter& subscriber_refused(RefusedBy cap) { return subscribers_refused.cells[static_cast<std::size_t>(cap)]; }
  Counter& nats_drop(NatsDrop reason) { return nats_dropped.cells[static_cast<std::size_t>(reason)]; }

  // Prometheus text format 0.0.4: families by name, samples by label value.
  std::string expose() const;
};

// The process-wide registry (counted on every subscriber's turn: see hot_path.hpp).
QW_HOT_PATH Registry& global();

}  // namespace qw::metrics
