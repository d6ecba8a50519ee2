/*
 * Sends each payload read from the ring to one NATS subject. start() opens the connection before
 * it starts the consumer's thread, so take() finds nats_ set. From then on batches go through
 * take() to forward(), and whatever cannot be published ends in lost(), counted and not tried
 * again here. lost_in_a_row_ ties the two ends together: lost() raises it and the next successful
 * publish clears it.
 */
#include "nats/forwarder.hpp"

#include "log.hpp"
#include "metrics/metrics.hpp"

namespace qw {

namespace {
// What one wake-up takes from the ring before publishing it.
constexpr std::size_t kBatchItems = 256;
constexpr std::size_t kBatchBytes = 1 << 20;
}  // namespace

NatsForwarder::NatsForwarder(const NatsSection& settings, Ring& ring)
    : subject_(settings.subject),
      hold_while_disconnected_(settings.reconnect_buffer_bytes > 0),
      consumer_(ring, kBatchItems, kBatchBytes) {}

Result<std::unique_ptr<NatsForwarder>> NatsForwarder::start(const NatsSection& settings, Ring& ring) {
  std::unique_ptr<NatsForwarder> self(new NatsForwarder(settings, ring));
  metrics::global().nats_forwarded.add(0);  // exposed from the start
  auto connection = NatsConnection::open(settings, {});
  if (!connection) return std::move(connection.error()).context("starting the NATS forwarder");
  self->nats_ = std::move(*connection);
  QW_INFO(log::target::nats, "NATS forwarding", {"subject", settings.subject});
  self->consumer_.start("NATS forwarder", [f = self.get()](std::uint64_t lagged, std::vector<PayloadPtr>& batch,
                                                           std::uint64_t) { f->take(lagged, batch); });
  return self;
}

NatsForwarder::~NatsForwarder() {
  // The consumer's thread uses nats_ through forward(), so it must end before the connection goes.
  consumer_.stop();
  nats_.reset();
}

void NatsForwarder::take(std::uint64_t lagged, const std::vector<PayloadPtr>& batch) {
  if (lagged > 0) lost(metrics::NatsDrop::lagged, lagged, "fell more than the ring's size behind the translator");
  for (const PayloadPtr& payload : batch) forward(*payload);
}

void NatsForwarder::forward(const Payload& payload) {
  natsStatus status = NATS_CONNECTION_DISCONNECTED;  // unless it is sent
  nats_->with_connection([&](natsConnection* nc) {
    if (nc == nullptr) return;
    // With a reconnect buffer of 0 an event must not reach the library while the link is down.
    // Returning here leaves status at NATS_CONNECTION_DISCONNECTED, so the event is counted as
    // lost.
    if (!hold_while_disconnected_ && natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) return;
    const std::string_view bytes = payload.bytes();
    status = natsConnection_Publish(nc, subject_.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  });
  if (status != NATS_OK) {
    lost(publish_drop_reason(status), 1, natsStatus_GetText(status));
    return;
  }
  metrics::global().nats_forwarded.add(1);
  if (lost_in_a_row_ > 0) {
    QW_INFO(log::target::nats, "NATS forwarding resumed", {"dropped", lost_in_a_row_});
    lost_in_a_row_ = 0;
  }
}

void NatsForwarder::lost(metrics::NatsDrop reason, std::uint64_t count, const char* error) {
  metrics::global().nats_drop(reason).add(count);
  // One record per run of losses, and one when forwarding succeeds again.
  if (lost_in_a_row_ == 0) {
    QW_WARN(log::target::nats, "NATS forwarding failed; dropping events",
            {"reason", metrics::to_string(reason)}, {"error", error});
  }
  // Counts events, not calls: a lag of 40 followed by 2 failed publishes gives one warning, and
  // the next success reports 42 dropped.
  lost_in_a_row_ += count;
}

}  // namespace qw
