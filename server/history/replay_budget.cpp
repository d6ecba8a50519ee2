/*
 * Limits the reading rate with one atomic point in time that spend() pushes forward by the cost of
 * what was read; reading may go on while that point lies in the past.
 */
#include "history/replay_budget.hpp"

#include <algorithm>

namespace qw {

// At 100,000,000 bytes/s a byte costs 10 ns and the burst is 50 ms; at 1,000,000 the 256 KiB
// minimum makes it about 262 ms.
ReplayBudget::ReplayBudget(std::uint64_t bytes_per_sec)
    : ns_per_byte_(bytes_per_sec == 0 ? 0.0 : 1e9 / static_cast<double>(bytes_per_sec)),
      burst_ns_(static_cast<std::int64_t>(
          ns_per_byte_ * std::max(static_cast<double>(bytes_per_sec) / 20, 256.0 * 1024))) {}

bool ReplayBudget::available(Clock::time_point now) const {
  return ns_per_byte_ == 0 || paid_until_ns_.load(std::memory_order_relaxed) < ns(now);
}

void ReplayBudget::spend(std::uint64_t bytes, Clock::time_point now) {
  if (ns_per_byte_ == 0 || bytes == 0) return;
  const auto cost = static_cast<std::int64_t>(static_cast<double>(bytes) * ns_per_byte_);
  const std::int64_t floor = ns(now) - burst_ns_;
  std::int64_t paid = paid_until_ns_.load(std::memory_order_relaxed);
  // A failed exchange reloads `paid`, so concurrent costs add up; the floor limits what idle time
  // saves.
  while (!paid_until_ns_.compare_exchange_weak(paid, std::max(paid, floor) + cost, std::memory_order_relaxed)) {
  }
}

ReplayBudget::Clock::duration ReplayBudget::wait_time(Clock::time_point now) const {
  if (available(now)) return Clock::duration::zero();
  // At least a millisecond, so waiting workers do not spin on their timers.
  const std::int64_t owed = paid_until_ns_.load(std::memory_order_relaxed) - ns(now) + 1;
  return std::max<Clock::duration>(std::chrono::milliseconds(1), std::chrono::nanoseconds(owed));
}

}  // namespace qw
