// Reading values out of the configuration's TOML document, with the error messages every
// section reports the same way: what was found, what was expected, and where.
#pragma once

#include "section_reader.hpp"
#include "socket_address.hpp"

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qw::toml_reader {

// A mapping failure at a place in the document.
struct MapError {
  std::string reason;
  toml::source_region where;  // begin.line == 0 when unknown
};

MapError invalid_type(const toml::node& n, std::string_view expected);
MapError missing(std::string_view field, const toml::table& in);

// Visits a table's members in document order, so the first offending key is the one reported.
std::vector<std::pair<std::string, const toml::node*>> members_in_order(const toml::table& t);

Outcome read_string(const toml::node& n, std::string& out, std::string_view expected);
Outcome read_optional_string(const toml::node& n, std::optional<std::string>& out, std::string_view expected);
Outcome read_bool(const toml::node& n, bool& out);
Outcome read_usize(const toml::node& n, std::uint64_t& out);
// An unsigned integer within [low, high], or exactly 0 when `zero_allowed`.
Outcome read_bounded(const toml::node& n, std::uint64_t& out, std::uint64_t low, std::uint64_t high,
                     bool zero_allowed);
Outcome read_address(const toml::node& n, SocketAddress& out);

}  // namespace qw::toml_reader
