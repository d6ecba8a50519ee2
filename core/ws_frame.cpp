/*
 * Builds server frame headers and measures them again from their first two bytes. frame_header()
 * and frame() share append_header(), so a header made alone matches the one in front of a payload.
 */
#include "ws_frame.hpp"

namespace qw::ws {

std::size_t frame_header_size(std::uint64_t n) { return n < 126 ? 2 : n <= 0xFFFF ? 4 : 10; }

namespace {
void append_header(std::string& out, Opcode opcode, std::uint64_t n) {
  out.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    // Highest byte first: 65536 is written as 00 00 00 00 00 01 00 00.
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
  // Too short to hold a length code, so the whole view counts as header and the result stays
  // within it.
  if (frame.size() < 2) return frame.size();
  const auto length_code = static_cast<unsigned char>(frame[1]) & 0x7F;
  return length_code < 126 ? 2 : length_code == 126 ? 4 : 10;
}

}  // namespace qw::ws
