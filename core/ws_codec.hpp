// The WebSocket (RFC 6455) wire format after the handshake: the header of a message as a
// server sends it (one unmasked, final frame; it lives beside the payload so a payload can be
// stored right behind its own header), and a reader for client frames that keeps only what it
// must.
#pragma once

#include "utf8.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qw::ws {

enum Opcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// 2, 4 or 10 bytes.
std::size_t frame_header_size(std::uint64_t payload_length);

// The header of an unmasked, final server frame.
std::string frame_header(Opcode opcode, std::uint64_t payload_length);

// `opcode`'s header followed by `payload`, in one string.
std::string frame(Opcode opcode, std::string_view payload);

// The length of the header that starts `frame` (one made by frame_header()).
std::size_t header_size_of(std::string_view frame);

// Parses client frames from arbitrary pieces of the byte stream. Payloads of data frames
// are not kept (text is only checked for UTF-8) unless keep_messages() asks for them; control
// payloads (at most 125 bytes) are.
class ClientFrameReader {
public:
  static constexpr std::uint64_t kMaxFrame = 16 * 1024 * 1024;
  static constexpr std::uint64_t kMaxMessage = 64 * 1024 * 1024;

  enum class Status { more, closed, error };

  // A data message as keep_messages() reports it.
  struct Message {
    enum class Kind : std::uint8_t { none, text, too_long, binary };
    Kind kind = Kind::none;
    std::string_view text;  // `text`: the whole message, unmasked, not checked for UTF-8
  };

  // From now on data messages are reported to feed()'s on_message: a text message of at most
  // `max_bytes` whole once it is complete (its UTF-8 left to the caller); a longer one as too
  // long, and a binary one as binary, as soon as its first frame's header shows it. Their
  // bytes are not kept.
  void keep_messages(std::size_t max_bytes) { keep_limit_ = max_bytes; }

  // Consumes `bytes`; calls on_ping(payload) for every complete ping and, when kept,
  // on_message(Message) for data messages. Stops at the first close frame or protocol
  // violation: after that the connection ends.
  template <class OnPing, class OnMessage>
  Status feed(std::string_view bytes, OnPing&& on_ping, OnMessage&& on_message) {
    while (!bytes.empty()) {
      Status s = step(bytes);
      if (s != Status::more) return s;
      if (ping_ready_) {
        ping_ready_ = false;
        on_ping(std::string_view(control_));
      }
      if (message_ready_ != Message::Kind::none) {
        const Message::Kind kind = std::exchange(message_ready_, Message::Kind::none);
        on_message(Message{kind, kind == Message::Kind::text ? std::string_view(kept_) : std::string_view()});
        release_kept();
      }
    }
    return Status::more;
  }
  template <class OnPing>
  Status feed(std::string_view bytes, OnPing&& on_ping) {
    return feed(bytes, std::forward<OnPing>(on_ping), [](const Message&) {});
  }

  const std::string& last_error() const { return error_; }

private:
  Status step(std::string_view& bytes);
  // A message handed over is not kept: room beyond a small one's is given back, so that a
  // connection holds a large message's room only while one arrives.
  void release_kept() {
    constexpr std::size_t kKeptRoom = 4096;
    if (kept_.capacity() > kKeptRoom) kept_ = std::string();
    else kept_.clear();
  }
  Status fail(const char* why) {
    error_ = why;
    return Status::error;
  }
  Status header_complete();
  void unmask(char* data, std::size_t n, std::uint64_t at) const;

  // Header being assembled.
  unsigned char header_[14];
  std::size_t header_have_ = 0;
  std::size_t header_need_ = 2;
  // Frame in progress (valid once the header is complete).
  bool in_frame_ = false;
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  unsigned char mask_[4] = {};
  std::uint64_t remaining_ = 0;
  std::uint64_t offset_ = 0;  // payload bytes of this frame seen, for the mask position
  // Message in progress across fragments.
  bool in_message_ = false;
  bool message_is_text_ = false;
  std::uint64_t message_size_ = 0;
  utf8::Validator utf8_;
  // Kept data messages (keep_messages()).
  std::size_t keep_limit_ = 0;  // 0: none kept
  bool keeping_ = false;        // the message in progress is a text message being kept
  std::string kept_;
  Message::Kind message_ready_ = Message::Kind::none;
  // Control frame payload.
  std::string control_;
  bool ping_ready_ = false;
  std::string error_;
};

}  // namespace qw::ws
