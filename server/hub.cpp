#include "hub.hpp"

#include <boost/asio/post.hpp>

namespace qw {

std::uint64_t HubReader::take(ItemBatch& out, std::size_t max_items, std::size_t max_bytes) {
  RingWindow& window = hub_.window();
  // Where the reader stands in the window; past its end (wrapping round) when it stands before.
  // (An empty slot in the window is an item every reader had already taken from the ring.)
  const std::uint64_t first = position_ - window.begin;
  if (first >= window.items.size() || window.items[first] == nullptr) {
    // Caught up: nothing to take, and no lock to find that out. (A wake-up can come with
    // nothing new: a publisher's notify can arrive after the hub already took its item.)
    last_taken_ = 0;
    if (ring_.head() <= position_) return 0;
    const std::size_t before = out.size();
    const std::uint64_t lost = ring_.take(position_, out, max_items, max_bytes);
    last_taken_ = out.size() - before;
    return lost;
  }
  const auto available = static_cast<std::size_t>(std::min<std::uint64_t>(window.items.size() - first, max_items));
  make_room(out, available);
  std::size_t bytes = 0;
  std::size_t taken = 0;
  for (std::size_t i = first; taken < available && (taken == 0 || bytes < max_bytes); ++i, ++taken) {
    const PayloadPtr& item = window.items[i];
    if (item == nullptr) break;
    bytes += item->size();
    ++window.taken[i];
    out.push_back(ItemRef::lend(item, window, position_ + taken));
  }
  position_ += taken;
  last_taken_ = taken;
  return 0;
}

bool HubReader::Parking::wants_wake_up() {
  SourceWaiter* waiter = reader_.waiter_;
  return !reader_.pass_over_unwanted([waiter](const Payload& item) { return waiter->wants(item); });
}

void HubReader::Parking::on_ring_ready() { std::exchange(reader_.waiter_, nullptr)->on_more(); }

void HubReader::Parking::prefetch(int turns_ahead) const {
  SourceWaiter* waiter = reader_.waiter_;
  if (waiter == nullptr) return;
  if (turns_ahead > 1) prefetch_bytes<SourceWaiter::kFrontBytes>(waiter);
  else waiter->prefetch();
}

void Hub::refresh() {
  // At most this many of the newest items per wake-up: readers further behind take from the
  // ring themselves.
  constexpr std::size_t kWindowItems = 1024;
  std::unique_ptr<RingWindow> next = spare_ ? std::move(spare_) : std::make_unique<RingWindow>();
  ring_.refill(*window_, *next, kWindowItems);
  std::unique_ptr<RingWindow> done = std::exchange(window_, std::move(next));
  if (done->held() > 0) lent_out_.push_back(std::move(done));
  else spare_ = std::move(done);
  if (spare_) {
    spare_->items.clear();
    spare_->taken.clear();
  }
  drop_returned_windows();
}

void Hub::drop_returned_windows() {
  std::erase_if(lent_out_, [](const std::unique_ptr<RingWindow>& w) { return w->held() == 0; });
}

void Hub::park(RingWaiter& w, std::uint64_t position) {
  const bool others_parked = count_ > 0;
  if (!w.parked_) {
    w.parked_ = true;
    w.prev_ = nullptr;
    w.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &w;
    head_ = &w;
    ++count_;
  }
  // Disarmed while others are parked means a wake-up is already on its way (only the
  // exchanges below and in notify() disarm, and each posts one): it resumes this reader too,
  // and takes everything published until then. Re-arming here would let every reader that
  // parks behind the head post a wake-up of its own, each a lock on the ring.
  const bool armed = armed_.load(std::memory_order_seq_cst);
  if (others_parked && !armed) return;
  // Already armed (as for every reader but the first a wake-up parks again), a publisher that
  // comes after the load above finds it armed, or finds it disarmed by an exchange whose
  // wake-up, run later on this thread, resumes this reader: the store, a full barrier, is
  // needed only to arm. This holds while every store of `true` is sequentially consistent.
  if (!armed) armed_.store(true, std::memory_order_seq_cst);
  // An item published between the reader's last look and the arming above found the hub
  // unarmed; catch it here.
  if (ring_.head() > position && armed_.exchange(false, std::memory_order_seq_cst)) {
    boost::asio::post(ctx_, [this] { wake(); });
  }
}

void Hub::unpark(RingWaiter& w) {
  if (!w.parked_) return;
  if (w.prev_ != nullptr) w.prev_->next_ = w.next_;
  else head_ = w.next_;
  if (w.next_ != nullptr) w.next_->prev_ = w.prev_;
  w.prev_ = w.next_ = nullptr;
  w.parked_ = false;
  --count_;
}

void Hub::notify() {
  if (armed_.load(std::memory_order_seq_cst) && armed_.exchange(false, std::memory_order_seq_cst)) {
    boost::asio::post(ctx_, [this] { wake(); });
  }
}

void Hub::wake() {
  if (head_ == nullptr) {  // everyone it was for has gone; still let go of returned windows
    drop_returned_windows();
    return;
  }
  refresh();
  // Detach the whole list first: resumed readers may park again right away. A turn never
  // unparks another waiter (each session ends only from its own handlers), which the walk
  // below and its look-ahead rely on.
  RingWaiter* w = head_;
  head_ = nullptr;
  count_ = 0;
  while (w != nullptr) {
    RingWaiter* next = w->next_;
    // A turn is mostly waiting on memory the waiter last touched a wake-up ago, each pointer
    // followed known only once the one before is loaded: fetch three turns ahead the waiter
    // itself, two ahead what it points to, one ahead what that points to.
    if (next != nullptr) {
      if (RingWaiter* second = next->next_; second != nullptr) {
        if (second->next_ != nullptr) prefetch_bytes<128>(second->next_);  // links, and a reader's own state
        second->prefetch(2);
      }
      next->prefetch(1);
    }
    w->prev_ = w->next_ = nullptr;
    w->parked_ = false;
    if (w->wants_wake_up()) w->on_ring_ready();
    else park(*w, window_->end());  // it passed over the window, which ends at the head
    w = next;
  }
}

}  // namespace qw
