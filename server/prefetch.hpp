// Cache hints for loops that visit many objects last touched long ago (a wake-up resuming
// thousands of parked subscribers): fetching the next visits' memory during this one turns a
// chain of misses into loads already under way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qw {

// Starts loading every cache line of the `bytes` from `begin`: a hint that reads and changes
// nothing, so the range may reach past an object.
inline void prefetch_bytes(const void* begin, std::size_t bytes) {
  constexpr std::uintptr_t kLine = 64;
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  for (auto at = first & ~(kLine - 1); at < first + bytes; at += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  }
}

}  // namespace qw
