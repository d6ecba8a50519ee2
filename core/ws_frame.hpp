// The header of a WebSocket (RFC 6455) message as a server sends it: one unmasked, final
// frame. Lives beside the payload so a payload can be stored right behind its own header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace qw::ws
