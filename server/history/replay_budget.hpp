// The operator's cap on what replaying subscribers together read from the history per second
// (`replay_bytes_per_sec`), for disks that must not be read faster (a cold page cache). Without
// it replays read as fast as the workers' live delivery leaves room for (replay_scheduler.hpp).
//
// One clock for everyone, kept without a lock: the time until which everything read so far is
// paid for, at most a burst behind the present.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qw {

class ReplayBudget {
public:
  using Clock = std::chrono::steady_clock;

  // `bytes_per_sec` 0: no cap.
  explicit ReplayBudget(std::uint64_t bytes_per_sec);

  // Whether reading may go on at `now`. Reading may overdraw by one slice; the debt is paid
  // before the next read.
  bool available(Clock::time_point now) const;
  void spend(std::uint64_t bytes, Clock::time_point now);
  // How long from `now` until `available` turns true again.
  Clock::duration wait_time(Clock::time_point now) const;

private:
  static std::int64_t ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  const double ns_per_byte_;      // 0 without a cap
  const std::int64_t burst_ns_;   // the most reading gathers while nobody reads
  std::atomic<std::int64_t> paid_until_ns_{INT64_MIN / 2};
};

}  // namespace qw
