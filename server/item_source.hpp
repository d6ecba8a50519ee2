// The seam through which a subscriber connection receives its items: a source of payloads
// in order, and the handle each item arrives in.
#pragma once

#include "payload.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace qw {

// An item handed to a reader: either owned (a reference of its own) or lent from a window
// its thread keeps (valid until that thread next returns to its event loop; pin() turns it
// into an owned one when it must outlive that).
class ItemRef {
public:
  static ItemRef own(PayloadPtr item) {
    ItemRef r;
    r.owned_ = std::move(item);
    return r;
  }
  static ItemRef lend(const PayloadPtr& item) {
    ItemRef r;
    r.lent_ = &item;
    return r;
  }

  const Payload& operator*() const { return lent_ != nullptr ? **lent_ : *owned_; }
  const Payload* operator->() const { return &**this; }
  bool lent() const { return lent_ != nullptr; }
  void pin() {
    if (lent_ != nullptr) owned_ = *std::exchange(lent_, nullptr);
  }

private:
  ItemRef() = default;
  const PayloadPtr* lent_ = nullptr;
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
