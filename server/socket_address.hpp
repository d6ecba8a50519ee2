// An IP address and port as the configuration writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qw {

// An IP address and port, written "1.2.3.4:80" or "[::1]:80"; host names are refused.
struct SocketAddress {
  std::string ip;  // canonical text of the address, without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
};

}  // namespace qw
