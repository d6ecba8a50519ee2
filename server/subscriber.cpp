#include "subscriber.hpp"

#include "log.hpp"
#include "metrics.hpp"
#include "outbox.hpp"
#include "replay_source.hpp"
#include "ws_codec.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <sys/uio.h>

namespace qw {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::size_t SubscribeState::worker_of(const asio::any_io_executor& executor) const {
  auto& context = asio::query(executor, asio::execution::context);
  for (std::size_t i = 0; i < hubs.size(); ++i) {
    if (&hubs[i]->context() == &context) return i;
  }
  return 0;
}

namespace {

// The socket side of one connection: moves the outbox's batches to the kernel (with sendmsg,
// or through the worker's io_uring sender), waits for room or for the ring, and reads the
// client's frames.
class Session final : public RingWaiter, public UringSendClient, public std::enable_shared_from_this<Session> {
public:
  Session(tcp::socket socket, Filters filters, const SubscribeState& state, std::size_t worker)
      : socket_(std::move(socket)),
        filters_(std::move(filters)),
        hub_(*state.hubs[worker]),
        source_(*state.events, hub_),
        replay_(replay_feed(state)),
        outbox_(replay_ ? static_cast<ItemSource&>(*replay_) : source_, filters_, state.compressor),
        uring_(state.senders.empty() ? nullptr : state.senders[worker]),
        stall_(state.stalls, socket_.get_executor()),
        log_end_(state.log_connection_ends) {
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

  ~Session() {
    metrics::global().subscribers_connected.sub(1);
    if (log_end_) {
      QW_DEBUG(log::target::ws_server, "subscriber connection ended", {"peer", peer_},
               {"reason", end_reason_ != nullptr ? end_reason_ : "service stopped"}, {"messages_sent", sent_},
               {"lagged", lagged_});
    }
  }

  void start(std::string received) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return;
    stall_.start(weak_from_this(), [this] {
      metrics::global().dropout(metrics::Dropout::stalled).add(1);
      end("stalled");
    });
    if (!received.empty() && !consume(received)) return;
    wait_readable();
    pump();
  }

private:
  // ---- forwarding ----------------------------------------------------------------------

  // Stored payloads first when the subscriber asked for a cursor and the node keeps a history;
  // the feed then continues on the ring exactly where the replay ended.
  std::unique_ptr<ReplayFeed> replay_feed(const SubscribeState& state) {
    if (state.history == nullptr || !filters_.cursor) return nullptr;
    return std::make_unique<ReplayFeed>(
        std::make_unique<ReplaySource>(*state.history, *filters_.cursor, source_.position(), socket_.get_executor()),
        source_);
  }

  // Stays parked through a wake-up that brings nothing for it: with selective filters most
  // do, and passing over them here costs a filter check instead of a turn of the session.
  bool wants_wake_up() override {
    if ((replay_ && replay_->replaying()) || outbox_.pong_owed()) return true;
    return !source_.pass_over_unwanted([this](const Payload& item) { return outbox_.wants(item); });
  }

  void on_ring_ready() override {
    auto self = std::move(parked_self_);  // keeps the session alive through this call
    pump();
  }

  // Writes batch after batch until the ring is drained (then it parks), the socket is full or
  // a send is in the kernel's hands (then its completion resumes), or the turn is over.
  void pump() {
    if (closed_ || outbox_.in_flight()) return;
    outbox_.new_turn();
    for (;;) {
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
          if (replay_ && replay_->replaying()) {
            replay_->when_ready([self = shared_from_this()] {
              if (!self->closed_) self->pump();
            });
            return;
          }
          parked_self_ = shared_from_this();
          hub_.park(*this, source_.position());
          return;
        case Outbox::Step::send:
          if (uring_ != nullptr) {
            queue_uring_send();
            return;
          }
          if (!write_some()) return;  // waiting for room, or ended
          break;
      }
    }
  }

  // sendmsg: writes as much of the batch as the socket takes now. True when all of it went
  // out; false when the socket is full (the rest follows when there is room) or the send failed.
  bool write_some() {
    while (outbox_.in_flight()) {
      const auto iov = outbox_.unsent();
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(iov.data());
      msg.msg_iovlen = std::min<std::size_t>(iov.size(), IOV_MAX);
      const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          stall_.waiting();
          socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
            if (self->closed_) return;
            if (ec) return self->send_failed();
            self->stall_.progress();
            if (self->write_some()) self->pump();
          });
          return false;
        }
        send_failed();
        return false;
      }
      if (auto sent = outbox_.written(static_cast<std::size_t>(n))) count(*sent);
    }
    return true;
  }

  // io_uring: one send in flight per socket; what queues behind it goes in the next batch.
  void queue_uring_send() {
    // The kernel holds a send to a full socket until there is room: the wait starts here.
    stall_.waiting();
    const auto iov = outbox_.unsent();
    uring_msg_ = msghdr{};
    uring_msg_.msg_iov = const_cast<iovec*>(iov.data());
    uring_msg_.msg_iovlen = std::min<std::size_t>(iov.size(), IOV_MAX);
    uring_self_ = shared_from_this();  // the kernel reads our buffers until it completes
    uring_->send(socket_.native_handle(), uring_msg_, *this);
  }

  void on_send_complete(int result) override {
    auto self = std::move(uring_self_);
    if (closed_) return close_socket();
    if (result == -EINTR) return queue_uring_send();
    if (result == -EAGAIN || result == -EWOULDBLOCK) {
      socket_.async_wait(tcp::socket::wait_write, [self](boost::system::error_code ec) {
        if (self->closed_) return;
        if (ec) return self->send_failed();
        self->queue_uring_send();
      });
      return;
    }
    if (result < 0) return send_failed();
    stall_.progress();
    if (auto sent = outbox_.written(static_cast<std::size_t>(result))) {
      count(*sent);
      pump();
    } else {
      queue_uring_send();
    }
  }

  // A batch went out whole: count it.
  void count(const Outbox::Sent& sent) {
    if (sent.messages == 0) return;
    sent_ += sent.messages;
    auto& m = metrics::global();
    m.events_sent_cell(sent.compressed).add(sent.messages);
    m.bytes_sent.add(sent.bytes);
  }

  void send_failed() {
    metrics::global().dropout(metrics::Dropout::send_failed).add(1);
    end("send failed");
  }

  // ---- reading the client --------------------------------------------------------------

  void wait_readable() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (self->closed_) return;
      if (ec) return self->end("read error");
      self->read_available();
    });
  }

  void read_available() {
    // Data frames are never kept, so one buffer per thread serves every session on it.
    thread_local char buffer[64 * 1024];
    for (;;) {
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

  // Feeds client bytes to the frame reader; false when the connection has ended.
  bool consume(std::string_view bytes) {
    auto status = reader_.feed(bytes, [&](std::string_view payload) { outbox_.owe_pong(payload); });
    if (status != ws::ClientFrameReader::Status::more) {
      end(status == ws::ClientFrameReader::Status::closed ? "closed by the client" : "protocol error");
      return false;
    }
    if (outbox_.pong_owed() && !outbox_.in_flight()) {
      hub_.unpark(*this);
      auto self = std::move(parked_self_);
      pump();
    }
    return !closed_;
  }

  // ---- ending --------------------------------------------------------------------------

  void end(const char* reason) {
    if (closed_) return;
    closed_ = true;
    end_reason_ = reason;
    stall_.stop();
    hub_.unpark(*this);
    if (uring_self_ != nullptr) {
      // The kernel may still hold a send for this descriptor: keep the number ours (no new
      // connection may get it) until the send completes, and fail that send now.
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      socket_.cancel(ignored);
    } else {
      close_socket();
    }
    parked_self_.reset();  // may release the last reference: nothing may follow
  }

  void close_socket() {
    boost::system::error_code ignored;
    socket_.close(ignored);  // pending waits complete with operation_aborted
  }

  tcp::socket socket_;
  const Filters filters_;
  Hub& hub_;
  HubReader source_;
  std::unique_ptr<ReplayFeed> replay_;  // set when replaying stored payloads first
  Outbox outbox_;
  UringSender* const uring_;
  StallWatch stall_;

  // Owned by the session's thread.
  std::shared_ptr<Session> parked_self_;  // set while parked on the hub
  std::shared_ptr<Session> uring_self_;   // set while a send is in the kernel's hands
  msghdr uring_msg_{};
  bool closed_ = false;
  ws::ClientFrameReader reader_;

  // For the end-of-connection record (server.diagnostics).
  const bool log_end_;
  std::string peer_;
  const char* end_reason_ = nullptr;
  std::uint64_t sent_ = 0;
  std::uint64_t lagged_ = 0;
};

}  // namespace

void run_subscriber(tcp::socket socket, Filters filters, const SubscribeState& state, std::string received) {
  const std::size_t worker = state.worker_of(socket.get_executor());
  auto session = std::make_shared<Session>(std::move(socket), std::move(filters), state, worker);
  session->start(std::move(received));
}

}  // namespace qw
