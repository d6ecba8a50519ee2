// The seam through which a subscriber connection receives its items: a source of payloads
// in order, and the handle each item arrives in.
#pragma once

#include "payload.hpp"

#include <cstdint>
#include <utility>
#include <vector>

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
// reader's own thread, which keeps it until this handle is gone.
class ItemRef {
public:
  static ItemRef own(PayloadPtr item) {
    ItemRef r;
    r.owned_ = std::move(item);
    return r;
  }
  static ItemRef lend(const PayloadPtr& item, LendScope& scope) {
    ItemRef r;
    r.lent_ = &item;
    r.scope_ = &scope;
    ++scope.held_;
    return r;
  }
  ItemRef(ItemRef&& other) noexcept
      : lent_(std::exchange(other.lent_, nullptr)),
        scope_(std::exchange(other.scope_, nullptr)),
        owned_(std::move(other.owned_)) {}
  ItemRef& operator=(ItemRef&& other) noexcept {
    if (this != &other) {
      release();
      lent_ = std::exchange(other.lent_, nullptr);
      scope_ = std::exchange(other.scope_, nullptr);
      owned_ = std::move(other.owned_);
    }
    return *this;
  }
  ~ItemRef() { release(); }

  const Payload& operator*() const { return lent_ != nullptr ? **lent_ : *owned_; }
  const Payload* operator->() const { return &**this; }
  bool lent() const { return lent_ != nullptr; }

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
};

// Where an outbox takes its items from, in order. The ring (through a hub) by default; any
// other ordered feed of payloads (a replay, a test's list) plugs in here.
class ItemSource {
public:
  virtual ~ItemSource() = default;
  // Appends the next items to `out`: at most `max_items`, stopping once `max_bytes` are
  // reached, and at least one when any is available. Returns how many items were skipped
  // because the reader fell behind what the source still holds.
  virtual std::uint64_t take(std::vector<ItemRef>& out, std::size_t max_items, std::size_t max_bytes) = 0;
  // Whether take() would return something right now.
  virtual bool more() const = 0;
};

}  // namespace qw
