// The event broadcast ring: the translator link publishes, every subscriber reads at its
// own position. R slots (a power of two), allocated once; a send never waits; a reader that
// falls more than R behind is told how many items it lost and goes on from the oldest held.
//
// Waking: readers with nothing to read park on their worker thread's Hub. A publish wakes
// each hub that has parked readers once, and the hub resumes its readers on its own thread,
// so an event costs one cross-thread hand-off per worker, not one per subscriber.
#pragma once

#include "error.hpp"
#include "item_source.hpp"
#include "payload.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qw {

class Ring;

// Something parked on a hub, resumed on the hub's thread when the ring has new items.
class RingWaiter {
public:
  virtual void on_ring_ready() = 0;

protected:
  ~RingWaiter() = default;

private:
  friend class Hub;
  RingWaiter* prev_ = nullptr;
  RingWaiter* next_ = nullptr;
  bool parked_ = false;
};

// One per worker thread. park/unpark/wake run on the hub's own thread; notify on any thread.
class Hub {
public:
  Hub(boost::asio::io_context& ctx, const Ring& ring) : ctx_(ctx), ring_(ring) {}

  // Parks `w` until an item beyond `position` exists.
  void park(RingWaiter& w, std::uint64_t position);
  void unpark(RingWaiter& w);
  // Publisher side: schedules one wake-up on this hub's thread if anyone is parked.
  void notify();

  boost::asio::io_context& context() { return ctx_; }
  std::size_t parked() const { return count_; }

private:
  void wake();

  boost::asio::io_context& ctx_;
  const Ring& ring_;
  std::atomic<bool> armed_{false};
  // Owned by the hub's thread.
  RingWaiter* head_ = nullptr;
  std::size_t count_ = 0;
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

  // Sender: stores the item for every current reader and wakes parked readers. With no
  // reader the item is dropped and false is returned.
  bool publish(PayloadPtr item);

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
  std::uint64_t take(std::uint64_t& position, std::vector<ItemRef>& out, std::size_t max_items,
                     std::size_t max_bytes) const;

private:
  template <class Out>
  std::uint64_t take_into(std::uint64_t& position, std::vector<Out>& out, std::size_t max_items,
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
};

// One reader of the ring at its own position, as an item source.
class RingReader final : public ItemSource {
public:
  explicit RingReader(Ring& ring) : ring_(ring), position_(ring.subscribe()) {}
  ~RingReader() override { ring_.unsubscribe(); }
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  std::uint64_t take(std::vector<ItemRef>& out, std::size_t max_items, std::size_t max_bytes) override {
    return ring_.take(position_, out, max_items, max_bytes);
  }
  bool more() const override { return ring_.head() > position_; }
  std::uint64_t position() const { return position_; }

private:
  Ring& ring_;
  std::uint64_t position_;
};

}  // namespace qw
