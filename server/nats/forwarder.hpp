// The publishing side of the NATS link: every payload the translator link publishes on the
// ring is sent to the configured subject as one NATS message, unchanged. The forwarder reads
// the ring like a subscriber, on a thread of its own, so the translator link never waits for
// NATS: when the forwarder falls more than the ring's size behind it loses events (counted
// as "lagged"), as a slow subscriber would.
#pragma once

#include "error.hpp"
#include "nats/connection.hpp"
#include "nats/settings.hpp"
#include "ring_consumer.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qw {

class NatsForwarder final {
public:
  // Joins the ring and connects; call before anything is published on the ring.
  static Result<std::unique_ptr<NatsForwarder>> start(const NatsSection& settings, Ring& ring);

  // Call only after the ring's publishers have stopped.
  ~NatsForwarder();
  NatsForwarder(const NatsForwarder&) = delete;
  NatsForwarder& operator=(const NatsForwarder&) = delete;

private:
  NatsForwarder(const NatsSection& settings, Ring& ring);

  void take(std::uint64_t lagged, const std::vector<PayloadPtr>& batch);
  void forward(const Payload& payload);
  void lost(metrics::NatsDrop reason, std::uint64_t count, const char* error);

  const std::string subject_;
  const bool hold_while_disconnected_;
  // Owned by the consumer's thread once it runs.
  std::uint64_t lost_in_a_row_ = 0;
  std::unique_ptr<NatsConnection> nats_;
  RingConsumer consumer_;
};

}  // namespace qw
