// Opt-in operational visibility (`server.diagnostics = true`): every payload a source delivers is
// counted, and so is every one that does not decode as an event (it reaches no subscriber); the
// first decode error is named in a WARN at most once per interval, so a translator that starts
// sending something the service does not understand is seen at once without flooding the log.
#pragma once

#include "metrics/metrics.hpp"
#include "payload.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qw {

// Lets one record through per interval and counts what it held back meanwhile. No clock of its
// own: the caller says what time it is.
class WarnLimiter {
public:
  using Clock = std::chrono::steady_clock;
  explicit WarnLimiter(Clock::duration interval) : interval_(interval) {}

  // True when a record may be written at `now`; otherwise the occasion is counted as held back.
  bool allow(Clock::time_point now);
  // How many occasions were held back before the last one allowed.
  std::uint64_t held_back() const { return reported_held_back_; }

private:
  const Clock::duration interval_;
  bool started_ = false;
  Clock::time_point last_{};
  std::uint64_t held_back_ = 0;
  std::uint64_t reported_held_back_ = 0;
};

class SourceDiagnostics {
public:
  static constexpr std::chrono::seconds kWarnInterval{10};

  explicit SourceDiagnostics(metrics::Registry& metrics) : metrics_(metrics) {}
  // The sources' diagnostics when `server.diagnostics` is on; null otherwise.
  static std::shared_ptr<SourceDiagnostics> when_enabled(bool diagnostics) {
    return diagnostics ? std::make_shared<SourceDiagnostics>(metrics::global()) : nullptr;
  }

  // Called by the source for every payload it read, before publishing it. Any one thread at a time.
  void observe(const Payload& payload);

private:
  metrics::Registry& metrics_;
  std::mutex mutex_;  // guards limiter_
  WarnLimiter limiter_{kWarnInterval};
};

}  // namespace qw
