/*
 * Counts observed payloads and the undecodable ones among them. The mutex covers only the limiter,
 * so the second decode and the log write run after it is released.
 */
#include "diagnostics.hpp"

#include "log.hpp"

#include <string>

namespace qw {

bool WarnLimiter::allow(Clock::time_point now) {
  if (started_ && now - last_ < interval_) {
    ++held_back_;
    return false;
  }
  started_ = true;
  last_ = now;
  // The count moves aside before the reset, so held_back() can still report it: three refusals and
  // then a pass give 3.
  reported_held_back_ = held_back_;
  held_back_ = 0;
  return true;
}

void SourceDiagnostics::observe(const Payload& payload) {
  metrics_.payloads_received.add(1);
  if (payload.summary().valid) return;
  metrics_.payloads_undecodable.add(1);
  std::uint64_t held_back = 0;
  {
    std::lock_guard lock(mutex_);
    if (!limiter_.allow(WarnLimiter::Clock::now())) return;
    held_back = limiter_.held_back();
  }
  // Decoding again costs one more linear pass, at most once per interval.
  std::string error;
  summarize_payload(payload.bytes(), &error);
  QW_WARN(log::target::main, "payload does not decode; dropped for every subscriber", {"error", error},
          {"length", std::uint64_t{payload.size()}}, {"held_back", held_back});
}

}  // namespace qw
