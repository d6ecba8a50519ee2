// One frame payload as it travels from the translator link to every subscriber: the bytes,
// immutable and shared, plus what is derived from them and then reused by everyone. No worker
// ever waits for another to derive something (see Lazy). The bytes are stored right behind
// the header of the text message that carries them, so a subscriber's write takes the whole
// message as one piece.
#pragma once

#include "event.hpp"
#include "lazy.hpp"
#include "utf8.hpp"
#include "ws_codec.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qw {

class Payload {
public:
  explicit Payload(std::string_view bytes)
      : text_message_(ws::frame(ws::text, bytes)), header_size_(text_message_.size() - bytes.size()) {}
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  std::string_view bytes() const { return std::string_view(text_message_).substr(header_size_); }
  std::size_t size() const { return text_message_.size() - header_size_; }

  // The WebSocket text message carrying the bytes: its header, then the bytes.
  std::string_view text_message() const { return text_message_; }

  // The decoded event's filter fields; `valid` is false when the payload is not an event.
  const EventSummary& summary() const { return checked().summary; }

  // Whether the whole payload is valid UTF-8 (text messages must be).
  bool is_utf8() const { return checked().utf8; }

  // Whether the payload may go out at all: it is an event, and as a text message (`as_text`)
  // it is valid UTF-8 too. Read from the payload itself once worked out (prepare() does it
  // before publishing), so a subscriber without filters never loads the summary: at full rate
  // that is a cache line fewer per subscriber and message, and on a caught-up turn a page.
  bool deliverable(bool as_text) const {
    std::uint8_t flags = deliverable_.load(std::memory_order_relaxed);
    if ((flags & kChecked) == 0) flags = note_checks();
    return (flags & kEvent) != 0 && (!as_text || (flags & kUtf8) != 0);
  }

  // Works out the summary and the UTF-8 check now. The translator link calls it before
  // publishing: every subscriber needs the summary, and made there it is made once per
  // payload, before any subscriber asks, so subscribers only ever read it.
  void prepare() const { note_checks(); }

  // Byte strings the delivery layer derives from the payload on first demand and shares with
  // every subscriber (the compressed message, header included; an event stream's event, id
  // line included). Nobody waits for them: subscribers asking at the same moment each make
  // them, and all get the first stored. An event's id depends on how the stream numbers
  // events, which is the same for every stream of a run; a stream that numbers otherwise
  // checks the id line and does not use it.
  enum class Derived : std::uint8_t { compressed_message, event_stream_event, count };
  template <class Make>
  const std::string& derived(Derived which, Make&& make) const {
    return derived_[static_cast<std::size_t>(which)].get(std::forward<Make>(make));
  }

private:
  // What every subscriber asks about a payload, worked out together (one allocation).
  struct Checks {
    EventSummary summary;
    bool utf8 = false;
  };
  const Checks& checked() const {
    return checks_.get([this] { return Checks{summarize_payload(bytes()), utf8::valid(bytes())}; });
  }
  // The checks' answers as deliverable() reads them. Every thread that writes them writes the
  // same, as they follow from the bytes alone.
  static constexpr std::uint8_t kChecked = 1, kEvent = 2, kUtf8 = 4;
  std::uint8_t note_checks() const {
    const Checks& checks = checked();
    const auto flags = static_cast<std::uint8_t>(kChecked | (checks.summary.valid ? kEvent : 0) | (checks.utf8 ? kUtf8 : 0));
    deliverable_.store(flags, std::memory_order_relaxed);
    return flags;
  }

  const std::string text_message_;
  const std::size_t header_size_;
  mutable std::atomic<std::uint8_t> deliverable_{0};
  Lazy<Checks> checks_;
  std::array<Lazy<std::string>, static_cast<std::size_t>(Derived::count)> derived_;
};

using PayloadPtr = std::shared_ptr<const Payload>;

inline PayloadPtr make_payload(std::string_view bytes) { return std::make_shared<const Payload>(bytes); }

// The payload, prepared for publication (see Payload::prepare).
inline PayloadPtr prepared(PayloadPtr payload) {
  payload->prepare();
  return payload;
}

}  // namespace qw
