// The event broadcast ring: the translator link publishes, every subscriber reads at its
// own position. R slots (a power of two), allocated once; a send never waits; a reader that
// falls more than R behind is told how many items it lost and goes on from the oldest held.
//
// A publish wakes each worker's hub that has parked readers (hub.hpp).
#pragma once

#include "error.hpp"
#include "item_source.hpp"
#include "payload.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qw {

class Hub;

// The items a hub took from the ring at one wake-up, [begin, end()), lent to its readers.
struct RingWindow : LendScope {
  std::uint64_t begin = 0;
  std::vector<PayloadPtr> items;
  std::vector<std::uint32_t> taken;  // readers that took each item from here
  std::uint64_t end() const { return begin + items.size(); }
};

// This thread's count of the ring's process-wide synchronisation: acquisitions of its mutex,
// and read-modify-writes of memory every thread shares (payload reference counts). Cheap
// thread-local sums, read by benchmarks.
struct RingCounters {
  std::uint64_t locks = 0;
  std::uint64_t shared_rmw = 0;
};
RingCounters& ring_counters();

// Sees every item the moment it is published, in the order of the ring's positions, whether
// or not anyone reads: for a part that must keep every item however far behind it falls (the
// history), which a reader of the ring cannot, since the ring's size bounds how far a reader
// may fall behind. `record` runs under the ring's lock and must only queue the item;
// `recorded` follows on the same thread once the lock is released, for what may take longer.
class RingRecorder {
public:
  virtual void record(std::uint64_t position, const PayloadPtr& item) = 0;
  virtual void recorded() = 0;

protected:
  ~RingRecorder() = default;
};

class Ring {
public:
  // Largest accepted `per_subscriber_buffer`: every slot keeps an item alive until it is
  // overwritten, so the ring's size bounds the memory held for slow readers.
  static constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 22;

  // R for a configured capacity: the smallest power of two not below max(capacity, 1024).
  static std::uint64_t slots_for(std::uint64_t capacity);
  static Result<std::unique_ptr<Ring>> create(std::uint64_t capacity);

  explicit Ring(std::uint64_t slots);

  std::uint64_t slots() const { return mask_ + 1; }

  // Hubs of the worker threads, registered before anything is published.
  void add_hub(Hub& hub) { hubs_.push_back(&hub); }

  // The recorder, set before anything is published and cleared only after the last
  // publication.
  void set_recorder(RingRecorder* recorder) { recorder_ = recorder; }

  // Sender: hands the item to the recorder, stores it for every current reader and wakes
  // parked readers. With neither, the item is dropped and false is returned.
  bool publish(PayloadPtr item);
  // Whether a publication would be kept by anyone, so that a publisher can skip preparing it.
  bool wanted() const { return recorder_ != nullptr || readers() > 0; }

  // Reader: a new reader starts at the next item to be published.
  std::uint64_t subscribe();
  void unsubscribe();
  std::uint64_t readers() const { return readers_.load(std::memory_order_relaxed); }

  // Sequence number of the next item to be published.
  std::uint64_t head() const { return head_.load(std::memory_order_seq_cst); }

  // Appends the items from `position` on to `out`, at most `max_items` of them and stopping
  // once `max_bytes` are reached (at least one item is taken when one is available).
  // Advances `position`; returns how many items were lost because the reader fell more
  // than R behind (it then continues from the oldest item held).
  std::uint64_t take(std::uint64_t& position, std::vector<PayloadPtr>& out, std::size_t max_items,
                     std::size_t max_bytes) const;
  std::uint64_t take(std::uint64_t& position, ItemBatch& out, std::size_t max_items,
                     std::size_t max_bytes) const;

  // Hub side: settles what readers took from `done` (letting go of items every reader has
  // now had) and fills the empty `next` with the items after `done` up to the head, at most
  // `max_items` of the newest. One lock.
  void refill(RingWindow& done, RingWindow& next, std::size_t max_items) const;

private:
  template <class Items>
  std::uint64_t take_into(std::uint64_t& position, Items& out, std::size_t max_items,
                          std::size_t max_bytes) const;

  // An item and how many of the readers that existed when it was published have yet to take
  // it; the last one takes the item out, so memory is not held for readers that have moved on.
  struct Slot {
    PayloadPtr item;
    std::uint64_t unread = 0;
  };

  const std::uint64_t mask_;
  mutable std::mutex mutex_;  // guards slots_
  mutable std::vector<Slot> slots_;
  std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> readers_{0};
  std::vector<Hub*> hubs_;  // fixed after start-up
  RingRecorder* recorder_ = nullptr;  // fixed while anything is published
};

}  // namespace qw
