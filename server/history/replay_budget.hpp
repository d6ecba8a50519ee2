// The share of the disk and of the worker threads that replaying subscribers get: a token
// bucket of bytes per second shared by all of them, so any number of replays together read
// no faster than the configured rate and live subscribers keep their latency.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace qw {

class ReplayBudget {
public:
  using Clock = std::chrono::steady_clock;

  explicit ReplayBudget(std::uint64_t bytes_per_sec);

  // Whether reading may go on now. Reading may overdraw by one slice; the debt is paid
  // before the next read.
  bool available(Clock::time_point now = Clock::now());
  void spend(std::uint64_t bytes);
  // How long until `available` turns true again.
  std::chrono::microseconds wait_time(Clock::time_point now = Clock::now());

private:
  void refill(Clock::time_point now);

  const double rate_;   // bytes per second
  const double burst_;  // the most that gathers while nobody reads
  std::mutex mutex_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace qw
