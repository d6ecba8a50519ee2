// The WebSocket opening handshake's answer key.
#pragma once

#include <string>
#include <string_view>

namespace qw::ws {

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

}  // namespace qw::ws
