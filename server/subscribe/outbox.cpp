#include "subscribe/outbox.hpp"

#include "prefetch.hpp"
#include "ws_codec.hpp"

#include <algorithm>
#include <memory>

namespace qw {

void Outbox::owe_pong(std::string_view ping_payload) {
  pong_ = ws::frame_header(ws::pong, ping_payload.size());
  pong_.append(ping_payload);
  in_use_ |= kPongOwed;
}

bool Outbox::change_filters(std::uint64_t at, Filters next) {
  settle();
  next.compress = compress_;
  if (source_.passed(at)) {
    adopt(std::move(next));
  } else if (!changes_.empty() && changes_.back().at == at) {
    changes_.back().filters = std::move(next);  // nothing was published between the two
  } else if (changes_.size() < kMaxPendingChanges) {
    changes_.push_back({at, std::move(next)});
    in_use_ |= kChanges;
  } else {
    return false;
  }
  return true;
}

void Outbox::close(std::uint16_t status, std::string_view reason) {
  if (close_ != Close::none) return;
  std::string payload{static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
  payload.append(reason);
  close_frame_ = ws::frame(ws::close, payload);
  close_ = Close::owed;
}

Outbox::Fill Outbox::fill() {
  Fill result;
  if (close_ == Close::owed) {
    release();
    batch_ = Sent{0, 0, compress_};
    add(close_frame_);
    close_ = Close::in_flight;
    result.step = Step::send;
    return result;
  }
  if (close_ != Close::none) return result;
  for (;;) {
    if (turns_ >= limits_.batches_per_turn) {
      result.step = Step::yield;
      return result;
    }
    // The usual end of a caught-up turn, once its batch went out: nothing owed, nothing new.
    if ((in_use_ & (kPongOwed | kChanges)) == 0 && source_.drained()) {
      trim();
      return result;
    }
    ++turns_;
    items_.clear();
    // A pong owed takes an iovec too: the batch stays within one system call's worth.
    const std::size_t room = limits_.batch_items - (!pong_owed() || limits_.batch_items < 2 ? 0 : 1);
    result.lost += source_.take(items_, room, limits_.batch_bytes);
    build();
    if (in_flight()) {
      result.step = Step::send;
      return result;
    }
    release();
    if (!source_.more()) {  // idle; otherwise everything taken was filtered out
      trim();
      return result;
    }
  }
}

void Outbox::build() {
  iov_.clear();
  next_iov_ = 0;
  batch_ = Sent{0, 0, compress_};
  const bool events = (in_use_ & kEvents) != 0;
  make_room(iov_, (events ? 2 : 1) * items_.size() + 1);  // an event stream's item may take two, a pong one
  if (pong_owed()) {
    pong_in_flight_ = std::move(pong_);
    pong_.clear();
    in_use_ = static_cast<std::uint8_t>((in_use_ & ~kPongOwed) | kPongInFlight);
    add(pong_in_flight_);
  }
  if (events) return build_events();
  const bool compress = compress_;
  std::size_t change = next_change();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    for (; i >= change; change = next_change()) adopt_next();
    const ItemRef& item = items_[i];
    if (!sends(*item)) continue;
    std::string_view message;
    std::size_t payload_bytes;
    if (compress) {
      message = item->derived(Payload::Derived::compressed_message,
                              [&] { return ws::frame(ws::binary, compressor_->compress_payload(item->bytes())); });
      payload_bytes = message.size() - ws::header_size_of(message);
    } else {
      message = item->text_message();
      payload_bytes = item->size();
    }
    add(message);
    ++batch_.messages;
    batch_.bytes += payload_bytes;
  }
  if (change_pending()) settle();
}

void Outbox::adopt(Filters next) {
  filters_ = std::move(next);
  pass_everything_ = filters_.pass_everything();
}

void Outbox::adopt_next() {
  adopt(std::move(changes_.front().filters));
  changes_.erase(changes_.begin());
  if (changes_.empty()) in_use_ &= static_cast<std::uint8_t>(~kChanges);
}

void Outbox::settle() {
  while (change_pending() && source_.passed(changes_.front().at)) adopt_next();
}

std::size_t Outbox::next_change() const {
  return !change_pending() ? SIZE_MAX : source_.taken_before(changes_.front().at);
}

bool Outbox::sends(const Payload& item, const Filters& filters) const {
  return item.deliverable(!filters.compress) && (filters.pass_everything() || matches(filters, item.summary()));
}

void Outbox::build_events() {
  id_lines_.clear();
  // An event stream's client sends no filter updates: its filters stay those it opened with.
  for (const ItemRef& item : items_) {
    if (!sends(*item)) continue;
    id_line_.clear();  // kept: its room is made once
    event_stream::append_id_line(id_line_, *event_ids_, item.position());
    const std::string& event = item->derived(Payload::Derived::event_stream_event, [&] {
      return event_stream::event(*event_ids_, item.position(), item->bytes());
    });
    if (event.starts_with(id_line_)) {
      add(event);  // numbered as this stream numbers it: so it is unless the numbering moved
    } else {
      // The iovecs point into id_lines_: room for every id line of the batch at the first.
      if (id_lines_.empty()) id_lines_.reserve(items_.size() * event_stream::Ids::kMaxLine);
      const std::size_t at = id_lines_.size();
      id_lines_ += id_line_;
      add(std::string_view(id_lines_).substr(at));
      add(std::string_view(event).substr(event.find('\n') + 1));
    }
    ++batch_.messages;
    batch_.bytes += item->size();
  }
}

bool Outbox::wants(const Payload& item) const {
  if (sends(item)) return true;
  if (!change_pending()) return false;
  for (const Change& change : changes_) {
    if (sends(item, change.filters)) return true;
  }
  return false;
}

void Outbox::add(std::string_view bytes) {
  if (!bytes.empty()) iov_.push_back({const_cast<char*>(bytes.data()), bytes.size()});
}

std::optional<Outbox::Sent> Outbox::written(std::size_t n) {
  while (n > 0 && next_iov_ < iov_.size()) {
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
  if (in_flight()) return std::nullopt;
  if (close_ == Close::in_flight) close_ = Close::sent;
  Sent sent = batch_;
  release();
  return sent;
}

std::size_t Outbox::bookkeeping_bytes() const {
  return items_.capacity() * sizeof(ItemRef) + iov_.capacity() * sizeof(iovec) + pong_.capacity() +
         pong_in_flight_.capacity() + id_lines_.capacity();
}

void Outbox::prefetch() const {
  __builtin_prefetch(items_.data());
  __builtin_prefetch(iov_.data());
  // From event_ids_ to the end of filters_.
  if (in_use_ != 0 || !pass_everything_) prefetch_bytes<384>(&event_ids_);
}

namespace {
// Gives back an empty vector's room and makes `room` anew. Made afresh, not assigned: a small
// vector keeps its larger room through an assignment or a swap.
template <class SmallVector>
void renew(SmallVector& v, std::size_t room) {
  std::destroy_at(&v);
  std::construct_at(&v);
  v.reserve(room);
}
}  // namespace

void Outbox::trim() {
  // Room kept for what a caught-up connection sends per wake-up, even on a busy feed (a few
  // KiB): only the room of a real burst is given back, and rarely made again.
  constexpr std::size_t kKept = 64;
  if (items_.capacity() > kKept) renew(items_, kKept);
  const bool events = (in_use_ & kEvents) != 0;
  const std::size_t kept_iovecs = (events ? 2 : 1) * kKept + 1;  // an event may take two
  if (iov_.capacity() > kept_iovecs) renew(iov_, kept_iovecs);
  if (events && id_lines_.capacity() > kKept * event_stream::Ids::kMaxLine) {
    id_lines_ = std::string();
    id_lines_.reserve(kKept * event_stream::Ids::kMaxLine);
  }
}

void Outbox::release() {
  iov_.clear();
  next_iov_ = 0;
  items_.clear();
  if ((in_use_ & kPongInFlight) != 0) {
    pong_in_flight_.clear();
    in_use_ &= static_cast<std::uint8_t>(~kPongInFlight);
  }
}

}  // namespace qw
