// The outbox's accounting under arbitrary partial writes: whatever sizes the socket takes,
// the bytes put on the wire are exactly the batch's frames, each once, and the batch is
// counted once, when its last byte is out.
#include "subscribe/outbox.hpp"
#include "ws_codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

namespace {

class Source final : public qw::ItemSource {
public:
  std::uint64_t take(std::vector<qw::ItemRef>& out, std::size_t max_items, std::size_t) override {
    for (std::size_t n = 0; n < max_items && !items.empty(); ++n) {
      out.push_back(qw::ItemRef::own(std::move(items.front())));
      items.pop_front();
    }
    return 0;
  }
  bool more() const override { return !items.empty(); }
  std::deque<qw::PayloadPtr> items;
};

std::string event(std::size_t n, std::size_t text) {
  return "{\"time_us\":" + std::to_string(1700000000000000 + n) +
         ",\"kind\":\"create\",\"source_instance\":\"r.example\",\"author_instance\":\"a.example\","
         "\"account\":\"u\",\"source_software\":\"mastodon\",\"url\":\"https://a.example/@u/" +
         std::to_string(n) + "\",\"id\":\"" + std::to_string(n) + "\",\"text\":\"" + std::string(text, 'x') +
         "\",\"languages\":[],\"sensitive\":false,\"visibility\":\"public\",\"tags\":[],\"media_count\":0}";
}

}  // namespace

// Input: item count, then per item a text length byte, then write sizes (one byte each,
// scaled) until the input runs out (then whole writes).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t at = 0;
  const std::size_t count = data[at++] % 64;
  const bool ping = data[at++] & 1;
  Source source;
  std::string expected;
  if (ping) expected = qw::ws::frame_header(qw::ws::pong, 1) + "p";
  for (std::size_t i = 0; i < count && at < size; ++i) {
    auto p = qw::prepared(qw::make_payload(event(i, std::size_t{data[at++]} * 3)));
    expected += qw::ws::frame_header(qw::ws::text, p->size());
    expected.append(p->bytes());
    source.items.push_back(std::move(p));
  }
  const std::size_t messages = source.items.size();
  qw::Filters all;
  qw::Outbox outbox(source, all, nullptr, qw::OutboxLimits{.batch_items = 1024, .batch_bytes = 1 << 30, .batches_per_turn = 8});
  if (ping) outbox.owe_pong("p");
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
