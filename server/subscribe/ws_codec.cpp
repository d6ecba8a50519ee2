/*
 * Answers the WebSocket handshake and parses client frames from bytes that may be split anywhere.
 * `step` gathers a header across calls, `header_complete` checks it and sets up the frame's state,
 * and the payload is then unmasked by its position in the frame. Control payloads are kept in
 * `control_`, while data payloads are dropped once counted and, for text, checked as UTF-8.
 */
#include "subscribe/ws_codec.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace qw::ws {

std::string accept_key(std::string_view client_key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(client_key);
  input += guid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 turns the 20 digest bytes into 4 * 7 = 28 characters; the extra byte holds the NUL that
  // EVP_EncodeBlock appends and `n` leaves out.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// `at` is the offset of `data` within the frame's payload, so the 4-byte mask stays in phase when
// a payload arrives in pieces: a piece starting at offset 5 begins with mask byte 1.
void ClientFrameReader::unmask(char* data, std::size_t n, std::uint64_t at) const {
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask_[(at + i) & 3]);
}

// `Status::more` means here that the header is valid and its payload may be read.
ClientFrameReader::Status ClientFrameReader::header_complete() {
  const unsigned char b0 = header_[0], b1 = header_[1];
  fin_ = b0 & 0x80;
  opcode_ = b0 & 0x0F;
  if (b0 & 0x70) return fail("reserved bits set");
  if (!(b1 & 0x80)) return fail("unmasked client frame");
  std::uint64_t len = b1 & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    len = std::uint64_t{header_[2]} << 8 | header_[3];
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | header_[2 + i];
    if (len >> 63) return fail("invalid frame length");
    at = 10;
  }
  std::copy(header_ + at, header_ + at + 4, mask_);

  // Control frames may arrive between the fragments of a message, so this branch leaves the
  // message state alone.
  const bool control = opcode_ & 0x08;
  if (control) {
    if (opcode_ != close && opcode_ != ping && opcode_ != pong) return fail("unknown opcode");
    if (!fin_) return fail("fragmented control frame");
    if (len > 125) return fail("control frame too long");
    control_.clear();
  } else {
    if (opcode_ == continuation) {
      if (!in_message_) return fail("continuation without a message");
    } else if (opcode_ == text || opcode_ == binary) {
      if (in_message_) return fail("new message inside a fragmented one");
      in_message_ = true;
      message_is_text_ = opcode_ == text;
      message_size_ = 0;
      utf8_.reset();
    } else {
      return fail("unknown opcode");
    }
    // Checked before the addition, so a huge declared length cannot wrap the message total.
    if (len > kMaxFrame) return fail("frame too large");
    message_size_ += len;
    if (message_size_ > kMaxMessage) return fail("message too large");
  }
  in_frame_ = true;
  remaining_ = len;
  offset_ = 0;
  return Status::more;
}

// Handles at most one frame per call and leaves the bytes after it in `bytes`.
ClientFrameReader::Status ClientFrameReader::step(std::string_view& bytes) {
  if (!in_frame_) {
    // Assemble the header: 2 bytes, then the extended length and the mask key.
    while (header_have_ < header_need_ && !bytes.empty()) {
      header_[header_have_++] = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
      if (header_have_ == 2) {
        const unsigned len7 = header_[1] & 0x7F;
        // The second byte settles the header's full size: a masked frame with length code 126
        // needs 2 + 2 + 4 = 8 bytes.
        header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
      }
    }
    if (header_have_ < header_need_) return Status::more;
    header_have_ = 0;
    header_need_ = 2;
    if (Status s = header_complete(); s != Status::more) return s;
  }

  // An empty payload takes nothing here and completes the frame in this same call, even with no
  // bytes left.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
  if (take > 0) {
    if (opcode_ & 0x08) {
      const std::size_t at = control_.size();
      control_.append(bytes.data(), take);
      unmask(control_.data() + at, take, offset_);
    } else if (message_is_text_) {
      // Unmask through a small window: text is checked for UTF-8, never kept.
      char window[4096];
      for (std::size_t done = 0; done < take;) {
        const std::size_t n = std::min(sizeof window, take - done);
        std::copy_n(bytes.data() + done, n, window);
        unmask(window, n, offset_ + done);
        done += n;
        if (!utf8_.feed(std::string_view(window, n))) return fail("invalid UTF-8 in text message");
      }
    }
    offset_ += take;
    remaining_ -= take;
    bytes.remove_prefix(take);
  }
  if (remaining_ > 0) return Status::more;

  // The frame is complete.
  in_frame_ = false;
  if (opcode_ == close) return Status::closed;
  if (opcode_ == ping) {
    ping_ready_ = true;
  } else if (!(opcode_ & 0x08) && fin_) {
    // A character may be split between fragments, so an unfinished sequence is an error only at
    // the final one.
    if (message_is_text_ && !utf8_.complete()) return fail("invalid UTF-8 in text message");
    in_message_ = false;
  }
  return Status::more;
}

}  // namespace qw::ws
