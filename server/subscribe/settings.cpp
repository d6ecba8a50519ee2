/*
 * Turns the server's optional TOML tables for subscribers into their section structs. Each section
 * reader rejects a node that is not a table, then walks its members and hands each known key to a
 * reader for that type of value. An empty Outcome means success; the first error stops the walk
 * and goes back to the caller, with the members read before it already stored in `out`. A key that
 * is absent leaves its field as the caller passed it.
 */
#include "subscribe/settings.hpp"

#include "text.hpp"
#include "toml_reader.hpp"

#include <algorithm>

namespace qw {

using namespace toml_reader;

namespace {

// A lone string is refused, not taken as a list of one; an empty array is valid and yields an
// empty list.
Outcome read_trusted_proxies(const toml::node& n, std::vector<IpRange>& out) {
  static constexpr std::string_view kExpected = "an IP address or a range such as \"10.0.0.0/8\"";
  const toml::array* a = n.as_array();
  if (a == nullptr) return invalid_type(n, "a sequence of IP addresses or ranges");
  // The configured list replaces whatever `out` held instead of adding to it.
  out.clear();
  for (const toml::node& item : *a) {
    std::string text;
    if (auto e = read_string(item, text, kExpected)) return e;
    auto range = IpRange::parse(text);
    if (!range) {
      std::string found;
      text::append_quoted(found, text);
      // The error carries the item's own source position, so it points at the bad entry and not at
      // the whole array.
      return MapError{"invalid value: string " + found + ", expected " + std::string(kExpected), item.source()};
    }
    out.push_back(*range);
  }
  return std::nullopt;
}

// Both go into the answer's head or are matched against a request's: visible ASCII only.
bool visible_ascii(std::string_view text) {
  // Excluding space and everything below it keeps CR and LF out of a header line. Bytes from 0x80
  // up fail whether char is signed (negative) or unsigned (above 0x7e).
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

Outcome invalid_string(const toml::node& n, std::string_view text, std::string_view expected) {
  std::string found;
  text::append_quoted(found, text);
  return MapError{"invalid value: string " + found + ", expected " + std::string(expected), n.source()};
}

// A path of its own on the listener: "/" and more, no query, not one of the other routes.
Outcome read_route_path(const toml::node& n, std::string& out) {
  static constexpr std::string_view kExpected = "a path such as \"/events\", other than /subscribe and /dictionary";
  std::string text;
  if (auto e = read_string(n, text, kExpected)) return e;
  // The reserved routes are compared whole: "/subscribe" is refused, "/subscribe/events" passes.
  // "/" fails on size, "/events?x" on the question mark.
  const bool usable = text.size() > 1 && text.front() == '/' && visible_ascii(text) &&
                      text.find_first_of("?#") == std::string::npos && text != "/subscribe" && text != "/dictionary";
  if (!usable) return invalid_string(n, text, kExpected);
  out = std::move(text);
  return std::nullopt;
}

}  // namespace

// The optional [server.event_stream] table; older versions ignore it.
Outcome read_event_stream_section(const toml::node& n, EventStreamSection& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return invalid_type(n, "struct EventStream");
  for (const auto& [key, value] : members_in_order(*t)) {
    // An unknown key matches no branch, so `e` stays empty and the key is skipped without an
    // error.
    Outcome e;
    if (key == "path") {
      e = read_route_path(*value, out.path);
    } else if (key == "heartbeat_secs") {
      // Zero must stay out: Session would find its heartbeat due again the moment it armed the
      // timer.
      e = read_bounded(*value, out.heartbeat_secs, 1, EventStreamSection::kMaxHeartbeatSecs, false);
    } else if (key == "allow_origin") {
      static constexpr std::string_view kOrigin = "an origin such as \"https://example.org\", or \"*\"";
      std::string origin;
      e = read_string(*value, origin, kOrigin);
      if (!e && !visible_ascii(origin)) e = invalid_string(*value, origin, kOrigin);
      out.allow_origin = std::move(origin);
    }
    if (e) return e;
  }
  return std::nullopt;
}

// The optional [server.subscriber_limits] table; older versions ignore it.
Outcome read_subscriber_limits_section(const toml::node& n, SubscriberLimitsSection& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return invalid_type(n, "struct SubscriberLimits");
  for (const auto& [key, value] : members_in_order(*t)) {
    Outcome e;
    if (key == "max_per_address") e = read_usize(*value, out.max_per_address);
    else if (key == "max_total") e = read_usize(*value, out.max_total);
    else if (key == "ipv6_prefix_length") e = read_bounded(*value, out.ipv6_prefix_length, 1, 128, false);
    else if (key == "trusted_proxies") e = read_trusted_proxies(*value, out.trusted_proxies);
    if (e) return e;
  }
  return std::nullopt;
}

// The optional [server.filter_updates] table; older versions ignore it.
Outcome read_filter_updates_section(const toml::node& n, FilterUpdatesSection& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return invalid_type(n, "struct FilterUpdates");
  for (const auto& [key, value] : members_in_order(*t)) {
    Outcome e;
    // Session passes this limit to its frame reader and refuses a longer update with close status
    // 1008.
    if (key == "max_message_bytes") e = read_bounded(*value, out.max_message_bytes, 64, 1024 * 1024, false);
    else if (key == "max_per_minute") e = read_bounded(*value, out.max_per_minute, 1, 600, false);
    if (e) return e;
  }
  return std::nullopt;
}

}  // namespace qw
