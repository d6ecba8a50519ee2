/*
 * Converts parsed TOML nodes into typed settings, or into errors that carry the source position of
 * the offending node. Readers return nullopt on success and write `out` only then, so a default
 * already in it survives a failure. The stricter readers build on the plain ones, which keeps the
 * type errors worded alike.
 */
#include "toml_reader.hpp"

#include "text.hpp"

#include <algorithm>
#include <charconv>

namespace qw::toml_reader {

namespace {

// to_chars gives the shortest text that reads back as the same value, which for 1.0 is "1"; ".0"
// is added so that it doesn't look like an integer. Text with a point or an exponent stays as it
// is, and the "n" in the search set spares "inf" and "nan".
std::string format_float(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// What a value is, as the "invalid type" messages name it.
std::string unexpected(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: {
      std::string out = "string ";
      text::append_quoted(out, n.as_string()->get());
      return out;
    }
    case toml::node_type::integer: return "integer `" + std::to_string(n.as_integer()->get()) + "`";
    case toml::node_type::floating_point: return "floating point `" + format_float(n.as_floating_point()->get()) + "`";
    case toml::node_type::boolean: return std::string("boolean `") + (n.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

}  // namespace

// The position is that of the value itself, not of its key.
MapError invalid_type(const toml::node& n, std::string_view expected) {
  return {"invalid type: " + unexpected(n) + ", expected " + std::string(expected), n.source()};
}

// Visits a table's members in document order, so the first offending key is the one reported.
std::vector<std::pair<std::string, const toml::node*>> members_in_order(const toml::table& t) {
  std::vector<std::pair<std::string, const toml::node*>> out;
  for (const auto& [k, v] : t) out.emplace_back(std::string(k.str()), &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& x = a.second->source().begin;
    const auto& y = b.second->source().begin;
    return std::tie(x.line, x.column) < std::tie(y.line, y.column);
  });
  return out;
}

Outcome read_string(const toml::node& n, std::string& out, std::string_view expected) {
  if (!n.is_string()) return invalid_type(n, expected);
  out = n.as_string()->get();
  return std::nullopt;
}

Outcome read_bool(const toml::node& n, bool& out) {
  if (!n.is_boolean()) return invalid_type(n, "a boolean");
  out = n.as_boolean()->get();
  return std::nullopt;
}

// TOML integers are signed 64-bit, so only negatives need refusing before the cast. A float such
// as 5.0 is a type error, not a rounded number.
Outcome read_usize(const toml::node& n, std::uint64_t& out) {
  if (!n.is_integer()) return invalid_type(n, "usize");
  auto v = n.as_integer()->get();
  if (v < 0) return MapError{"invalid value: integer `" + std::to_string(v) + "`, expected usize", n.source()};
  out = static_cast<std::uint64_t>(v);
  return std::nullopt;
}

Outcome read_address(const toml::node& n, SocketAddress& out) {
  if (!n.is_string()) return invalid_type(n, "socket address");
  auto parsed = SocketAddress::parse(n.as_string()->get());
  if (!parsed) return MapError{"invalid socket address syntax", n.source()};
  out = *parsed;
  return std::nullopt;
}

// An unsigned integer within [low, high], or exactly 0 when `zero_allowed`.
Outcome read_bounded(const toml::node& n, std::uint64_t& out, std::uint64_t low, std::uint64_t high,
                     bool zero_allowed) {
  std::uint64_t v = 0;
  if (auto e = read_usize(n, v)) return e;
  // Zero passes outside the range only when allowed: with bounds 1 to 3600, 0 is otherwise refused
  // with "expected an integer from 1 to 3600".
  if ((v < low || v > high) && !(zero_allowed && v == 0)) {
    std::string expected = (zero_allowed ? "0 or an integer from " : "an integer from ") + std::to_string(low) +
                           " to " + std::to_string(high);
    return MapError{"invalid value: integer `" + std::to_string(v) + "`, expected " + expected, n.source()};
  }
  out = v;
  return std::nullopt;
}

// An absent field has no position of its own, so the error points at the table that lacks it.
MapError missing(std::string_view field, const toml::table& in) {
  return {"missing field `" + std::string(field) + "`", in.source()};
}

// Reads into a local first, so a value of the wrong type leaves the optional as it was.
Outcome read_optional_string(const toml::node& n, std::optional<std::string>& out, std::string_view expected) {
  std::string value;
  if (auto e = read_string(n, value, expected)) return e;
  out = std::move(value);
  return std::nullopt;
}

}  // namespace qw::toml_reader
