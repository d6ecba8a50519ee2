#include "subscribe/stall_watch.hpp"

#include "metrics/metrics.hpp"

#include <algorithm>
#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace qw {

using Clock = std::chrono::steady_clock;

StallPolicy StallPolicy::configured(bool diagnostics, std::uint64_t timeout_secs) {
  StallPolicy policy;
  policy.count = diagnostics;
  policy.timeout = std::chrono::seconds(timeout_secs);
  if (policy.count) metrics::global().subscribers_stalled.set(0);
  return policy;
}

StallWatch::StallWatch(const StallPolicy& policy, const boost::asio::any_io_executor& executor) : policy_(policy) {
  if (policy_.active()) timer_.emplace(executor);
}

StallWatch::~StallWatch() {
  if (counted_) metrics::global().subscribers_stalled.sub(1);
}

void StallWatch::start(std::weak_ptr<void> owner, std::function<void()> on_timeout, int fd) {
  if (!timer_) return;
  owner_ = std::move(owner);
  on_timeout_ = std::move(on_timeout);
  fd_ = fd;
}

long StallWatch::queued() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

void StallWatch::waiting() {
  if (!timer_ || waiting_) return;
  waiting_ = true;
  since_ = Clock::now();
  // Taken with every new wait, not once per timer: the deadline moves with the wait, and a
  // queue compared only just before it would hide a slow reader's draining.
  queued_ = queued();
  if (!armed_) arm();  // a pending expiry looks at the new wait when it comes
}

void StallWatch::progress() {
  if (!waiting_) return;
  waiting_ = false;
  if (counted_) {
    counted_ = false;
    metrics::global().subscribers_stalled.sub(1);
  }
}

void StallWatch::stop() {
  progress();
  if (armed_) timer_->cancel();
}

void StallWatch::arm() {
  auto next = Clock::time_point::max();
  if (policy_.count && !counted_) next = since_ + policy_.counted_after;
  if (policy_.timeout.count() > 0) next = std::min(next, since_ + policy_.timeout);
  if (next == Clock::time_point::max()) return;
  armed_ = true;
  timer_->expires_at(next);
  timer_->async_wait([this, owner = owner_](boost::system::error_code ec) {
    if (ec) return;
    // A completion already queued when the connection went must not touch what it left.
    if (auto alive = owner.lock()) fired();
  });
}

// The timer is left running through short waits (most sends wait a little): it is set at most
// once per mark, not once per send.
void StallWatch::fired() {
  armed_ = false;
  if (!waiting_) return;
  // The peer took some of what waits for it since the last look: it reads, only slowly.
  if (const long now_queued = queued(); now_queued >= 0 && now_queued < queued_) {
    progress();
    waiting();  // a new wait from here, with the timer set again
    return;
  }
  const auto waited = Clock::now() - since_;
  if (policy_.count && !counted_ && waited >= policy_.counted_after) {
    counted_ = true;
    metrics::global().subscribers_stalled.add(1);
  }
  if (policy_.timeout.count() > 0 && waited >= policy_.timeout) {
    on_timeout_();
    return;
  }
  arm();
}

}  // namespace qw
