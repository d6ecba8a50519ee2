#include "subscriber.hpp"

#include "log.hpp"
#include "metrics.hpp"
#include "replay_source.hpp"
#include "ws_codec.hpp"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <sys/uio.h>

namespace qw {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Hub& SubscribeState::hub_for(const asio::any_io_executor& executor) const {
  auto& context = asio::query(executor, asio::execution::context);
  for (Hub* hub : hubs) {
    if (&hub->context() == &context) return *hub;
  }
  return *hubs.front();
}

namespace {

// Items taken from the ring per wake-up, and the byte budget that ends a batch early.
constexpr std::size_t kBatchItems = 512;
constexpr std::size_t kBatchBytes = 256 * 1024;
// Batches written in one go before the session lets the other sessions of its thread run.
constexpr int kBatchesPerTurn = 8;

class Session final : public RingWaiter, public std::enable_shared_from_this<Session> {
public:
  Session(tcp::socket socket, Filters filters, const SubscribeState& state)
      : socket_(std::move(socket)),
        filters_(std::move(filters)),
        ring_(*state.events),
        compressor_(state.compressor),
        hub_(state.hub_for(socket_.get_executor())),
        log_end_(state.log_connection_ends) {
    // Connected guard: raised here, lowered in the destructor however the session ends.
    auto& m = metrics::global();
    m.subscribers_connected.add(1);
    m.subscribers_total.add(1);
    position_ = ring_.subscribe();
    if (log_end_) {
      boost::system::error_code ec;
      const auto peer = socket_.remote_endpoint(ec);
      if (!ec) peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
    }
    if (state.history != nullptr && filters_.cursor) {
      replay_ = std::make_unique<ReplaySource>(*state.history, *filters_.cursor, position_, socket_.get_executor());
    }
  }

  ~Session() {
    ring_.unsubscribe();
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
    if (!received.empty() && !consume(received)) return;
    wait_readable();
    pump();
  }

private:
  // ---- forwarding ----------------------------------------------------------------------

  void on_ring_ready() override {
    auto self = std::move(parked_self_);  // keeps the session alive through this call
    pump();
  }

  // Takes what the ring holds for us and writes every matching item (and any pong owed) in
  // one gathered write, batch after batch, until the ring is drained (then it parks) or the
  // socket is full (then it waits for room).
  void pump() {
    if (closed_ || writing_) return;
    for (int turn = 0;; ++turn) {
      if (turn == kBatchesPerTurn) {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->pump(); });
        return;
      }
      items_.clear();
      const std::uint64_t lost = take_items();
      if (lost > 0) {
        metrics::global().dropout(metrics::Dropout::lagged).add(lost);
        lagged_ += lost;
      }
      build_batch();
      if (iov_.empty()) {
        const bool took = !items_.empty();
        items_.clear();
        if (replay_) {
          if (took) continue;  // everything taken was filtered out
          replay_->when_ready([self = shared_from_this()] {
            if (!self->closed_ && !self->writing_) self->pump();
          });
          return;
        }
        if (ring_.head() > position_) continue;  // everything taken was filtered out
        parked_self_ = shared_from_this();
        hub_.park(*this, position_);
        return;
      }
      writing_ = true;
      if (!write_some()) return;  // waiting for room, or ended
    }
  }

  // The next items: stored ones while replaying, then the ring's from where the replay ended.
  std::uint64_t take_items() {
    if (!replay_) return ring_.take(position_, items_, kBatchItems, kBatchBytes);
    const std::uint64_t lost = replay_->take(items_, kBatchItems, kBatchBytes);
    if (replay_->live()) {
      position_ = replay_->ring_position();
      replay_.reset();
    }
    return lost;
  }

  void build_batch() {
    iov_.clear();
    batch_messages_ = 0;
    batch_bytes_ = 0;
    if (!pong_.empty()) {
      pong_in_flight_ = std::move(pong_);
      pong_.clear();
      add(pong_in_flight_);
    }
    const bool compress = filters_.compress;
    for (const PayloadPtr& item : items_) {
      const EventSummary& event = item->summary();
      if (!event.valid || !matches(filters_, event)) continue;
      std::string_view body;
      const std::string* header;
      if (compress) {
        const std::string& packed = item->derived(Payload::Derived::compressed,
                                                  [&] { return compressor_->compress_payload(item->bytes()); });
        header = &item->derived(Payload::Derived::binary_header,
                                [&] { return ws::frame_header(ws::binary, packed.size()); });
        body = packed;
      } else {
        if (!item->is_utf8()) continue;
        header = &item->derived(Payload::Derived::text_header,
                                [&] { return ws::frame_header(ws::text, item->size()); });
        body = item->bytes();
      }
      add(*header);
      if (!body.empty()) add(body);
      ++batch_messages_;
      batch_bytes_ += body.size();
    }
  }

  void add(std::string_view bytes) { iov_.push_back({const_cast<char*>(bytes.data()), bytes.size()}); }

  // Writes as much of the batch as the socket takes now. True when all of it went out;
  // false when the socket is full (the rest follows when there is room) or the send failed.
  bool write_some() {
    while (next_iov_ < iov_.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(iov_.size() - next_iov_, IOV_MAX));
      msghdr msg{};
      msg.msg_iov = iov_.data() + next_iov_;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
            if (self->closed_) return;
            if (ec) return self->send_failed();
            if (self->write_some()) self->pump();
          });
          return false;
        }
        send_failed();
        return false;
      }
      advance(static_cast<std::size_t>(n));
    }
    batch_written();
    return true;
  }

  // The whole batch is out: count it and let go of it.
  void batch_written() {
    auto& m = metrics::global();
    if (batch_messages_ > 0) {
      sent_ += batch_messages_;
      m.events_sent_cell(filters_.compress).add(batch_messages_);
      m.bytes_sent.add(batch_bytes_);
    }
    writing_ = false;
    next_iov_ = 0;
    iov_.clear();
    items_.clear();
    pong_in_flight_.clear();
  }

  void advance(std::size_t n) {
    while (n > 0) {
      iovec& v = iov_[next_iov_];
      if (n >= v.iov_len) {
        n -= v.iov_len;
        ++next_iov_;
      } else {
        v.iov_base = static_cast<char*>(v.iov_base) + n;
        v.iov_len -= n;
        n = 0;
      }
    }
    while (next_iov_ < iov_.size() && iov_[next_iov_].iov_len == 0) ++next_iov_;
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
    bool owe_pong = false;
    auto status = reader_.feed(bytes, [&](std::string_view payload) {
      // Only the latest ping needs its pong.
      pong_ = ws::frame_header(ws::pong, payload.size());
      pong_.append(payload);
      owe_pong = true;
    });
    if (status != ws::ClientFrameReader::Status::more) {
      end(status == ws::ClientFrameReader::Status::closed ? "closed by the client" : "protocol error");
      return false;
    }
    if (owe_pong && !writing_) {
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
    hub_.unpark(*this);
    boost::system::error_code ignored;
    socket_.close(ignored);  // pending waits complete with operation_aborted
    parked_self_.reset();    // may release the last reference: nothing may follow
  }

  tcp::socket socket_;
  const Filters filters_;
  Ring& ring_;
  const std::shared_ptr<const SharedCompressor> compressor_;
  Hub& hub_;
  std::uint64_t position_ = 0;
  std::unique_ptr<ReplaySource> replay_;  // while replaying stored payloads

  // Owned by the session's thread.
  std::shared_ptr<Session> parked_self_;  // set while parked on the hub
  bool closed_ = false;
  bool writing_ = false;
  std::vector<PayloadPtr> items_;  // the batch being written keeps its payloads alive
  std::vector<iovec> iov_;
  std::size_t next_iov_ = 0;
  std::uint64_t batch_messages_ = 0;
  std::uint64_t batch_bytes_ = 0;
  std::string pong_;
  std::string pong_in_flight_;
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
  auto session = std::make_shared<Session>(std::move(socket), std::move(filters), state);
  session->start(std::move(received));
}

}  // namespace qw
