// The connection to NATS made from the [nats] settings. It connects in the background when
// NATS is not reachable at start and reconnects with back-off for ever: the client library
// retries lost connections itself, and when it gives one up for good (a TLS or authorisation
// failure, say) a new connection replaces it after the same back-off. It keeps the
// `quarrywind_server_nats_connected` gauge current and logs every change of state, showing
// server URLs without their credentials.
#pragma once

#include "error.hpp"
#include "metrics/metrics.hpp"
#include "nats/settings.hpp"

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>

namespace qw {

// The drop reason of a failed publish.
metrics::NatsDrop publish_drop_reason(natsStatus status);

class NatsConnection {
public:
  // Called on the client library's threads, or on the connection's own supervising thread.
  struct Observer {
    // `true` after every (re)connect, `false` after every loss.
    std::function<void(natsConnection*, bool up)> state;
    // Errors the library reports outside any call of ours (a slow consumer, a permissions
    // violation, say), with the server's text when it sent one.
    std::function<void(natsSubscription*, natsStatus, std::string_view text)> async_error;
    // A new connection exists (the first one, or one replacing a connection given up):
    // make its subscriptions. `released` comes before a connection is destroyed.
    std::function<void(natsConnection*)> opened;
    std::function<void()> released;
  };

  // Fails only for settings the client library refuses (an unreadable certificate, say);
  // an unreachable server is retried in the background.
  static Result<std::unique_ptr<NatsConnection>> open(const NatsSection& settings, Observer observer);

  // Closes the connection and waits for the client library's threads to end, so that no
  // callback runs afterwards. One connection per process.
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  // Runs `use` with the current connection, which is not replaced meanwhile.
  template <class Use>
  void with_connection(Use&& use) {
    std::shared_lock lock(replace_mutex_);
    use(connection_.load(std::memory_order_acquire));  // null while a replacement fails
  }

  bool up() const { return up_.load(std::memory_order_acquire); }

private:
  explicit NatsConnection(Observer observer) : observer_(std::move(observer)) {}

  // Makes a connection; false (with the library's error) when the attempt was refused.
  bool connect(Error* error);
  void supervise();
  void changed(natsConnection* nc, bool up, const char* message);
  static void on_connected(natsConnection* nc, void* self);
  static void on_reconnected(natsConnection* nc, void* self);
  static void on_disconnected(natsConnection* nc, void* self);
  static void on_closed(natsConnection* nc, void* self);
  static void on_error(natsConnection* nc, natsSubscription* sub, natsStatus status, void* self);
  static std::int64_t reconnect_delay(natsConnection* nc, int attempts, void* self);

  Observer observer_;
  natsOptions* options_ = nullptr;
  std::shared_mutex replace_mutex_;         // held exclusively while connection_ is replaced
  std::atomic<natsConnection*> connection_{nullptr};
  std::atomic<bool> up_{false};
  std::atomic<bool> closing_{false};
  // The supervising thread waits for the library to give a connection up.
  std::mutex supervisor_mutex_;
  std::condition_variable supervisor_wake_;
  bool given_up_ = false;                   // guarded by supervisor_mutex_
  std::atomic<int> failed_rounds_{0};
  std::thread supervisor_;
};

}  // namespace qw
