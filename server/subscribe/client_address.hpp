// Who a subscriber is, for the connection caps: IP addresses and ranges of both families in
// one form, and the client's address behind trusted reverse proxies (X-Forwarded-For). No I/O.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qw {

// An IP address as 16 bytes, IPv4 in its IPv4-mapped form (::ffff:a.b.c.d): a listener on
// [::] reports IPv4 peers that way, and one comparison then serves both families.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};

  // "192.0.2.1", "2001:db8::1" or "::ffff:192.0.2.1"; nullopt for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  bool is_v4() const;
  // The usual text: dotted for IPv4 (mapped ones included), RFC 5952 for IPv6.
  std::string to_string() const;
  // The address with every bit after the first `bits` cleared.
  IpAddress masked(unsigned bits) const;

  auto operator<=>(const IpAddress&) const = default;
};

// An address and a prefix length, as an operator writes it: "10.0.0.0/8", "2001:db8::/32",
// or a single address. The prefix counts in the 16-byte form (an IPv4 /8 is 104 bits here).
struct IpRange {
  IpAddress first;
  unsigned prefix_bits = 128;

  // A single address or address/length (0 to 32 for IPv4, 0 to 128 for IPv6); bits after
  // the prefix may be set and are ignored. nullopt for anything else.
  static std::optional<IpRange> parse(std::string_view text);
  bool contains(const IpAddress& address) const;
};

// The client a request comes from. `peer` is the connection's remote address; only when it is
// one of `trusted_proxies` are the X-Forwarded-For values believed (`forwarded_for`: the
// header's comma-separated list, every occurrence in order). That list is read from the right,
// where the nearest proxy appended the address it saw: trusted proxies are passed over and the
// first other address is the client. A proxy's client that is a trusted proxy itself, all the
// way to the left, makes the left-most address the client; an entry that is not an address
// ends the walk at the trusted proxy that handed it over, as nothing to its left can be believed.
IpAddress client_address(const IpAddress& peer, std::string_view forwarded_for,
                         std::span<const IpRange> trusted_proxies);

}  // namespace qw
