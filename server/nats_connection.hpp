// One connection to NATS made from the [nats] settings. It connects in the background when
// NATS is not reachable at start, reconnects with back-off for ever, keeps the
// `quarrywind_server_nats_connected` gauge current and logs every change of state, showing
// server URLs without their credentials.
#pragma once

#include "error.hpp"
#include "metrics.hpp"
#include "nats_settings.hpp"

#include <nats/nats.h>

#include <atomic>
#include <functional>
#include <memory>

namespace qw {

// The drop reason of a failed publish.
metrics::NatsDrop publish_drop_reason(natsStatus status);

class NatsConnection {
public:
  // Called on the client library's threads: `up` after every (re)connect and `false` after
  // every loss; `async_error` for errors the library reports outside any call of ours.
  struct Observer {
    std::function<void(bool up)> state;
    std::function<void(natsSubscription*, natsStatus)> async_error;
  };

  // Fails only for settings the client library refuses (an unreadable certificate, say);
  // an unreachable server is retried in the background.
  static Result<std::unique_ptr<NatsConnection>> open(const NatsSection& settings, Observer observer);

  // Closes the connection and waits for the client library's threads to end, so that no
  // callback runs afterwards. One connection per process.
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  natsConnection* get() const { return connection_; }
  bool up() const { return up_.load(std::memory_order_acquire); }

private:
  explicit NatsConnection(Observer observer) : observer_(std::move(observer)) {}

  void changed(natsConnection* nc, bool up, const char* message);
  static void on_connected(natsConnection* nc, void* self);
  static void on_reconnected(natsConnection* nc, void* self);
  static void on_disconnected(natsConnection* nc, void* self);
  static void on_error(natsConnection* nc, natsSubscription* sub, natsStatus status, void* self);
  static std::int64_t reconnect_delay(natsConnection* nc, int attempts, void* self);

  Observer observer_;
  natsOptions* options_ = nullptr;
  natsConnection* connection_ = nullptr;
  std::atomic<bool> up_{false};
  std::atomic<bool> closing_{false};
};

}  // namespace qw
