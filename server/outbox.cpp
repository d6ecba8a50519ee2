/*
 * Turns payloads from a source into one gathered batch of WebSocket frames and tracks how much of
 * it has been written. fill() takes items and has build() filter and frame them; written() is then
 * given byte counts until the batch is finished and release() lets go of it. The iovecs point into
 * the items, their derived strings and pong_in_flight_, so fill() must not run again while a batch
 * is in flight.
 */
#include "outbox.hpp"

#include "ws_codec.hpp"

namespace qw {

void Outbox::owe_pong(std::string_view ping_payload) {
  pong_ = ws::frame_header(ws::pong, ping_payload.size());
  pong_.append(ping_payload);
}

Outbox::Fill Outbox::fill() {
  Fill result;
  for (;;) {
    // turns_ is not reset here, so batches from earlier calls count towards the same limit.
    if (turns_ >= limits_.batches_per_turn) {
      result.step = Step::yield;
      return result;
    }
    ++turns_;
    items_.clear();
    result.lost += source_.take(items_, limits_.batch_items, limits_.batch_bytes);
    build();
    if (in_flight()) {
      result.step = Step::send;
      return result;
    }
    release();
    if (!source_.more()) return result;  // idle; otherwise everything taken was filtered out
  }
}

void Outbox::build() {
  iov_.clear();
  next_iov_ = 0;
  batch_ = Sent{0, 0, filters_.compress};
  if (!pong_.empty()) {
    // A string of its own lets owe_pong() replace pong_ during a send without disturbing bytes the
    // iovecs point to.
    pong_in_flight_ = std::move(pong_);
    pong_.clear();
    add(pong_in_flight_);
  }
  const bool compress = filters_.compress;
  for (const ItemRef& item : items_) {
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
      // A text frame must hold valid UTF-8, so other payloads are left out and not counted.
      if (!item->is_utf8()) continue;
      header = &item->derived(Payload::Derived::text_header, [&] { return ws::frame_header(ws::text, item->size()); });
      body = item->bytes();
    }
    add(*header);
    add(body);
    ++batch_.messages;
    batch_.bytes += body.size();
  }
}

void Outbox::add(std::string_view bytes) {
  if (!bytes.empty()) iov_.push_back({const_cast<char*>(bytes.data()), bytes.size()});
}

std::optional<Outbox::Sent> Outbox::written(std::size_t n) {
  while (n > 0 && next_iov_ < iov_.size()) {
    iovec& v = iov_[next_iov_];
    // With pieces of 2 and 100 bytes and n = 50, the first is finished and the second moves on by
    // 48, leaving 52.
    if (n >= v.iov_len) {
      n -= v.iov_len;
      ++next_iov_;
    } else {
      v.iov_base = static_cast<char*>(v.iov_base) + n;
      v.iov_len -= n;
      n = 0;
    }
  }
  if (in_flight()) return std::nullopt;
  Sent sent = batch_;
  release();
  return sent;
}

void Outbox::release() {
  iov_.clear();
  next_iov_ = 0;
  items_.clear();
  pong_in_flight_.clear();
}

}  // namespace qw
