// The optional [server.subscriber_limits] table: caps on the subscriber connections one client
// address, and all clients together, may hold. The optional [server.filter_updates] table:
// subscribers may replace their filters with a message instead of reconnecting.
#pragma once

#include "section_reader.hpp"
#include "subscribe/client_address.hpp"

#include <cstdint>
#include <vector>

namespace qw {

struct SubscriberLimitsSection {
  static constexpr std::uint64_t kDefaultIpv6PrefixLength = 64;

  // The most subscriber connections one client address holds at a time; 0: no cap.
  std::uint64_t max_per_address = 0;
  // The most subscriber connections in all; 0: no cap.
  std::uint64_t max_total = 0;
  // IPv6 clients are counted by this prefix: one host usually has a whole /64 to pick from.
  std::uint64_t ipv6_prefix_length = kDefaultIpv6PrefixLength;
  // Peers whose X-Forwarded-For is believed (reverse proxies); from any other the header is ignored.
  std::vector<IpRange> trusted_proxies;

  bool caps_anything() const { return max_per_address != 0 || max_total != 0; }
};

toml_reader::Outcome read_subscriber_limits_section(const toml::node& n, SubscriberLimitsSection& out);

// Present: a subscriber's text messages are filter updates. Both bounds keep what one client
// may make its worker do (parse, build sets, keep the set in force until its last event) small.
struct FilterUpdatesSection {
  // The largest update: as much as the opening request's headers, and so its query, may hold.
  std::uint64_t max_message_bytes = 8 * 1024;
  // Updates one connection may send at once, and then per minute.
  std::uint64_t max_per_minute = 10;
};

toml_reader::Outcome read_filter_updates_section(const toml::node& n, FilterUpdatesSection& out);

}  // namespace qw
