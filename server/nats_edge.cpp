#include "nats_edge.hpp"

#include "ipc.hpp"
#include "log.hpp"

#include <string>

namespace qw {

bool EdgeIntake::take(std::string_view bytes) {
  if (bytes.size() > ipc::MAX_FRAME_BYTES) {
    metrics_.nats_drop(metrics::NatsDrop::too_large).add(1);
    return false;
  }
  metrics_.nats_received.add(1);
  sink_(make_payload(bytes));
  return true;
}

Result<std::unique_ptr<NatsEdge>> NatsEdge::start(const NatsSection& settings, PayloadSink sink,
                                                  std::shared_ptr<std::atomic<bool>> upstream_connected) {
  std::unique_ptr<NatsEdge> self(new NatsEdge(std::move(sink), std::move(upstream_connected)));
  self->subject_ = settings.subject;
  metrics::global().nats_received.add(0);  // exposed from the start
  NatsEdge* raw = self.get();
  auto connection = NatsConnection::open(
      settings, {[raw](bool up) { raw->upstream(up); },
                 [raw](natsSubscription* sub, natsStatus status) { raw->async_error(sub, status); },
                 [raw](natsConnection* nc) { raw->subscribe(nc); }, [raw] { raw->unsubscribe(); }});
  if (!connection) return std::move(connection.error()).context("starting the NATS edge");
  self->nats_ = std::move(*connection);
  return self;
}

NatsEdge::~NatsEdge() {
  nats_.reset();  // releases the subscription and waits for the client library's threads
}

void NatsEdge::upstream(bool up) {
  std::lock_guard lock(state_mutex_);
  connection_up_ = up;
  show_state();
}

void NatsEdge::subscribe(natsConnection* nc) {
  // The client library renews the subscription on every reconnect of this connection.
  const natsStatus st = natsConnection_Subscribe(&subscription_, nc, subject_.c_str(), on_message, this);
  if (st != NATS_OK) {
    QW_ERROR(log::target::nats, "NATS subscribe failed", {"subject", subject_}, {"error", natsStatus_GetText(st)});
    return;
  }
  // Healthy only once the server has the subscription.
  if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) natsConnection_FlushTimeout(nc, 2000);
  QW_INFO(log::target::nats, "NATS edge subscribed", {"subject", subject_});
  std::lock_guard lock(state_mutex_);
  subscribed_ = true;
  show_state();
}

void NatsEdge::unsubscribe() {
  if (subscription_ != nullptr) {
    natsSubscription_Destroy(subscription_);
    subscription_ = nullptr;
  }
  dropped_seen_.store(0);
  std::lock_guard lock(state_mutex_);
  subscribed_ = false;
  show_state();
}

void NatsEdge::show_state() {
  const bool up = connection_up_ && subscribed_;
  if (!up && !ever_up_) return;  // the gauge appears with the first connection
  ever_up_ = true;
  upstream_connected_->store(up, std::memory_order_relaxed);
  metrics::global().translator_connected.set(up ? 1 : 0);
}

void NatsEdge::async_error(natsSubscription* sub, natsStatus status) {
  if (status == NATS_SLOW_CONSUMER && sub != nullptr) {
    // The client library dropped messages it could not hand to us in time; count them all.
    std::int64_t dropped = 0;
    if (natsSubscription_GetDropped(sub, &dropped) == NATS_OK) {
      const std::int64_t before = dropped_seen_.exchange(dropped);
      if (dropped > before) {
        metrics::global().nats_drop(metrics::NatsDrop::slow_consumer).add(static_cast<std::uint64_t>(dropped - before));
      }
    }
    QW_WARN(log::target::nats, "NATS slow consumer; messages dropped", {"dropped", static_cast<std::uint64_t>(dropped)});
    return;
  }
  QW_WARN(log::target::nats, "NATS error", {"error", natsStatus_GetText(status)});
}

void NatsEdge::on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
  auto* edge = static_cast<NatsEdge*>(self);
  // Nothing may unwind into the C library: a message that cannot be taken (an allocation
  // failure, say) is lost, counted and logged, and the edge goes on with the next one.
  try {
    edge->intake_.take(std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
  } catch (...) {
    metrics::global().nats_drop(metrics::NatsDrop::error).add(1);
    QW_ERROR(log::target::nats, "NATS message could not be taken", {"error", describe_exception(std::current_exception())});
  }
  natsMsg_Destroy(msg);
}

}  // namespace qw
