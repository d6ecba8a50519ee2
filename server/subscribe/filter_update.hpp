// A subscriber's filter update: one text message that replaces the filters it connected with,
// without reconnecting. Sans-I/O: the message's reading and the bound on how often updates
// may come; the session applies them.
#pragma once

#include "error.hpp"
#include "filters.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qw {

// The most a close frame's reason may hold: its payload (125 bytes) less the status code.
inline constexpr std::size_t kMaxCloseReason = 123;

// `reason` cut to kMaxCloseReason bytes, at a character boundary.
std::string close_reason(std::string_view reason);

// A JSON object whose members are any of the query's five filter keys, each an array of
// strings: `{"wantedKinds":["create","edit"],"excludeInstances":["spam.example"]}`. Each
// string is one value of the query's comma-separated list, read the same way; an absent
// member, like an absent query key, filters nothing. Anything else (not UTF-8, not JSON, not
// an object, another key, a key twice, another type) fails with a short reason for the close
// frame.
Result<FilterLists> parse_filter_update(std::string_view message);

// How often one connection may update: a run of `per_minute` updates at once, then one every
// minute / `per_minute` (a token bucket of `per_minute` tokens refilled at that rate).
class UpdateRate {
public:
  using Clock = std::chrono::steady_clock;
  explicit UpdateRate(std::uint64_t per_minute);
  // Whether an update arriving at `now` is within the rate; it then counts.
  bool admit(Clock::time_point now);

private:
  Clock::duration interval_;
  Clock::time_point next_{};  // when the bucket is full again (the rate's theoretical arrival time)
};

}  // namespace qw
