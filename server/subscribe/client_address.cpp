/*
 * Parses addresses and ranges into one 16-byte form and uses them to find the client behind a
 * chain of proxies. Since IPv4 is stored in its mapped form, masking and comparing need no case
 * for the family. A range holds its first address already masked, so membership is one mask and
 * one comparison. client_address builds on both, testing the peer and then the forwarded entries
 * from right to left against the proxy ranges.
 */
#include "subscribe/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace qw {

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr unsigned kV4MappedBits = 96;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An X-Forwarded-For entry: an address, or one with a port as some proxies write it
// ("192.0.2.1:4711", "[2001:db8::1]:4711").
std::optional<IpAddress> forwarded_entry(std::string_view entry) {
  entry = trim(entry);
  // Brackets are stripped first. Without them, exactly one colon means IPv4 with a port, while two
  // or more mean a bare IPv6 address, which must stay whole.
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    entry = entry.substr(0, entry.find(':'));
  }
  return IpAddress::parse(entry);
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton takes a terminated string; no address is longer than this.
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = '\0';
  IpAddress out;
  if (text.find(':') == std::string_view::npos) {
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), out.bytes.begin());
    if (::inet_pton(AF_INET, buffer, out.bytes.data() + 12) != 1) return std::nullopt;
    return out;
  }
  if (::inet_pton(AF_INET6, buffer, out.bytes.data()) != 1) return std::nullopt;
  return out;
}

bool IpAddress::is_v4() const { return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin()); }

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  if (is_v4()) ::inet_ntop(AF_INET, bytes.data() + 12, buffer, sizeof buffer);
  else ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

IpAddress IpAddress::masked(unsigned bits) const {
  IpAddress out = *this;
  for (unsigned i = 0; i < out.bytes.size(); ++i) {
    // The number of leading bits to keep in byte i. With bits = 20, bytes 0 and 1 keep 8, byte 2
    // keeps 4 (0xff00 >> 4 ends in 0xf0), and the rest keep 0 and are cleared.
    const unsigned kept = bits > 8 * i ? std::min(bits - 8 * i, 8u) : 0;
    out.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> kept);
  }
  return out;
}

std::optional<IpRange> IpRange::parse(std::string_view text) {
  const auto slash = text.find('/');
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  // Written as IPv4 (dotted, no colon): its length counts from the IPv4 part.
  const bool written_v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const unsigned offset = written_v4 ? kV4MappedBits : 0;
  // Without a slash this stands: 32 for IPv4 or 128 for IPv6, a range of one address.
  unsigned length = 128 - offset;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The end check refuses trailing text such as "8x", and the error code a number too large for
    // unsigned.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || length > 128 - offset) {
      return std::nullopt;
    }
  }
  IpRange range;
  range.prefix_bits = offset + length;
  range.first = address->masked(range.prefix_bits);
  return range;
}

bool IpRange::contains(const IpAddress& address) const { return address.masked(prefix_bits) == first; }

IpAddress client_address(const IpAddress& peer, std::string_view forwarded_for,
                         std::span<const IpRange> trusted_proxies) {
  auto trusted = [&](const IpAddress& a) {
    return std::any_of(trusted_proxies.begin(), trusted_proxies.end(), [&](const IpRange& r) { return r.contains(a); });
  };
  IpAddress nearest = peer;
  if (!trusted(nearest)) return nearest;
  // From the right: each entry was appended by the hop to its right, trusted so far.
  while (!forwarded_for.empty()) {
    const auto comma = forwarded_for.rfind(',');
    const std::string_view entry = comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
    forwarded_for = comma == std::string_view::npos ? std::string_view{} : forwarded_for.substr(0, comma);
    if (trim(entry).empty()) continue;  // "a, , b": an empty element is no hop
    auto address = forwarded_entry(entry);
    if (!address) return nearest;
    nearest = *address;
    if (!trusted(nearest)) return nearest;
  }
  return nearest;
}

}  // namespace qw
