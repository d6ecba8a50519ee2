// The seam through which a subscriber connection receives its items: a source of payloads
// in order, and the handle each item arrives in.
#pragma once

#include "hot_path.hpp"
#include "payload.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace qw {

// Something that lends items on one thread and must keep them until the last borrower is
// done: counts the lent items still held. Deliberately not atomic: lender and borrowers run
// on the same thread, so lending costs no shared memory traffic.
class LendScope {
public:
  std::size_t held() const { return held_; }

private:
  friend class ItemRef;
  std::size_t held_ = 0;
};

// An item handed to a reader: owned (a reference of its own), or lent from a scope on the
// reader's own thread, which keeps it until this handle is gone. It carries its ring
// position: what an event stream numbers its events by (a replayed item has the position it
// would have had, counted back from the ring's, modulo 2^64).
class ItemRef {
public:
  static ItemRef own(PayloadPtr item, std::uint64_t position = 0) {
    ItemRef r;
    r.owned_ = std::move(item);
    r.position_ = position;
    return r;
  }
  static ItemRef lend(const PayloadPtr& item, LendScope& scope, std::uint64_t position = 0) {
    ItemRef r;
    r.lent_ = &item;
    r.scope_ = &scope;
    r.position_ = position;
    ++scope.held_;
    return r;
  }
  ItemRef(ItemRef&& other) noexcept
      : lent_(std::exchange(other.lent_, nullptr)),
        scope_(std::exchange(other.scope_, nullptr)),
        owned_(std::move(other.owned_)),
        position_(other.position_) {}
  ItemRef& operator=(ItemRef&& other) noexcept {
    if (this != &other) {
      release();
      lent_ = std::exchange(other.lent_, nullptr);
      scope_ = std::exchange(other.scope_, nullptr);
      owned_ = std::move(other.owned_);
      position_ = other.position_;
    }
    return *this;
  }
  QW_HOT_PATH ~ItemRef() { release(); }

  const Payload& operator*() const { return lent_ != nullptr ? **lent_ : *owned_; }
  const Payload* operator->() const { return &**this; }
  bool lent() const { return lent_ != nullptr; }
  std::uint64_t position() const { return position_; }

private:
  ItemRef() = default;
  void release() {
    if (scope_ != nullptr) --scope_->held_;
    scope_ = nullptr;
    lent_ = nullptr;
  }
  const PayloadPtr* lent_ = nullptr;
  LendScope* scope_ = nullptr;
  PayloadPtr owned_;
  std::uint64_t position_ = 0;
};

// The items of a take(), with room for a few in place: a reader that keeps up takes one or two
// per wake-up, and keeping them inside the reader's own object spares each of its turns a
// separate allocation's page.
using ItemBatch = boost::container::small_vector<ItemRef, 2>;

// Room made at once for what a batch may come to hold (items a take may hand out, or their
// iovecs): a batch grown one element at a time would move everything it holds at each step.
// Capped, as a byte budget or filters may end a batch long before that; a larger batch grows
// from there.
template <class Items>
inline void make_room(Items& out, std::uint64_t available) {
  constexpr std::uint64_t kAtOnce = 256;
  const auto wanted = static_cast<std::size_t>(std::min(available, kAtOnce));
  // Most takes fit the room already there (a small batch's, in place): no call for those.
  if (out.capacity() - out.size() < wanted) out.reserve(out.size() + wanted);
}

// The reader a source calls back when it may have more (a subscriber connection).
class SourceWaiter {
public:
  // There may be more to take: called once per ItemSource::wait(), on the reader's thread.
  virtual void on_more() = 0;
  // Whether the reader sends `item` at all: a source may pass over, without calling back,
  // items the reader would only drop.
  virtual bool wants(const Payload& item) const = 0;
  // Keeps the reader alive until a call back that is already on its way has run.
  virtual std::shared_ptr<void> hold() = 0;
  // A source resuming many waiters in a row fetches this many bytes from the front of a
  // waiter into the cache two turns ahead of its call back: the place for what on_more()
  // reads first. Every line fetched costs, used or not: the front holds what a usual turn
  // reads (seven lines), the rest comes one turn ahead from the waiter itself.
  static constexpr std::size_t kFrontBytes = 448;
  // A hint one turn ahead of a call back, the front already fetched: starts loading what
  // else on_more() will read (memory the front points to, what the waiter's state says it
  // needs beyond the front).
  virtual void prefetch() const {}

protected:
  ~SourceWaiter() = default;
};

// Where an outbox takes its items from, in order. The ring (through a hub) by default; any
// other ordered feed of payloads (a replay, a test's list) plugs in here. The reader asks
// the source itself when there may be more: now (more()), or later, when it calls back.
class ItemSource {
public:
  virtual ~ItemSource() = default;
  // Appends the next items to `out`: at most `max_items`, stopping once `max_bytes` are
  // reached, and at least one when any is available. Returns how many items were skipped
  // because the reader fell behind what the source still holds.
  virtual std::uint64_t take(ItemBatch& out, std::size_t max_items, std::size_t max_bytes) = 0;
  // Whether take() would return something right now.
  virtual bool more() const = 0;
  // True only when take() would surely give nothing now and nothing is lost meanwhile, so a
  // reader may wait without trying (a caught-up reader's turn then takes once, not twice). A
  // source that cannot tell without trying says false.
  virtual bool drained() const { return false; }
  // Of the items the latest take() appended, how many were published before ring position
  // `at` (they come first). A source of its own (a test's list) counts every item as later.
  virtual std::size_t taken_before(std::uint64_t /*at*/) const { return 0; }
  // Whether everything published before ring position `at` has been taken or passed over.
  virtual bool passed(std::uint64_t /*at*/) const { return false; }
  // Once take() gave nothing and more() is false: calls `waiter.on_more()` once there may be
  // more. A finite source (a test's list) never has more later, and never calls back.
  virtual void wait(SourceWaiter& /*waiter*/) {}
  // Withdraws a wait(): no call back follows.
  virtual void cancel_wait() {}
};

}  // namespace qw
