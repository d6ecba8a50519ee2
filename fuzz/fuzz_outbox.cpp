// The outbox's accounting under arbitrary partial writes: whatever sizes the socket takes,
// the bytes put on the wire are exactly the batch's frames (WebSocket messages, or the events
// of an event stream), each once, and the batch is counted once, when its last byte is out.
#include "subscribe/event_stream.hpp"
#include "subscribe/outbox.hpp"
#include "ws_codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

namespace {

class Source final : public qw::ItemSource {
public:
  std::uint64_t take(qw::ItemBatch& out, std::size_t max_items, std::size_t) override {
    for (std::size_t n = 0; n < max_items && !items.empty(); ++n) {
      out.push_back(qw::ItemRef::own(std::move(items.front()), next++));
      items.pop_front();
    }
    return 0;
  }
  bool more() const override { return !items.empty(); }
  std::deque<qw::PayloadPtr> items;
  std::uint64_t next = 0;
};

// `breaks` puts a line break (LF, CR or CRLF) between the JSON's tokens.
std::string event(std::size_t n, std::size_t text, std::string_view breaks = "") {
  return "{" + std::string(breaks) + "\"time_us\":" + std::to_string(1700000000000000 + n) +
         ",\"kind\":\"create\",\"source_instance\":\"r.example\",\"author_instance\":\"a.example\","
         "\"account\":\"u\",\"source_software\":\"mastodon\",\"url\":\"https://a.example/@u/" +
         std::to_string(n) + "\",\"id\":\"" + std::to_string(n) + "\",\"text\":\"" + std::string(text, 'x') +
         "\",\"languages\":[],\"sensitive\":false,\"visibility\":\"public\",\"tags\":[],\"media_count\":0}";
}

}  // namespace

// Input: item count, then flags (bit 0: a ping is owed, or for an event stream a heartbeat;
// bit 1: an event stream; bit 2: its payloads framed first by a stream numbering them
// otherwise, bits 3-4 saying how), then per item a text length byte (its low bits pick a line
// break for event streams), then write sizes (one byte each, scaled) until the input runs out
// (then whole writes).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t at = 0;
  const std::size_t count = data[at++] % 64;
  const std::uint8_t flags = data[at++];
  const bool events = flags & 2;
  const bool ping = (flags & 1) && !events;
  const bool heartbeat = (flags & 1) && events;
  const qw::event_stream::Ids ids{qw::event_stream::Ids::kHistory, 1000};
  // Other numberings, some of whose ids start with this stream's id, or the other way round.
  const qw::event_stream::Ids others[] = {{qw::event_stream::Ids::kHistory, ids.offset * 10},
                                          {qw::event_stream::Ids::kHistory, ids.offset + 7},
                                          {qw::event_stream::Ids::kRing, ids.offset},
                                          {qw::event_stream::Ids::kHistory, ids.offset / 10}};
  const qw::event_stream::Ids& other = others[(flags >> 3) & 3];
  Source source;
  std::string expected;
  if (ping) expected = qw::ws::frame_header(qw::ws::pong, 1) + "p";
  if (heartbeat) expected = qw::event_stream::kHeartbeat;
  for (std::size_t i = 0; i < count && at < size; ++i) {
    const std::uint8_t b = data[at++];
    static constexpr std::string_view kBreaks[] = {"", "\n", "\r", "\r\n"};
    auto p = qw::prepared(qw::make_payload(event(i, std::size_t{b} * 3, events ? kBreaks[b & 3] : "")));
    if (events) {
      // Every line of the payload as one `data` line; each break comes back as a line feed.
      expected += "id: h" + std::to_string(1000 + i) + "\ndata: {";
      if ((b & 3) != 0) expected += "\ndata: ";
      expected.append(p->bytes().substr(1 + kBreaks[b & 3].size()));
      expected += "\n\n";
      if (flags & 4) {
        // Leaves the payload's shared event made with other ids: this stream must not use it.
        (void)p->derived(qw::Payload::Derived::event_stream_event,
                         [&] { return qw::event_stream::event(other, i, p->bytes()); });
      }
    } else {
      expected += qw::ws::frame_header(qw::ws::text, p->size());
      expected.append(p->bytes());
    }
    source.items.push_back(std::move(p));
  }
  const std::size_t messages = source.items.size();
  qw::Filters all;
  qw::Outbox outbox(source, all, nullptr, qw::OutboxLimits{.batch_items = 1024, .batch_bytes = 1 << 30, .batches_per_turn = 8});
  if (ping) outbox.owe_pong("p");
  if (heartbeat) outbox.owe_heartbeat();
  if (events) outbox.frame_as_events(ids);
  const auto fill = outbox.fill();
  if (expected.empty()) {
    if (fill.step != qw::Outbox::Step::idle || outbox.in_flight()) std::abort();
    return 0;
  }
  if (fill.step != qw::Outbox::Step::send) std::abort();
  std::string wire;
  for (;;) {
    std::size_t pending = 0;
    for (const iovec& v : outbox.unsent()) pending += v.iov_len;
    std::size_t n = pending;
    if (at < size) {
      const std::uint8_t b = data[at++];
      n = std::size_t{b} * (b & 1 ? 1 : 37);
    }
    n = std::min(n, pending);
    // Take `n` bytes off the front of what is unsent.
    std::size_t left = n;
    for (const iovec& v : outbox.unsent()) {
      const std::size_t k = std::min(left, v.iov_len);
      wire.append(static_cast<const char*>(v.iov_base), k);
      left -= k;
      if (left == 0) break;
    }
    auto sent = outbox.written(n);
    if (sent) {
      if (sent->messages != messages || wire != expected || outbox.in_flight()) std::abort();
      break;
    }
    if (!outbox.in_flight() || wire.size() >= expected.size()) std::abort();
  }
  return 0;
}
