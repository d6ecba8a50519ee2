#include "nats/edge.hpp"

#include "ipc.hpp"
#include "log.hpp"
#include "text.hpp"

#include <string>

namespace qw {

bool refuses_subscription(std::string_view error, std::string_view subject) {
  // The server's words: Permissions Violation for Subscription to "<subject>", then perhaps
  // the queue group or the subscription's id.
  constexpr std::string_view kRefusal = "permissions violation for subscription to \"";
  const auto at = text::ascii_lower(error).find(kRefusal);
  if (at == std::string::npos) return false;
  const std::string_view quoted = error.substr(at + kRefusal.size());
  return quoted.starts_with(subject) && quoted.substr(subject.size()).starts_with('"');
}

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
      settings, {[raw](natsConnection* nc, bool up) { raw->upstream(nc, up); },
                 [raw](natsSubscription* sub, natsStatus status, std::string_view text) {
                   raw->async_error(sub, status, text);
                 },
                 [raw](natsConnection* nc) { raw->subscribe(nc); }, [raw] { raw->unsubscribe(); }});
  if (!connection) return std::move(connection.error()).context("starting the NATS edge");
  self->nats_ = std::move(*connection);
  return self;
}

NatsEdge::~NatsEdge() {
  nats_.reset();  // releases the subscription and waits for the client library's threads
}

void NatsEdge::upstream(natsConnection* nc, bool up) {
  std::uint64_t session = 0;
  {
    std::lock_guard lock(state_mutex_);
    connection_up_ = up;
    if (!up) {
      // The server forgets subscriptions with the connection; the next one starts afresh.
      ++session_;
      confirmed_ = false;
      refused_ = false;
    }
    session = session_;
    show_state();
  }
  if (up) confirm(nc, session);
}

void NatsEdge::confirm(natsConnection* nc, std::uint64_t session) {
  // The server answers only after handling the subscription sent (or renewed) before, so a
  // refusal is the connection's last error by then: the library clears that at every
  // reconnect. Without an answer in time the subscription counts as in place; a refusal that
  // comes later, or that a later error hides, still reaches async_error.
  natsConnection_FlushTimeout(nc, 2000);
  const char* error = nullptr;
  const bool refusal = natsConnection_GetLastError(nc, &error) == NATS_NOT_PERMITTED && error != nullptr &&
                       refuses_subscription(error, subject_);
  std::lock_guard lock(state_mutex_);
  if (session != session_ || !connection_up_ || !subscribed_) return;  // lost meanwhile
  if (refusal) {
    note_refusal(error);
  } else {
    confirmed_ = true;
    if (!refused_ && !announced_) {
      announced_ = true;
      QW_INFO(log::target::nats, "NATS edge subscribed", {"subject", subject_});
    }
  }
  show_state();
}

void NatsEdge::subscribe(natsConnection* nc) {
  {
    // A new connection: its first (re)connect confirms the subscription.
    std::lock_guard lock(state_mutex_);
    confirmed_ = refused_ = announced_ = false;
  }
  // The client library renews the subscription on every reconnect of this connection.
  const natsStatus st = natsConnection_Subscribe(&subscription_, nc, subject_.c_str(), on_message, this);
  if (st != NATS_OK) {
    QW_ERROR(log::target::nats, "NATS subscribe failed", {"subject", subject_}, {"error", natsStatus_GetText(st)});
    return;
  }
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

void NatsEdge::note_refusal(std::string_view error) {
  if (!refused_) QW_ERROR(log::target::nats, "NATS subscribe refused", {"subject", subject_}, {"error", error});
  refused_ = true;
  announced_ = false;
}

void NatsEdge::show_state() {
  const bool up = connection_up_ && subscribed_ && confirmed_ && !refused_;
  if (!up && !ever_up_) return;  // the gauge appears once upstream is first connected
  ever_up_ = true;
  // The gauge before the flag: whoever sees /health change sees the gauge already set.
  metrics::global().translator_connected.set(up ? 1 : 0);
  upstream_connected_->store(up, std::memory_order_release);
}

void NatsEdge::async_error(natsSubscription* sub, natsStatus status, std::string_view text) {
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
  if (status == NATS_NOT_PERMITTED && refuses_subscription(text, subject_)) {
    // The server refused the subscription (or withdrew it, its permissions reloaded), possibly
    // after confirm() had its answer.
    std::lock_guard lock(state_mutex_);
    note_refusal(text);
    show_state();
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
