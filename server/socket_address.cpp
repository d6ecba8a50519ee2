/*
 * Converts between "host:port" text and a SocketAddress. Parsing splits off the port, then takes
 * the host through inet_pton and back, so different spellings of one address end up with the same
 * ip text.
 */
#include "socket_address.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>

namespace qw {

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host, port;
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    // The last colon splits the text, so "::1:80" without brackets gives host "::1", which
    // inet_pton then refuses as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep the value within 99999, so from_chars cannot overflow and its result
  // needs no check.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);

  std::string host_z(host);
  unsigned char raw[16];
  char canonical[INET6_ADDRSTRLEN];
  int family = out.v6 ? AF_INET6 : AF_INET;
  if (::inet_pton(family, host_z.c_str(), raw) != 1) return std::nullopt;
  ::inet_ntop(family, raw, canonical, sizeof canonical);
  out.ip = canonical;
  return out;
}

std::string SocketAddress::to_string() const {
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

}  // namespace qw
