#include "nats/forwarder.hpp"

#include "log.hpp"
#include "metrics/metrics.hpp"
#include "runtime.hpp"

#include <boost/asio/post.hpp>

namespace qw {

namespace {
// What one wake-up takes from the ring before publishing it.
constexpr std::size_t kBatchItems = 256;
constexpr std::size_t kBatchBytes = 1 << 20;
}  // namespace

NatsForwarder::NatsForwarder(const NatsSection& settings, Ring& ring)
    : ring_(ring),
      subject_(settings.subject),
      hold_while_disconnected_(settings.reconnect_buffer_bytes > 0),
      work_(context_.get_executor()),
      hub_(context_, ring),
      position_(ring.subscribe()) {}

Result<std::unique_ptr<NatsForwarder>> NatsForwarder::start(const NatsSection& settings, Ring& ring) {
  std::unique_ptr<NatsForwarder> self(new NatsForwarder(settings, ring));
  ring.add_hub(self->hub_);
  metrics::global().nats_forwarded.add(0);  // exposed from the start
  auto connection = NatsConnection::open(settings, {});
  if (!connection) return std::move(connection.error()).context("starting the NATS forwarder");
  self->nats_ = std::move(*connection);
  QW_INFO(log::target::nats, "NATS forwarding", {"subject", settings.subject});
  boost::asio::post(self->context_, [f = self.get()] { f->on_ring_ready(); });
  self->thread_ = std::thread([c = &self->context_] { run_event_loop(*c, "NATS forwarder"); });
  return self;
}

NatsForwarder::~NatsForwarder() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
  nats_.reset();
  ring_.unsubscribe();
}

void NatsForwarder::on_ring_ready() {
  for (;;) {
    batch_.clear();
    if (std::uint64_t lagged = ring_.take(position_, batch_, kBatchItems, kBatchBytes)) {
      lost(metrics::NatsDrop::lagged, lagged, "fell more than the ring's size behind the translator");
    }
    if (batch_.empty()) break;
    for (const PayloadPtr& payload : batch_) forward(*payload);
  }
  batch_.clear();
  hub_.park(*this, position_);
}

void NatsForwarder::forward(const Payload& payload) {
  natsStatus status = NATS_CONNECTION_DISCONNECTED;  // unless it is sent
  nats_->with_connection([&](natsConnection* nc) {
    if (nc == nullptr) return;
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
  lost_in_a_row_ += count;
}

}  // namespace qw
