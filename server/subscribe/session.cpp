#include "subscribe/session.hpp"

#include "history/replay_source.hpp"
#include "log.hpp"
#include "metrics/metrics.hpp"
#include "prefetch.hpp"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <sys/socket.h>

namespace qw {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long a refused connection waits for the client to close after the close frame.
constexpr auto kCloseLinger = std::chrono::seconds(5);

namespace {
// The ring from now on; stored payloads first when the subscriber asked for a cursor (or an
// event stream resumes) and the node keeps a history, the ring then continuing exactly where
// the replay ended.
std::unique_ptr<ItemSource> open_source(const SubscribeState& state, std::size_t worker, const Filters& filters,
                                        const std::optional<EventStreamStart>& stream,
                                        const asio::any_io_executor& executor) {
  Hub& hub = *state.hubs[worker];
  if (state.history != nullptr) {
    if (stream && stream->after_seq) {
      return std::make_unique<ReplayFeed>(*state.history, ReplayStart::after_seq(*stream->after_seq), *state.events,
                                          hub, executor);
    }
    if (filters.cursor) {
      return std::make_unique<ReplayFeed>(*state.history, ReplayStart::at_time(*filters.cursor), *state.events, hub,
                                          executor);
    }
  }
  return std::make_unique<HubReader>(*state.events, hub);
}

// Event ids: history sequence numbers when there is a history, ring positions otherwise.
event_stream::Ids event_ids(const SubscribeState& state) {
  if (state.history == nullptr) return {event_stream::Ids::kRing, 0};
  return {event_stream::Ids::kHistory, state.history->seq_for(0)};
}
}  // namespace

Session::Session(tcp::socket socket, Filters filters, const SubscribeState& state, std::size_t worker,
                 const std::optional<EventStreamStart>& stream, std::shared_ptr<void> counted)
    : counted_(std::move(counted)),
      sender_(*state.senders[worker]),
      source_(open_source(state, worker, filters, stream, socket.get_executor())),
      socket_(std::move(socket)),
      outbox_(*source_, std::move(filters), state.compressor),
      ring_(*state.events),
      stall_(state.stalls, socket_.get_executor()),
      updates_(state.filter_updates),
      update_rate_(updates_ ? updates_->max_per_minute : 1),
      linger_(socket_.get_executor()),
      log_end_(state.log_connection_ends) {
  if (updates_) reader_.keep_messages(updates_->max_message_bytes);
  if (stream) {
    outbox_.frame_as_events(event_ids(state));
    heartbeat_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    heartbeat_interval_ = std::chrono::seconds(state.event_stream ? state.event_stream->heartbeat_secs
                                                                  : EventStreamSection{}.heartbeat_secs);
  }
  // Connected guard: raised here, lowered in the destructor however the session ends.
  auto& m = metrics::global();
  m.subscribers_connected.add(1);
  m.subscribers_total.add(1);
  if (log_end_) {
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
}

Session::~Session() {
  metrics::global().subscribers_connected.sub(1);
  if (log_end_) {
    QW_DEBUG(log::target::ws_server, "subscriber connection ended", {"peer", peer_},
             {"reason", end_reason_ != nullptr ? end_reason_ : "service stopped"}, {"messages_sent", sent_},
             {"lagged", lagged_});
  }
}

void Session::start(std::string received) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return;
  stall_.start(
      weak_from_this(),
      [this] {
        metrics::global().dropout(metrics::Dropout::stalled).add(1);
        end("stalled");
      },
      socket_.native_handle());
  if (!received.empty() && !consume(received)) return;
  wait_readable();
  if (heartbeat_) {
    last_sent_ = std::chrono::steady_clock::now();  // the answer's head just went out
    arm_heartbeat();
  }
  pump();
}

// ---- forwarding --------------------------------------------------------------------------

// A pong owed goes out with the next batch, whatever the source brings.
bool Session::wants(const Payload& item) const { return outbox_.pong_owed() || outbox_.wants(item); }

void Session::prefetch() const {
  // The shared count sits just before the session: make_shared puts them in one block (a
  // wrong guess of where would only waste a hint).
  prefetch_bytes<16>(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(this) - 16));
  outbox_.prefetch();
}

void Session::on_more() {
  // The reference that held the session while it waited holds it through the turn, and goes
  // back to waiting with it: a turn that parks again updates no count.
  std::shared_ptr<Session> self = std::move(parked_self_);
  turn_self_ = &self;
  pump();
  turn_self_ = nullptr;
}

// Writes batch after batch until the source is drained (then it waits on it), a send is left
// to the sender (its report resumes), or the turn is over.
void Session::pump() {
  if (closed_ || sending_ || outbox_.in_flight()) return;
  outbox_.new_turn();
  for (;;) {
    if (outbox_.close_sent()) return end_after_close();
    const Outbox::Fill fill = outbox_.fill();
    if (fill.lost > 0) {
      metrics::global().dropout(metrics::Dropout::lagged).add(fill.lost);
      lagged_ += fill.lost;
    }
    switch (fill.step) {
      case Outbox::Step::yield:
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->pump(); });
        return;
      case Outbox::Step::idle:
        parked_self_ = turn_self_ != nullptr && *turn_self_ ? std::move(*turn_self_) : shared_from_this();
        source_->wait(*this);
        return;
      case Outbox::Step::send:
        if (!transmit()) return;
        break;
    }
  }
}

// Hands the batch to the sender until all of it is out (true); false when the sender finishes
// it later or the connection ended.
bool Session::transmit() {
  while (outbox_.in_flight()) {
    const send::Outcome outcome = sender_.send(socket_, outbox_.unsent(), *this);
    switch (outcome.kind) {
      case send::Outcome::Kind::pending:
        sending_ = true;
        stall_.waiting();
        return false;
      case send::Outcome::Kind::failed:
        send_failed();
        return false;
      case send::Outcome::Kind::sent:
        written(outcome.bytes);
        break;
    }
  }
  return true;
}

void Session::sent(std::size_t bytes) {
  sending_ = false;
  if (closed_) return close_socket();
  stall_.progress();
  written(bytes);
  if (transmit()) pump();
}

void Session::failed() {
  sending_ = false;
  if (closed_) return close_socket();
  send_failed();
}

// Counts what a batch delivered once the last of its bytes went out.
void Session::written(std::size_t bytes) {
  if (heartbeat_ && bytes > 0) last_sent_ = std::chrono::steady_clock::now();
  const auto done = outbox_.written(bytes);
  if (!done || done->messages == 0) return;
  sent_ += done->messages;
  auto& m = metrics::global();
  m.events_sent_cell(done->compressed).add(done->messages);
  m.bytes_sent.add(done->bytes);
}

void Session::send_failed() {
  metrics::global().dropout(metrics::Dropout::send_failed).add(1);
  end("send failed");
}

// ---- reading the client ------------------------------------------------------------------

void Session::wait_readable() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (self->closed_) return;
    if (ec) return self->end("read error");
    self->read_available();
  });
}

void Session::read_available() {
  if (lingering_) {
    if (drop_client_bytes()) wait_readable();
    return;
  }
  // Data frames are never kept, so one buffer per thread serves every session on it.
  thread_local char buffer[64 * 1024];
  for (;;) {
    if (lingering_) break;  // the close frame went out while consuming: drop the rest
    const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
    if (n > 0) {
      if (!consume(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
      if (static_cast<std::size_t>(n) < sizeof buffer) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return end(n == 0 ? "end of stream" : "read error");
  }
  wait_readable();
}

// Feeds client bytes to the frame reader; false when the connection has ended. An event
// stream's client has nothing to say after its request: its bytes are dropped.
bool Session::consume(std::string_view bytes) {
  if (heartbeat_) return !closed_;
  auto status = reader_.feed(
      bytes, [&](std::string_view payload) { outbox_.owe_pong(payload); },
      [&](const ws::ClientFrameReader::Message& message) { on_message(message); });
  if (status != ws::ClientFrameReader::Status::more) {
    end(status == ws::ClientFrameReader::Status::closed ? "closed by the client" : "protocol error");
    return false;
  }
  send_owed();
  return !closed_;
}

void Session::send_owed() {
  if ((outbox_.pong_owed() || refused_) && !outbox_.in_flight()) {
    source_->cancel_wait();
    auto self = std::move(parked_self_);
    pump();
  }
}

// ---- an event stream's heartbeat ---------------------------------------------------------

// One timer per stream, set once per interval whatever goes out meanwhile: it looks at when
// bytes last went out and sleeps until an interval after that.
void Session::arm_heartbeat() {
  heartbeat_->expires_at(last_sent_ + heartbeat_interval_);
  heartbeat_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && !self->closed_) self->heartbeat_due();
  });
}

void Session::heartbeat_due() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_sent_ >= heartbeat_interval_) {
    last_sent_ = now;  // the next look is an interval from now, whether this one goes out or not
    // A batch on its way (or waiting for room) is no silence: the stall watch looks after that.
    if (!sending_ && !outbox_.in_flight()) {
      outbox_.owe_heartbeat();
      send_owed();
      if (closed_) return;
    }
  }
  arm_heartbeat();
}

// A data message: with filter updates on, each must be one (see filter_update.hpp).
void Session::on_message(const ws::ClientFrameReader::Message& message) {
  using Kind = ws::ClientFrameReader::Message::Kind;
  if (refused_) return;
  switch (message.kind) {
    case Kind::none:
      return;
    case Kind::binary:
      return refuse("filter update must be a text message");
    case Kind::too_long:
      return refuse("filter update larger than " + std::to_string(updates_->max_message_bytes) + " bytes");
    case Kind::text:
      break;
  }
  if (!update_rate_.admit(UpdateRate::Clock::now())) {
    return refuse("too many filter updates: at most " + std::to_string(updates_->max_per_minute) + " a minute");
  }
  auto lists = parse_filter_update(message.text);
  if (!lists) return refuse(lists.error().message());
  // Everything published from here on is judged by the new filters; the rest by the old.
  if (!outbox_.change_filters(ring_.head(), with_lists(Filters{}, *lists))) {
    refuse("filter updates faster than the connection reads");
  }
}

void Session::refuse(std::string_view reason) {
  refused_ = true;
  outbox_.close(1008, close_reason(reason));
}

// The close frame went out. Closing the socket now would turn any byte the client sends
// later (a ping, its close answer) into a reset, which can cost it the events still queued and
// the close frame: shut our side instead, so the kernel sends them and then the end of stream,
// and drop what the client sends until it closes too, for a bounded time.
void Session::end_after_close() {
  if (lingering_ || closed_) return;
  lingering_ = true;
  stall_.stop();
  source_->cancel_wait();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  linger_.expires_after(kCloseLinger);
  linger_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return;
    // What arrived last is not left unread to turn the close into a reset.
    if (self->drop_client_bytes()) self->end("filter update refused");
  });
  // The read wait under way drops what the client sends (every path here leaves one waiting
  // or about to); the timer and that wait hold the session from now on.
  parked_self_.reset();
}

bool Session::drop_client_bytes() {
  thread_local char sink[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    end("filter update refused");  // the client's end of stream, or the connection broke
    return false;
  }
}

// ---- ending ------------------------------------------------------------------------------

void Session::end(const char* reason) {
  if (closed_) return;
  closed_ = true;
  end_reason_ = reason;
  stall_.stop();
  if (heartbeat_) heartbeat_->cancel();
  source_->cancel_wait();
  linger_.cancel();
  if (sending_) {
    // The sender still owes its report, and the kernel may hold a send for this descriptor:
    // keep the number ours (no new connection may get it) until the report, and cut the
    // connection now so the send ends soon.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
  } else {
    close_socket();
  }
  parked_self_.reset();  // may release the last reference: nothing may follow
}

void Session::close_socket() {
  boost::system::error_code ignored;
  socket_.close(ignored);  // pending waits complete with operation_aborted
}

}  // namespace qw
