#include "history/replay_scheduler.hpp"

#include "hub.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qw {

void ReplayScheduler::enlist(Member& m) {
  if (m.enlisted_) return;
  m.enlisted_ = true;
  m.prev_ = tail_;
  m.next_ = nullptr;
  if (tail_ != nullptr) tail_->next_ = &m;
  else head_ = &m;
  tail_ = &m;
  ++count_;
  schedule();
}

void ReplayScheduler::withdraw(Member& m) {
  if (!m.enlisted_) return;
  if (m.prev_ != nullptr) m.prev_->next_ = m.next_;
  else head_ = m.next_;
  if (m.next_ != nullptr) m.next_->prev_ = m.prev_;
  else tail_ = m.prev_;
  m.prev_ = m.next_ = nullptr;
  m.enlisted_ = false;
  --count_;
}

void ReplayScheduler::schedule() {
  if (turn_queued_ || head_ == nullptr) return;
  turn_queued_ = true;
  loop_->post([this] { turn(); });
}

void ReplayScheduler::turn() {
  turn_queued_ = false;
  if (head_ == nullptr) {
    stepped_back_ = false;
    return;
  }
  // A wake-up for live readers was queued after this turn: go behind it.
  if (!stepped_back_ && loop_->live_pending()) {
    stepped_back_ = true;
    return schedule();
  }
  stepped_back_ = false;
  const Clock::time_point now = loop_->now();
  if (!budget_.available(now)) {
    turn_queued_ = true;
    loop_->post_at(now + budget_.wait_time(now), [this] { turn(); });
    return;
  }
  Member& m = *head_;
  withdraw(m);  // the member enlists again, at the back, when it wants another slice
  budget_.spend(m.run_slice(kSliceBytes), now);
  // A record larger than the slice grew it: that much is not kept for the next.
  if (read_buffer_.capacity() > kKeptBufferBytes) std::string().swap(read_buffer_);
  schedule();
}

namespace {

// A worker's event loop as its replay scheduler sees it.
class WorkerLoop final : public ReplayScheduler::Loop {
public:
  explicit WorkerLoop(Hub& hub) : hub_(hub) {}

  ReplayScheduler::Clock::time_point now() const override { return ReplayScheduler::Clock::now(); }
  void post(std::function<void()> turn) override { boost::asio::post(hub_.context(), std::move(turn)); }
  void post_at(ReplayScheduler::Clock::time_point when, std::function<void()> turn) override {
    // The timer lives in its handler, so it goes with the loop however the service stops.
    auto timer = std::make_shared<boost::asio::steady_timer>(hub_.context(), when);
    timer->async_wait([timer, turn = std::move(turn)](boost::system::error_code ec) {
      if (!ec) turn();
    });
  }
  bool live_pending() const override { return hub_.wake_pending(); }

private:
  Hub& hub_;
};

}  // namespace

ReplayScheduler& ReplaySchedulers::of(Hub& hub) {
  std::lock_guard lock(mutex_);
  for (auto& [h, scheduler] : schedulers_) {
    if (h == &hub) return *scheduler;
  }
  schedulers_.emplace_back(&hub, std::make_unique<ReplayScheduler>(std::make_unique<WorkerLoop>(hub), budget_));
  return *schedulers_.back().second;
}

}  // namespace qw
