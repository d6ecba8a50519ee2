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
  ring_.publish(make_payload(std::string(bytes)));
  return true;
}

Result<std::unique_ptr<NatsEdge>> NatsEdge::start(const NatsSection& settings, Ring& ring,
                                                  std::shared_ptr<std::atomic<bool>> upstream_connected) {
  std::unique_ptr<NatsEdge> self(new NatsEdge(ring, std::move(upstream_connected)));
  metrics::global().nats_received.add(0);  // exposed from the start
  NatsEdge* raw = self.get();
  auto connection = NatsConnection::open(
      settings, {[raw](bool up) { raw->upstream(up); },
                 [raw](natsSubscription* sub, natsStatus status) { raw->async_error(sub, status); }});
  if (!connection) return std::move(connection.error()).context("starting the NATS edge");
  self->nats_ = std::move(*connection);
  // The subscription is made at once and renewed by the client library on every reconnect.
  natsStatus st = natsConnection_Subscribe(&self->subscription_, self->nats_->get(), settings.subject.c_str(),
                                           on_message, raw);
  if (st != NATS_OK) {
    return Error(natsStatus_GetText(st)).context("subscribing to " + settings.subject).context("starting the NATS edge");
  }
  QW_INFO(log::target::nats, "NATS edge subscribed", {"subject", settings.subject});
  self->subscribed();
  return self;
}

NatsEdge::~NatsEdge() {
  if (subscription_ != nullptr) {
    natsSubscription_Unsubscribe(subscription_);
    natsSubscription_Destroy(subscription_);
  }
  nats_.reset();  // waits for the client library's threads, so no callback is left running
}

void NatsEdge::upstream(bool up) {
  std::lock_guard lock(state_mutex_);
  connection_up_ = up;
  show_state();
}

void NatsEdge::subscribed() {
  // Healthy only once the server has the subscription; on a reconnect the client library
  // renews it before it reports the connection up.
  if (nats_->up()) natsConnection_FlushTimeout(nats_->get(), 2000);
  std::lock_guard lock(state_mutex_);
  subscribed_ = true;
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
  edge->intake_.take(std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
  natsMsg_Destroy(msg);
}

}  // namespace qw
