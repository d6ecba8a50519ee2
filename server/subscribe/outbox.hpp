// What one subscriber connection sends, without the socket: takes items from a source,
// keeps those its filters match, frames each one (a WebSocket message, text or compressed
// binary, or an event of an event stream, each shared by every connection), gathers them
// with any control bytes owed (a pong, a heartbeat) into one batch of iovecs, and accounts
// partial writes.
// Filters may change at a ring position (an update from the client): each item is judged by
// the filters in force where it was published. A close frame, once owed, ends the stream.
// The connection's shell (subscriber.cpp) only moves the bytes and waits.
#pragma once

#include "compression.hpp"
#include "filters.hpp"
#include "hot_path.hpp"
#include "item_source.hpp"
#include "subscribe/event_stream.hpp"

#include <boost/container/small_vector.hpp>

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

struct OutboxLimits {
  // One message is one iovec, so a batch of this many items is one system call's worth.
  std::size_t batch_items = 1024;        // items taken per batch
  std::size_t batch_bytes = 512 * 1024;  // payload bytes that end a batch early
  int batches_per_turn = 8;              // batches before the connection lets others run
};

class Outbox {
public:
  enum class Step {
    send,   // a batch is ready: write unsent(), report each write to written()
    idle,   // the source is drained: wait until it has more (or a pong is owed)
    yield,  // the turn's budget is spent: let others run, then call new_turn() and fill()
  };
  struct Fill {
    Step step = Step::idle;
    std::uint64_t lost = 0;  // items the source skipped while filling
  };
  // A batch that went out whole: what the delivery counters add.
  struct Sent {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;  // message payload bytes, headers not included
    bool compressed = false;
  };

  Outbox(ItemSource& source, Filters filters, std::shared_ptr<const SharedCompressor> compressor,
         OutboxLimits limits = {})
      : source_(source),
        limits_(limits),
        compress_(filters.compress),
        pass_everything_(filters.pass_everything()),
        filters_(std::move(filters)),
        compressor_(std::move(compressor)) {}
  // A batch in flight may point into the outbox itself (a small one stays in place): it is
  // neither copied nor moved.
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Frames every item as an event of an event stream numbered by `ids`, from the next batch on.
  void frame_as_events(const event_stream::Ids& ids) {
    event_ids_ = ids;
    in_use_ |= kEvents;
  }

  // Answers the latest ping with the next batch (an older unanswered one is dropped).
  void owe_pong(std::string_view ping_payload);
  // An event stream's heartbeat goes out with the next batch.
  void owe_heartbeat() {
    pong_ = event_stream::kHeartbeat;
    in_use_ |= kPongOwed;
  }
  // Control bytes (a pong or a heartbeat) wait for the next batch.
  bool pong_owed() const { return (in_use_ & kPongOwed) != 0; }

  // Items published from ring position `at` on are judged by `next` (its compress setting is
  // not used: a connection keeps its message form); those published before, by the filters in
  // force until then, even if taken later. Positions never go back. At most
  // kMaxPendingChanges wait for the source to reach theirs (a newer one at the same position
  // replaces the one there): false, and nothing changes, when one more would be needed, so a
  // connection that does not read cannot pile up filter sets.
  static constexpr std::size_t kMaxPendingChanges = 2;
  [[nodiscard]] bool change_filters(std::uint64_t at, Filters next);
  // Whether a change waits for the source to reach its position.
  bool change_pending() const { return (in_use_ & kChanges) != 0; }

  // Ends the stream with a close frame: after the batch in flight, the next batch is the close
  // frame alone, and nothing follows it.
  void close(std::uint16_t status, std::string_view reason);
  bool close_sent() const { return close_ == Close::sent; }

  // Whether this connection may send `item` (its filters, and a text message must be UTF-8);
  // while filters are changing, whether any of them lets it through.
  QW_HOT_PATH bool wants(const Payload& item) const;

  void new_turn() { turns_ = 0; }
  // Builds the next batch. Only when no batch is in flight.
  QW_HOT_PATH Fill fill();

  bool in_flight() const { return next_iov_ < iov_.size(); }
  // The part of the batch not yet written; stable until the next written() call.
  std::span<const iovec> unsent() const { return {iov_.data() + next_iov_, iov_.size() - next_iov_}; }
  // Accounts `n` bytes written from the front of unsent(). Returns the batch's totals when
  // it is now out whole (it is then let go of).
  QW_HOT_PATH std::optional<Sent> written(std::size_t n);

  // Memory the outbox holds for batches (their bookkeeping, not the payloads). Room for a
  // large batch is given back once the source is drained, so an idle connection keeps only
  // a little whatever bursts it went through.
  std::size_t bookkeeping_bytes() const;

  // A hint ahead of a turn, the outbox's front already in the cache (its session's): starts
  // loading the batch room it points to, and what follows the front when the connection
  // uses any of it (filter sets, control bytes, filter changes, event stream framing).
  QW_HOT_PATH void prefetch() const;

private:
  // Filters that take over from a ring position on.
  struct Change {
    std::uint64_t at;
    Filters filters;
  };
  enum class Close : std::uint8_t { none, owed, in_flight, sent };

  // Whether the filters in force let `item` through; whether `filters` would.
  QW_HOT_PATH bool sends(const Payload& item) const {
    return item.deliverable(!compress_) && (pass_everything_ || matches(filters_, item.summary()));
  }
  bool sends(const Payload& item, const Filters& filters) const;
  void adopt(Filters next);
  // Where in the batch just taken the next change takes over (SIZE_MAX: none pending).
  std::size_t next_change() const;
  void adopt_next();
  // Changes the source has gone past take over: nothing published before them is left to
  // judge (and the hub's check of what wakes this connection is back to one filter set).
  void settle();
  QW_HOT_PATH void build();
  void build_events();
  QW_HOT_PATH void add(std::string_view bytes);
  QW_HOT_PATH void release();
  QW_HOT_PATH void trim();

  // Which of the members after the batch are in use: a turn that needs none of them (the
  // usual one) reads only what comes before them.
  enum InUse : std::uint8_t {
    kPongOwed = 1,      // pong_ holds control bytes for the next batch
    kPongInFlight = 2,  // pong_in_flight_ holds those of the batch in flight
    kChanges = 4,       // changes_ holds filter changes
    kEvents = 8,        // event_ids_ is set: items go out as events of an event stream
  };

  // What a batch reads, together at the front (a wake-up fetches it ahead of the turn).
  ItemSource& source_;
  const OutboxLimits limits_;
  // Of the filters in force, what every item asks: a connection keeps its message form, and
  // one without filter sets never reads them.
  const bool compress_;
  bool pass_everything_;
  Close close_ = Close::none;
  std::uint8_t in_use_ = 0;  // InUse
  int turns_ = 0;
  std::size_t next_iov_ = 0;
  Sent batch_;
  ItemBatch items_;  // the batch in flight keeps its payloads alive
  // Room for a pong and two messages in place (see ItemBatch).
  boost::container::small_vector<iovec, 3> iov_;

  std::optional<event_stream::Ids> event_ids_;
  std::string pong_;
  std::string pong_in_flight_;
  std::vector<Change> changes_;  // pending, in order of position
  Filters filters_;

  const std::shared_ptr<const SharedCompressor> compressor_;
  std::string close_frame_;
  std::string id_line_;   // an event stream's id line, worked out for each item
  std::string id_lines_;  // the batch's id lines the iovecs point into, for events numbered otherwise
};

}  // namespace qw
