// Cache hints for loops that visit many objects last touched long ago (a wake-up resuming
// thousands of parked subscribers): fetching the next visits' memory during this one turns a
// chain of misses into loads already under way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qw {

// Starts loading every cache line of the `Bytes` from `begin`: a hint that reads and changes
// nothing, so the range may reach past an object. The size is fixed where it is called, so
// the hints are a straight run of instructions, not a loop (a wake-up gives them for every
// subscriber it resumes).
template <std::size_t Bytes>
inline void prefetch_bytes(const void* begin) {
  static_assert(Bytes > 0);
  constexpr std::uintptr_t kLine = 64;
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t base = first & ~(kLine - 1);
  // The lines the range starts in and the next ones, as many as it spans when it starts a
  // line; then the line of its last byte, which is either the next one or one already hinted.
  constexpr std::size_t kLines = (Bytes + kLine - 1) / kLine;
#pragma GCC unroll 32
  for (std::size_t i = 0; i < kLines; ++i) __builtin_prefetch(reinterpret_cast<const void*>(base + i * kLine));
  __builtin_prefetch(reinterpret_cast<const void*>(first + Bytes - 1));
}

}  // namespace qw
