/*
 * Stores published payloads in an array of slots indexed by an ever-growing sequence number, and
 * hands them to readers that keep their own positions. Slots change only under mutex_, while head_
 * and readers_ can also be read without it. Each slot counts the readers still owed its item:
 * publish() sets the count, take() and refill() lower it, and the one that brings it to zero
 * removes the payload.
 */
#include "ring.hpp"

#include "hub.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <bit>
#include <type_traits>
#include <new>

namespace qw {

RingCounters& ring_counters() {
  thread_local RingCounters counters;
  return counters;
}

std::uint64_t Ring::slots_for(std::uint64_t capacity) {
  // A capacity of 10 gives 1024 slots, and 1500 gives 2048.
  return std::bit_ceil(std::max<std::uint64_t>(capacity, 1024));
}

Result<std::unique_ptr<Ring>> Ring::create(std::uint64_t capacity) {
  if (capacity > kMaxCapacity) {
    return Error("per_subscriber_buffer is " + std::to_string(capacity) + ", more than the largest supported value " +
                 std::to_string(kMaxCapacity))
        .context("creating the event channel");
  }
  try {
    return std::make_unique<Ring>(slots_for(capacity));
  } catch (const std::bad_alloc&) {
    return Error("out of memory allocating " + std::to_string(slots_for(capacity)) + " slots")
        .context("creating the event channel");
  }
}

// `slots` must be a power of two, or masking would not map positions to slots in turn: with 1024
// slots, position 1025 lands in slot 1.
Ring::Ring(std::uint64_t slots) : mask_(slots - 1), slots_(slots) {}

bool Ring::publish(PayloadPtr item) {
  if (recorder_ == nullptr && readers_.load(std::memory_order_acquire) == 0) return false;
  PayloadPtr evicted;
  {
    std::lock_guard lock(mutex_);
    ++ring_counters().locks;
    const std::uint64_t seq = head_.load(std::memory_order_relaxed);
    // Must come before the exchange below, which may move `item` away.
    if (recorder_ != nullptr) recorder_->record(seq, item);
    Slot& slot = slots_[seq & mask_];
    // subscribe() raises the count and reads the head under this same lock, so a new reader is
    // counted for exactly the items from its starting position on.
    slot.unread = readers_.load(std::memory_order_relaxed);
    // An item nobody reads is not held: readers that join later start after it.
    evicted = std::exchange(slot.item, slot.unread > 0 ? std::move(item) : nullptr);
    head_.store(seq + 1, std::memory_order_seq_cst);
  }
  if (recorder_ != nullptr) recorder_->recorded();
  for (Hub* hub : hubs_) hub->notify();
  return true;  // `evicted` is released outside the lock
}

std::uint64_t Ring::subscribe() {
  std::lock_guard lock(mutex_);
  ++ring_counters().locks;
  readers_.fetch_add(1, std::memory_order_acq_rel);
  return head_.load(std::memory_order_relaxed);
}

// Slots already published still count the reader that leaves, so items it never took can stay
// until they are overwritten.
void Ring::unsubscribe() { readers_.fetch_sub(1, std::memory_order_acq_rel); }

namespace {
template <class Out>
Out as(PayloadPtr&& item, std::uint64_t position) {
  if constexpr (std::is_same_v<Out, ItemRef>) return ItemRef::own(std::move(item), position);
  else return std::move(item);
}
}  // namespace

std::uint64_t Ring::take(std::uint64_t& position, std::vector<PayloadPtr>& out, std::size_t max_items,
                         std::size_t max_bytes) const {
  return take_into(position, out, max_items, max_bytes);
}

std::uint64_t Ring::take(std::uint64_t& position, ItemBatch& out, std::size_t max_items,
                         std::size_t max_bytes) const {
  return take_into(position, out, max_items, max_bytes);
}

template <class Items>
std::uint64_t Ring::take_into(std::uint64_t& position, Items& out, std::size_t max_items,
                              std::size_t max_bytes) const {
  using Out = typename Items::value_type;
  std::lock_guard lock(mutex_);
  RingCounters& counters = ring_counters();
  ++counters.locks;
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  std::uint64_t lost = 0;
  const std::uint64_t oldest = head > mask_ + 1 ? head - (mask_ + 1) : 0;
  // With 1024 slots and the head at 3000, the oldest position is 1976: a reader at 1900 loses 76
  // items.
  if (position < oldest) {
    lost = oldest - position;
    position = oldest;
  }
  if (position < head) make_room(out, std::min<std::uint64_t>(head - position, max_items));
  std::size_t bytes = 0;
  std::size_t taken = 0;
  // The first item ignores the byte limit, or one larger than max_bytes would block its reader for
  // good. The limit is tested before adding, so items of 60 bytes under a limit of 100 go out two
  // at a time.
  while (position < head && taken < max_items && (taken == 0 || bytes < max_bytes)) {
    Slot& slot = slots_[position & mask_];
    bytes += slot.item->size();
    // A copy now and its release later touch the count every reader shares; a move only the latter.
    if (slot.unread > 1) {
      --slot.unread;
      out.push_back(as<Out>(PayloadPtr(slot.item), position));
      counters.shared_rmw += 2;
    } else {
      counters.shared_rmw += 1;
      slot.unread = 0;
      out.push_back(as<Out>(std::move(slot.item), position));
    }
    ++position;
    ++taken;
  }
  return lost;
}

void Ring::refill(RingWindow& done, RingWindow& next, std::size_t max_items) const {
  std::vector<PayloadPtr> finished;  // released outside the lock
  std::lock_guard lock(mutex_);
  RingCounters& counters = ring_counters();
  ++counters.locks;
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  const std::uint64_t oldest = head > mask_ + 1 ? head - (mask_ + 1) : 0;
  for (std::size_t i = 0; i < done.items.size(); ++i) {
    const std::uint64_t seq = done.begin + i;
    // Below `oldest` the slot already belongs to a newer item, whose count must not be lowered.
    if (done.taken[i] == 0 || seq < oldest) continue;
    Slot& slot = slots_[seq & mask_];
    if (slot.item != done.items[i]) continue;  // already taken out by the last ring reader
    slot.unread -= std::min<std::uint64_t>(slot.unread, done.taken[i]);
    if (slot.unread == 0) {
      finished.push_back(std::move(slot.item));
      counters.shared_rmw += 1;
    }
  }
  // With `done` ending at 100, the head at 500 and max_items 64, the window starts at 436; readers
  // further back still find their items in the ring.
  next.begin = std::max({done.end(), oldest, head > max_items ? head - max_items : 0});
  for (std::uint64_t seq = next.begin; seq < head; ++seq) {
    // A slot already emptied gives a null entry, kept so that index i still stands for position
    // begin + i.
    next.items.push_back(slots_[seq & mask_].item);
    counters.shared_rmw += 2;  // the copy, and its release when the window goes
  }
  next.taken.assign(next.items.size(), 0);
}

}  // namespace qw
