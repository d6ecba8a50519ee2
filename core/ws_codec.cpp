/*
 * Writes server frame headers and reads client frames from pieces cut at any byte.
 * ClientFrameReader::step() collects a header, has header_complete() check it and set up the frame
 * and message state, then consumes payload until remaining_ is zero. One step finishes at most one
 * frame, so feed() can hand over a ping or message before a later frame reuses control_ or kept_.
 */
#include "ws_codec.hpp"

#include <algorithm>

namespace qw::ws {

// The limits must match append_header(): 125 gives 2 bytes, 126 gives 4 and 65536 gives 10.
std::size_t frame_header_size(std::uint64_t n) { return n < 126 ? 2 : n <= 0xFFFF ? 4 : 10; }

namespace {
void append_header(std::string& out, Opcode opcode, std::uint64_t n) {
  out.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    // High byte first: a length of 300 (0x012C) is written as 126, 0x01, 0x2C.
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
}
}  // namespace

std::string frame_header(Opcode opcode, std::uint64_t n) {
  std::string h;
  append_header(h, opcode, n);
  return h;
}

std::string frame(Opcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(frame_header_size(payload.size()) + payload.size());
  append_header(out, opcode, payload.size());
  out.append(payload);
  return out;
}

std::size_t header_size_of(std::string_view frame) {
  if (frame.size() < 2) return frame.size();
  const auto length_code = static_cast<unsigned char>(frame[1]) & 0x7F;
  return length_code < 126 ? 2 : length_code == 126 ? 4 : 10;
}


// `at` is the payload offset of data[0], so a piece that starts at offset 5 begins with mask_[1].
void ClientFrameReader::unmask(char* data, std::size_t n, std::uint64_t at) const {
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask_[(at + i) & 3]);
}

// Status::more means the header was accepted and its payload may follow.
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
      keeping_ = keep_limit_ > 0 && message_is_text_;
      kept_.clear();
      if (keep_limit_ > 0 && !message_is_text_) message_ready_ = Message::Kind::binary;
    } else {
      return fail("unknown opcode");
    }
    if (len > kMaxFrame) return fail("frame too large");
    // len is already capped by kMaxFrame, so this sum cannot wrap before the next check.
    message_size_ += len;
    if (message_size_ > kMaxMessage) return fail("message too large");
    // Decided before this frame's payload is stored, so kept_ never exceeds the limit. With a
    // limit of 100, fragments of 60 and 50 bytes are given up at the second header.
    if (keeping_ && message_size_ > keep_limit_) {
      keeping_ = false;
      kept_.clear();
      message_ready_ = Message::Kind::too_long;
    }
  }
  in_frame_ = true;
  remaining_ = len;
  offset_ = 0;
  return Status::more;
}

ClientFrameReader::Status ClientFrameReader::step(std::string_view& bytes) {
  if (!in_frame_) {
    // Assemble the header: 2 bytes, then the extended length and the mask key.
    while (header_have_ < header_need_ && !bytes.empty()) {
      header_[header_have_++] = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
      if (header_have_ == 2) {
        const unsigned len7 = header_[1] & 0x7F;
        // At most 2 + 8 + 4 = 14 bytes, the size of header_. Without a mask bit no key is awaited,
        // and header_complete() refuses the frame.
        header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
      }
    }
    if (header_have_ < header_need_) return Status::more;
    header_have_ = 0;
    header_need_ = 2;
    // An accepted header falls through, so a frame without payload finishes in this step even when
    // no bytes are left.
    if (Status s = header_complete(); s != Status::more) return s;
  }

  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
  if (take > 0) {
    if (opcode_ & 0x08) {
      const std::size_t at = control_.size();
      control_.append(bytes.data(), take);
      unmask(control_.data() + at, take, offset_);
    } else if (keeping_) {
      const std::size_t at = kept_.size();
      kept_.append(bytes.data(), take);
      // Binary payloads and text that grew too long match none of these branches; their bytes are
      // only counted off.
      unmask(kept_.data() + at, take, offset_);
    } else if (message_is_text_ && keep_limit_ == 0) {
      // Unmask through a small window: text is checked for UTF-8, never kept.
      char window[4096];
      for (std::size_t done = 0; done < take;) {
        const std::size_t n = std::min(sizeof window, take - done);
        std::copy_n(bytes.data() + done, n, window);
        unmask(window, n, offset_ + done);
        done += n;
        // utf8_ carries its state over, so a character may straddle windows, reads and fragments.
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
    // Checked on the final fragment only, since an earlier one may end inside a character.
    if (message_is_text_ && keep_limit_ == 0 && !utf8_.complete()) return fail("invalid UTF-8 in text message");
    // A message already reported as too long has keeping_ off and is not reported twice.
    if (keeping_) message_ready_ = Message::Kind::text;
    keeping_ = false;
    in_message_ = false;
  }
  return Status::more;
}

}  // namespace qw::ws
