#include "history/replay_budget.hpp"

#include <algorithm>

namespace qw {

ReplayBudget::ReplayBudget(std::uint64_t bytes_per_sec)
    : rate_(static_cast<double>(bytes_per_sec)),
      burst_(std::max(rate_ / 20, 256.0 * 1024)),
      tokens_(burst_),
      last_(Clock::now()) {}

void ReplayBudget::refill(Clock::time_point now) {
  if (now <= last_) return;
  tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
  last_ = now;
}

bool ReplayBudget::available(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  refill(now);
  return tokens_ > 0;
}

void ReplayBudget::spend(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  tokens_ -= static_cast<double>(bytes);
}

std::chrono::microseconds ReplayBudget::wait_time(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  refill(now);
  if (tokens_ > 0) return std::chrono::microseconds(0);
  // At least a millisecond, so a crowd of waiting replays does not spin on the timer.
  return std::max(std::chrono::microseconds(1000),
                  std::chrono::microseconds(static_cast<std::int64_t>((1 - tokens_) / rate_ * 1e6) + 1));
}

}  // namespace qw
