// The edge side of the NATS link: events come from the configured subject instead of the
// translator's socket. Each message becomes a payload on the ring exactly as a translator
// frame would, under the same size limit; the rest of the service does not know the
// difference. The upstream-connected flag (what /health reports) and the
// `quarrywind_server_translator_connected` gauge mean "connected, subscribed and permitted":
// a subscription the NATS server refuses leaves the edge unhealthy however the connection is.
#pragma once

#include "error.hpp"
#include "metrics/metrics.hpp"
#include "nats/connection.hpp"
#include "nats/settings.hpp"
#include "publishing.hpp"
#include "ring.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qw {

// Admits messages from NATS: a message over the translator link's frame limit is refused and
// counted ("too_large"), every other one goes to `sink` unchanged, as a frame from the
// translator's socket would.
class EdgeIntake {
public:
  EdgeIntake(PayloadSink sink, metrics::Registry& metrics) : sink_(std::move(sink)), metrics_(metrics) {}

  // False when the message was refused.
  bool take(std::string_view bytes);

private:
  PayloadSink sink_;
  metrics::Registry& metrics_;
};

// True when `error`, a NATS server's error text, refuses a subscription to `subject`.
bool refuses_subscription(std::string_view error, std::string_view subject);

class NatsEdge {
public:
  static Result<std::unique_ptr<NatsEdge>> start(const NatsSection& settings, PayloadSink sink,
                                                  std::shared_ptr<std::atomic<bool>> upstream_connected);

  // Ends the subscription and the connection; no message reaches the ring afterwards.
  ~NatsEdge();
  NatsEdge(const NatsEdge&) = delete;
  NatsEdge& operator=(const NatsEdge&) = delete;

private:
  NatsEdge(PayloadSink sink, std::shared_ptr<std::atomic<bool>> upstream_connected)
      : intake_(std::move(sink), metrics::global()), upstream_connected_(std::move(upstream_connected)) {}

  void upstream(natsConnection* nc, bool up);
  // After every (re)connect: has the server taken the subscription?
  void confirm(natsConnection* nc, std::uint64_t session);
  void subscribe(natsConnection* nc);
  void unsubscribe();
  void note_refusal(std::string_view error);  // with state_mutex_ held
  void show_state();                          // with state_mutex_ held
  void async_error(natsSubscription* sub, natsStatus status, std::string_view text);
  static void on_message(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);

  EdgeIntake intake_;
  std::shared_ptr<std::atomic<bool>> upstream_connected_;
  std::atomic<std::int64_t> dropped_seen_{0};  // the library's count of slow-consumer drops so far
  // Upstream is "connected" once the connection is up, the subscription made, and the server
  // has answered since without refusing it. A loss of the connection starts a new session.
  std::mutex state_mutex_;
  bool connection_up_ = false;
  bool subscribed_ = false;
  bool confirmed_ = false;  // in this session
  bool refused_ = false;    // in this session
  bool announced_ = false;  // "NATS edge subscribed" logged since the subscription was made or refused
  std::uint64_t session_ = 0;
  bool ever_up_ = false;
  std::string subject_;
  natsSubscription* subscription_ = nullptr;  // owned by the connection's opened/released hooks
  std::unique_ptr<NatsConnection> nats_;
};

}  // namespace qw
