// Waking and reading on a worker thread. Readers with nothing to read park on their worker's
// Hub. A publish wakes each hub that has parked readers once, and the hub resumes its readers
// on its own thread, so an event costs one cross-thread hand-off per worker, not one per
// subscriber.
//
// Reading: at each wake-up the hub takes the new items from the ring once (one lock, one
// reference per item) and lends them to its readers on the same thread; a reader that is
// caught up reads with no lock and no shared atomic. Only a reader outside that window (one
// that fell behind, or one running ahead of its hub's last wake-up) takes from the ring.
#pragma once

#include "hot_path.hpp"
#include "item_source.hpp"
#include "prefetch.hpp"
#include "ring.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qw {

// Something parked on a hub, resumed on the hub's thread when the ring has new items.
class RingWaiter {
public:
  virtual void on_ring_ready() = 0;
  // Asked by the wake-up before on_ring_ready(): false when the waiter has passed over
  // everything new (none of it was for it); it then stays parked and is not resumed. Answer
  // false only having moved to the end of the hub's window (HubReader::pass_over_unwanted).
  virtual bool wants_wake_up() { return true; }
  // Asked by a wake-up `turns_ahead` (2, then 1) turns before this waiter's: starts loading
  // into the cache what the turn will read, nearer memory first, since what a waiter points
  // to can only be fetched once the pointer itself is in the cache (see prefetch.hpp). A
  // hint: it changes nothing.
  virtual void prefetch(int /*turns_ahead*/) const {}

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
  QW_HOT_PATH void park(RingWaiter& w, std::uint64_t position);
  void unpark(RingWaiter& w);
  // Publisher side: schedules one wake-up on this hub's thread if anyone is parked.
  void notify();

  boost::asio::io_context& context() { return ctx_; }
  std::size_t parked() const { return count_; }
  // On the hub's thread: whether a wake-up for parked readers is queued on it. (Disarmed with
  // readers parked means one is on its way: see park().)
  bool wake_pending() const { return count_ > 0 && !armed_.load(std::memory_order_relaxed); }

  // The items of the latest wake-up, lent to this hub's readers; on the hub's thread only.
  RingWindow& window() { return *window_; }
  // Takes the items published since the last wake-up into the window (readers resumed by
  // wake() call it themselves through it).
  void refresh();

private:
  QW_HOT_PATH void wake();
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

// One reader of the ring at its own position, on its hub's thread, as an item source: lent
// items from the hub's window when its position lies in it, the ring's own otherwise. It
// waits for more parked on its hub.
class HubReader final : public ItemSource {
public:
  HubReader(Ring& ring, Hub& hub) : parking_(*this), position_(ring.subscribe()), hub_(hub), ring_(ring) {}
  ~HubReader() override { ring_.unsubscribe(); }
  HubReader(const HubReader&) = delete;
  HubReader& operator=(const HubReader&) = delete;

  QW_HOT_PATH std::uint64_t take(ItemBatch& out, std::size_t max_items, std::size_t max_bytes) override;
  QW_HOT_PATH bool more() const override { return ring_.head() > position_; }
  QW_HOT_PATH bool drained() const override { return !more(); }
  bool passed(std::uint64_t at) const override { return position_ >= at; }
  // The items of a take() are consecutive ring positions ending at position_.
  std::size_t taken_before(std::uint64_t at) const override {
    const std::uint64_t first = position_ - last_taken_;
    return at <= first ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(at - first, last_taken_));
  }
  QW_HOT_PATH void wait(SourceWaiter& waiter) override {
    waiter_ = &waiter;
    hub_.park(parking_, position_);
  }
  void cancel_wait() override {
    hub_.unpark(parking_);
    waiter_ = nullptr;
  }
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
    last_taken_ = 0;
    return true;
  }

private:
  // The reader's place on its hub. A member rather than a second base class: the hub's calls
  // then need no this-adjusting thunk, which the compiler would place apart from the turn's
  // other code (see hot_path.hpp).
  class Parking final : public RingWaiter {
  public:
    explicit Parking(HubReader& reader) : reader_(reader) {}

  private:
    // A wake-up that brings nothing the waiter wants is passed over here, at the cost of a
    // filter check instead of a turn of the waiter; with selective filters most do.
    QW_HOT_PATH bool wants_wake_up() override;
    QW_HOT_PATH void on_ring_ready() override;
    QW_HOT_PATH void prefetch(int turns_ahead) const override;

    HubReader& reader_;
  };

  // What a wake-up reads first: the links it follows, then the reader's own state.
  Parking parking_;
  SourceWaiter* waiter_ = nullptr;  // set while parked
  std::uint64_t position_;
  Hub& hub_;
  Ring& ring_;
  std::size_t last_taken_ = 0;  // how many items the latest take() appended
};

}  // namespace qw
