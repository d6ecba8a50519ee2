// One frame payload as it travels from the translator link to every subscriber: the bytes,
// immutable and shared, plus what is derived from them once and then reused by everyone.
#pragma once

#include "event.hpp"
#include "utf8.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qw {

// A value computed at most once, by whichever thread asks first; others asking meanwhile
// wait for it. Lock-free once computed.
template <class T>
class Lazy {
public:
  template <class Make>
  const T& get(Make&& make) const {
    if (state_.load(std::memory_order_acquire) == kReady) return *value_;
    std::uint8_t expected = kEmpty;
    if (state_.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
      value_.emplace(make());
      state_.store(kReady, std::memory_order_release);
      state_.notify_all();
    } else {
      while (expected != kReady) {
        state_.wait(expected, std::memory_order_acquire);
        expected = state_.load(std::memory_order_acquire);
      }
    }
    return *value_;
  }

private:
  static constexpr std::uint8_t kEmpty = 0, kBusy = 1, kReady = 2;
  mutable std::atomic<std::uint8_t> state_{kEmpty};
  mutable std::optional<T> value_;
};

class Payload {
public:
  explicit Payload(std::string bytes) : bytes_(std::move(bytes)) {}
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  std::string_view bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

  // The decoded event's filter fields; `valid` is false when the payload is not an event.
  const EventSummary& summary() const {
    return summary_.get([this] {
      DecodeResult r = decode_event(bytes_);
      return r.event ? summarize(*r.event) : EventSummary{};
    });
  }

  // Whether the whole payload is valid UTF-8 (text messages must be).
  bool is_utf8() const {
    return utf8_.get([this] { return utf8::valid(bytes_); });
  }

  // Byte strings the delivery layer derives from the payload once and shares with every
  // subscriber: the compressed form and the message frame headers.
  enum class Derived : std::uint8_t { compressed, text_header, binary_header, count };
  template <class Make>
  const std::string& derived(Derived which, Make&& make) const {
    return derived_[static_cast<std::size_t>(which)].get(std::forward<Make>(make));
  }

private:
  const std::string bytes_;
  Lazy<EventSummary> summary_;
  Lazy<bool> utf8_;
  std::array<Lazy<std::string>, static_cast<std::size_t>(Derived::count)> derived_;
};

using PayloadPtr = std::shared_ptr<const Payload>;

inline PayloadPtr make_payload(std::string bytes) { return std::make_shared<const Payload>(std::move(bytes)); }

}  // namespace qw
