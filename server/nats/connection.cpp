/*
 * Keeps one NATS connection alive across two kinds of loss. The client library reconnects by
 * itself and reports through the static callbacks, which get the object as a void pointer and pass
 * state changes to changed. When the library closes a connection for good, on_closed sets
 * given_up_ and wakes the supervising thread, which waits out a back-off, destroys the old
 * connection and makes another from the same options. given_up_ is guarded by supervisor_mutex_,
 * while replace_mutex_ keeps users of with_connection out during the swap.
 */
#include "nats/connection.hpp"

#include "log.hpp"

#include <random>
#include <string>
#include <vector>

namespace qw {

metrics::NatsDrop publish_drop_reason(natsStatus status) {
  switch (status) {
    case NATS_MAX_PAYLOAD: return metrics::NatsDrop::too_large;
    case NATS_INSUFFICIENT_BUFFER:  // the buffer kept while reconnecting is full
    case NATS_NOT_YET_CONNECTED:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_IO_ERROR: return metrics::NatsDrop::disconnected;
    default: return metrics::NatsDrop::error;
  }
}

namespace {

// The library's status text and, when it has one, its more detailed last error.
Error library_error(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  if (const char* detail = nats_GetLastError(nullptr); detail != nullptr && *detail != '\0' && text != detail) {
    text += ": ";
    text += detail;
  }
  return Error(text);
}

// The back-off before the next round, with its random part.
std::int64_t jittered_delay_ms(int failed_rounds) {
  thread_local std::minstd_rand random{std::random_device{}()};
  return nats_reconnect_delay_ms(failed_rounds, std::uniform_real_distribution<double>(0.0, 1.0)(random));
}

std::string connected_server(natsConnection* nc) {
  char url[512] = {0};
  if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) return {};
  return without_userinfo(url);
}

// Applies the settings to the library's options; the first refusal ends it.
natsStatus configure(natsOptions* o, const NatsSection& s, std::vector<const char*>& urls) {
  for (const auto& url : s.servers) urls.push_back(url.c_str());
  natsStatus st = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
  const std::string name = std::string("quarrywind-server ") + to_string(s.mode);
  if (st == NATS_OK) st = natsOptions_SetName(o, name.c_str());
  if (st == NATS_OK) st = natsOptions_SetMaxReconnect(o, -1);  // for ever
  if (st == NATS_OK) st = natsOptions_SetReconnectBufSize(o, static_cast<int>(s.reconnect_buffer_bytes));
  // A peer that vanished without closing shows within about 30 s.
  if (st == NATS_OK) st = natsOptions_SetPingInterval(o, 10000);
  // Pings go out every 10 s and two may stay unanswered, so the third interval ends the wait: 3 x
  // 10 s = 30 s.
  if (st == NATS_OK) st = natsOptions_SetMaxPingsOut(o, 2);
  if (st == NATS_OK && s.user) st = natsOptions_SetUserInfo(o, s.user->c_str(), s.password ? s.password->c_str() : "");
  if (st == NATS_OK && s.token) st = natsOptions_SetToken(o, s.token->c_str());
  const bool tls = s.tls_required || s.tls_ca_file || s.tls_cert_file;
  if (st == NATS_OK && tls) st = natsOptions_SetSecure(o, true);
  if (st == NATS_OK && s.tls_ca_file) st = natsOptions_LoadCATrustedCertificates(o, s.tls_ca_file->c_str());
  if (st == NATS_OK && s.tls_cert_file) {
    // The key file is read unchecked here, so settings with a certificate must also have a key.
    st = natsOptions_LoadCertificatesChain(o, s.tls_cert_file->c_str(), s.tls_key_file->c_str());
  }
  return st;
}

}  // namespace

Result<std::unique_ptr<NatsConnection>> NatsConnection::open(const NatsSection& settings, Observer observer) {
  std::unique_ptr<NatsConnection> self(new NatsConnection(std::move(observer)));
  auto failed = [](Error e) { return std::move(e).context("connecting to NATS"); };

  natsStatus st = natsOptions_Create(&self->options_);
  if (st != NATS_OK) return failed(library_error(st));
  std::vector<const char*> urls;
  st = configure(self->options_, settings, urls);
  NatsConnection* raw = self.get();
  if (st == NATS_OK) st = natsOptions_SetRetryOnFailedConnect(self->options_, true, on_connected, raw);
  if (st == NATS_OK) st = natsOptions_SetCustomReconnectDelay(self->options_, reconnect_delay, raw);
  if (st == NATS_OK) st = natsOptions_SetReconnectedCB(self->options_, on_reconnected, raw);
  if (st == NATS_OK) st = natsOptions_SetDisconnectedCB(self->options_, on_disconnected, raw);
  if (st == NATS_OK) st = natsOptions_SetClosedCB(self->options_, on_closed, raw);
  if (st == NATS_OK) st = natsOptions_SetErrorHandler(self->options_, on_error, raw);
  if (st != NATS_OK) return failed(library_error(st));

  // Set before connecting, so the gauge is exposed as 0 even if NATS is down, and a 1 from
  // on_connected is not overwritten.
  metrics::global().nats_connected.set(0);
  Error refused("");
  if (!self->connect(&refused)) return failed(std::move(refused));
  // Started last, so a refused first attempt leaves no thread to join; a connection given up in
  // the meantime has already set given_up_, which the first wait sees.
  self->supervisor_ = std::thread([raw] { raw->supervise(); });
  return self;
}

bool NatsConnection::connect(Error* error) {
  natsConnection* nc = nullptr;
  const natsStatus st = natsConnection_Connect(&nc, options_);
  // NATS_NOT_YET_CONNECTED is no refusal: the library goes on trying, and on_connected reports the
  // success later.
  if (st != NATS_OK && st != NATS_NOT_YET_CONNECTED) {
    *error = library_error(st);
    return false;
  }
  // Stored before the closed check below: on_closed ignores a connection that is not in
  // connection_, so a close before this store is caught only by that check.
  connection_ = nc;
  if (observer_.opened) observer_.opened(nc);
  if (natsConnection_IsClosed(nc)) {  // given up before on_closed could recognise it as current
    std::lock_guard lock(supervisor_mutex_);
    given_up_ = true;
  }
  if (st == NATS_OK) {
    changed(nc, true, "NATS connected");
  } else {
    QW_WARN(log::target::nats, "NATS not reachable; connecting in the background");
  }
  return true;
}

void NatsConnection::supervise() {
  std::unique_lock lock(supervisor_mutex_);
  for (;;) {
    supervisor_wake_.wait(lock, [&] { return given_up_ || closing_.load(); });
    if (closing_.load()) return;
    // fetch_add returns the old count, hence the + 1: after a successful connect, two give-ups
    // with no success between them ask for the delays of rounds 1 and 2.
    const std::int64_t ms = jittered_delay_ms(failed_rounds_.fetch_add(1) + 1);
    const char* why = nullptr;
    if (natsConnection* old = connection_.load(); old != nullptr) natsConnection_GetLastError(old, &why);
    QW_WARN(log::target::nats, "NATS connection given up; replacing it",
            {"error", why != nullptr ? why : "unknown"}, {"backoff_ms", static_cast<std::uint64_t>(ms)});
    if (supervisor_wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closing_.load(); })) return;
    // Cleared before the new attempt, so that a give-up of the new connection during connect is
    // kept for the next turn.
    given_up_ = false;
    // connect and on_closed take this mutex themselves, so holding it through the swap would
    // deadlock.
    lock.unlock();
    bool replaced = true;
    {
      std::unique_lock replacing(replace_mutex_);
      // Emptying connection_ first makes on_closed ignore a late close of the old connection,
      // which could otherwise set given_up_ again.
      if (natsConnection* old = connection_.exchange(nullptr); old != nullptr) {
        if (observer_.released) observer_.released();
        natsConnection_Destroy(old);
      }
      Error refused("");
      replaced = connect(&refused);
      if (!replaced) QW_WARN(log::target::nats, "NATS connect failed", {"error", refused.message()});
    }
    lock.lock();
    if (!replaced) given_up_ = true;  // again after the next delay; no connection meanwhile
  }
}

NatsConnection::~NatsConnection() {
  {
    std::lock_guard lock(supervisor_mutex_);
    // Set under the mutex so that the change cannot fall between the supervisor's check and its
    // sleep, where the wake-up would be lost.
    closing_.store(true, std::memory_order_release);
  }
  supervisor_wake_.notify_all();
  // Joined before the connection is taken, as the supervisor could otherwise still put a new one
  // in its place.
  if (supervisor_.joinable()) supervisor_.join();
  if (natsConnection* nc = connection_.exchange(nullptr); nc != nullptr) {
    if (observer_.released) observer_.released();
    natsConnection_Destroy(nc);
  }
  if (options_ != nullptr) natsOptions_Destroy(options_);
  // Callbacks hold a raw pointer to this object, so the wait, of at most 5 s, comes before its
  // members are destroyed.
  nats_CloseAndWait(5000);
}

// up_ and the gauge change before the observer runs, so it sees the new state if it calls up().
// Nothing is reported once closing has begun, and a success puts the back-off back to round 1.
void NatsConnection::changed(natsConnection* nc, bool up, const char* message) {
  if (closing_.load(std::memory_order_acquire)) return;
  if (up) failed_rounds_.store(0);
  up_.store(up, std::memory_order_release);
  metrics::global().nats_connected.set(up ? 1 : 0);
  if (up) {
    QW_INFO(log::target::nats, message, {"server", connected_server(nc)});
  } else {
    QW_WARN(log::target::nats, message);
  }
  if (observer_.state) observer_.state(nc, up);
}

void NatsConnection::on_connected(natsConnection* nc, void* self) {
  static_cast<NatsConnection*>(self)->changed(nc, true, "NATS connected");
}

void NatsConnection::on_reconnected(natsConnection* nc, void* self) {
  static_cast<NatsConnection*>(self)->changed(nc, true, "NATS reconnected");
}

void NatsConnection::on_disconnected(natsConnection* nc, void* self) {
  auto* c = static_cast<NatsConnection*>(self);
  // Only a connection that was up can be lost; a failed first attempt also lands here.
  if (c->up()) c->changed(nc, false, "NATS disconnected; reconnecting");
}

void NatsConnection::on_closed(natsConnection* nc, void* self) {
  auto* c = static_cast<NatsConnection*>(self);
  // Only the current connection matters: one replaced already may report late.
  if (c->closing_.load(std::memory_order_acquire) || nc != c->connection_.load()) return;
  if (c->up()) c->changed(nc, false, "NATS disconnected; reconnecting");
  {
    std::lock_guard lock(c->supervisor_mutex_);
    c->given_up_ = true;
  }
  c->supervisor_wake_.notify_all();
}

void NatsConnection::on_error(natsConnection* nc, natsSubscription* sub, natsStatus status, void* self) {
  auto* c = static_cast<NatsConnection*>(self);
  if (c->closing_.load(std::memory_order_acquire) || !c->observer_.async_error) return;
  // The library keeps the server's text as the connection's last error; a later error may
  // have replaced it already, and then it does not belong to this report.
  const char* text = nullptr;
  // When the last error has another status, the observer gets an empty text rather than words
  // about a different error.
  const bool same = natsConnection_GetLastError(nc, &text) == status && text != nullptr;
  c->observer_.async_error(sub, status, same ? std::string_view(text) : std::string_view());
}

// Uses the same back-off as supervise, but counts the library's own attempts rather than
// failed_rounds_; the library waits the returned time.
std::int64_t NatsConnection::reconnect_delay(natsConnection*, int attempts, void*) {
  const std::int64_t ms = jittered_delay_ms(attempts);
  QW_WARN(log::target::nats, "NATS connect failed; backing off", {"attempts", static_cast<std::uint64_t>(attempts)},
          {"backoff_ms", static_cast<std::uint64_t>(ms)});
  return ms;
}

}  // namespace qw
