// The event broadcast ring: the translator link publishes, every subscriber reads at its
// own position. R slots (a power of two), allocated once; a send never waits; a reader that
// falls more than R behind is told how many items it lost and goes on from the oldest held.
//
// Waking: readers with nothing to read park on their worker thread's Hub. A publish wakes
// each hub that has parked readers once, and the hub resumes its readers on its own thread,
// so an event costs one cross-thread hand-off per worker, not one per subscriber.
//
// Reading: at each wake-up the hub takes the new items from the ring once (one lock, one
// reference per item) and lends them to its readers on the same thread; a reader that is
// caught up reads with no lock and no shared atomic. Only a reader outside that window (one
// that fell behind, or one running ahead of its hub's last wake-up) takes from the ring.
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

// Something parked on a hub, resumed on the hub's thread when the ring has new items.
class RingWaiter {
public:
  virtual void on_ring_ready() = 0;
  // Asked by the wake-up before on_ring_ready(): false when the waiter has passed over
  // everything new (none of it was for it); it then stays parked and is not resumed. Answer
  // false only having moved to the end of the hub's window (HubReader::pass_over_unwanted).
  virtual bool wants_wake_up() { return true; }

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

  // The items of the latest wake-up, lent to this hub's readers; on the hub's thread only.
  RingWindow& window() { return *window_; }
  // Takes the items published since the last wake-up into the window (readers resumed by
  // wake() call it themselves through it).
  void refresh();

private:
  void wake();
  // Lets go of earlier windows whose lent items have all been given back.
  void drop_returned_windows();

  boost::asio::io_context& ctx_;
  const Ring& ring_;
  std::unique_ptr<RingWindow> window_ = std::make_unique<RingWindow>();
  std::unique_ptr<RingWindow> spare_;
  std::vector<std::unique_ptr<RingWindow>> lent_out_;  // earlier windows with items still held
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

  // Hub side: settles what readers took from `done` (letting go of items every reader has
  // now had) and fills the empty `next` with the items after `done` up to the head, at most
  // `max_items` of the newest. One lock.
  void refill(RingWindow& done, RingWindow& next, std::size_t max_items) const;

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

// One reader of the ring at its own position, on its hub's thread, as an item source: lent
// items from the hub's window when its position lies in it, the ring's own otherwise.
class HubReader final : public ItemSource {
public:
  HubReader(Ring& ring, Hub& hub) : ring_(ring), hub_(hub), position_(ring.subscribe()) {}
  ~HubReader() override { ring_.unsubscribe(); }
  HubReader(const HubReader&) = delete;
  HubReader& operator=(const HubReader&) = delete;

  std::uint64_t take(std::vector<ItemRef>& out, std::size_t max_items, std::size_t max_bytes) override;
  bool more() const override { return ring_.head() > position_; }
  std::uint64_t position() const { return position_; }
  // Moves on to `position` (never back): the items before it come from elsewhere (a replay).
  void skip_to(std::uint64_t position) { position_ = std::max(position_, position); }

  // A caught-up reader whose hub just took the newest items: passes over all of them, as if
  // taken, when `wanted(item)` holds for none, and returns true. Nothing changes otherwise,
  // or when anything else is left to read. Spares waking a reader whose filters let nothing
  // of a wake-up through.
  template <class Wanted>
  bool pass_over_unwanted(Wanted&& wanted) {
    RingWindow& window = hub_.window();
    if (position_ != window.begin || window.items.empty() || ring_.head() != window.end()) return false;
    for (const PayloadPtr& item : window.items) {
      if (item == nullptr || wanted(*item)) return false;
    }
    for (std::uint32_t& taken : window.taken) ++taken;
    position_ = window.end();
    return true;
  }

private:
  Ring& ring_;
  Hub& hub_;
  std::uint64_t position_;
};

}  // namespace qw
