// Realistic synthetic events, deterministic from a seed: a believable mix of kinds,
// visibilities, languages, instances and sizes, for the feed, benchmarks and tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace qw::synth {

// The current time in microseconds since the epoch, as events carry it in `time_us`.
std::uint64_t now_us();

class EventGenerator {
public:
  explicit EventGenerator(std::uint64_t seed) : rng_(seed) {}

  // One event's JSON text; `time_us` is the event time to put in it.
  std::string next(std::uint64_t time_us);

private:
  std::mt19937_64 rng_;
  std::uint64_t serial_ = 0;
};

}  // namespace qw::synth
