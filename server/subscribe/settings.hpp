// The optional tables of the subscriber listener: [server.subscriber_limits], caps on the
// subscriber connections one client address, and all clients together, may hold;
// [server.filter_updates], subscribers may replace their filters with a message instead of
// reconnecting; and [server.event_stream], the event stream route beside /subscribe.
#pragma once

#include "section_reader.hpp"
#include "subscribe/client_address.hpp"

#include <cstdint>
#include <optional>
#include <string>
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

struct EventStreamSection {
  static constexpr std::uint64_t kMaxHeartbeatSecs = 3600;

  // The route's path on the subscriber listener.
  std::string path = "/events";
  // A comment goes out on a stream that sent nothing for this long.
  std::uint64_t heartbeat_secs = 15;
  // Sent as Access-Control-Allow-Origin, so that pages from that origin ("*": any) may open
  // the stream; absent: no such header, and only pages of the listener's own origin may.
  std::optional<std::string> allow_origin;
};

toml_reader::Outcome read_event_stream_section(const toml::node& n, EventStreamSection& out);

}  // namespace qw
