/*
 * Turns a subscriber's query string into filter sets and tests events against them. from_query
 * passes the text through parse_query, which decodes the pairs and picks out the recognised keys,
 * and then filters_from, which builds the sets. with_lists builds the same sets from arrays,
 * through the same set_lists. An absent set restricts nothing, and a value left without a usable
 * piece counts as absent. Case is folded while the sets are built; matches() compares an event's
 * values as they stand.
 */
#include "filters.hpp"

#include "text.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace qw {

namespace {

// The value 0 to 15, or -1 for any other character, which percent_decode uses to recognise a
// malformed escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space, %XX its byte (a malformed escape stays as written), then the bytes
// are read as UTF-8 with replacement.
std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, the byte 'J'.
      bytes.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // UTF-8 is read only once all bytes are joined, because one character may span several escapes,
  // as in "%C3%A9".
  return utf8::lossy(bytes);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    // After the last piece amp is the size, so start goes one past it and ends the loop; an empty
    // query takes one turn and yields no pair.
    start = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    // Without '=' eq is npos, so the whole piece is the name: "a&&b=1" gives ("a", "") and ("b",
    // "1").
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(percent_decode(name), percent_decode(value));
  }
  return pairs;
}

Result<SubscribeQuery> parse_query(std::string_view query) {
  SubscribeQuery q;
  const std::pair<const char*, std::optional<std::string> SubscribeQuery::*> keys[] = {
      {"wantedKinds", &SubscribeQuery::wanted_kinds},
      {"wantedLanguages", &SubscribeQuery::wanted_languages},
      {"wantedInstances", &SubscribeQuery::wanted_instances},
      {"excludeInstances", &SubscribeQuery::exclude_instances},
      {"wantedVisibilities", &SubscribeQuery::wanted_visibilities},
      {"cursor", &SubscribeQuery::cursor},
      {"compress", &SubscribeQuery::compress},
  };
  for (auto& [name, value] : decode_form(query)) {
    for (const auto& [key, member] : keys) {
      if (name != key) continue;
      // An empty value also counts as given, so "cursor=&cursor=5" fails. Names outside the table
      // may repeat, as they match no key and are skipped.
      if ((q.*member).has_value()) return Error("duplicate field `" + std::string(key) + "`");
      q.*member = std::move(value);
      break;
    }
  }
  return q;
}

namespace {

// Calls `keep(normalise(piece))` for each piece of a query value: split at ',', Unicode white
// space trimmed, empty pieces dropped.
template <class Normalise, class Keep>
void for_each_piece(const std::string& value, Normalise normalise, Keep keep) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string_view piece = text::trim_white_space(std::string_view(value).substr(start, comma - start));
    start = comma + 1;
    if (!piece.empty()) keep(normalise(piece));
  }
}

// The same for pieces already apart: each trimmed, empty ones dropped.
template <class Normalise, class Keep>
void for_each_piece(const std::vector<std::string>& pieces, Normalise normalise, Keep keep) {
  for (const std::string& whole : pieces) {
    std::string_view piece = text::trim_white_space(whole);
    if (!piece.empty()) keep(normalise(piece));
  }
}

// Both value forms, one string or a vector of pieces, reach the matching for_each_piece overload.
// A value such as " , " leaves no piece and gives no filter, rather than a set that matches
// nothing.
template <class Pieces>
std::optional<StringSet> string_set(const std::optional<Pieces>& value, std::string (*normalise)(std::string_view)) {
  if (!value) return std::nullopt;
  StringSet set;
  for_each_piece(*value, normalise, [&](std::string piece) { set.insert(std::move(piece)); });
  if (set.empty()) return std::nullopt;
  return set;
}

template <class Enum, class Pieces>
std::optional<EnumSet<Enum>> enum_set(const std::optional<Pieces>& value,
                                      std::optional<Enum> (*from)(std::string_view)) {
  if (!value) return std::nullopt;
  EnumSet<Enum> set;
  for_each_piece(*value, &text::unicode_lower, [&](const std::string& piece) {
    // Names that `from` does not know are skipped; if none is known, the set stays empty and the
    // result is no filter.
    if (auto e = from(piece)) set.insert(*e);
  });
  if (set.empty()) return std::nullopt;
  return set;
}

// The five filter sets from query values or update lists alike.
template <class Source>
void set_lists(Filters& f, const Source& q) {
  f.kinds = enum_set<EventKind>(q.wanted_kinds, &event_kind_from);
  f.languages = string_set(q.wanted_languages, &text::unicode_lower);
  f.include_instances = string_set(q.wanted_instances, &text::ascii_lower);
  f.exclude_instances = string_set(q.exclude_instances, &text::ascii_lower);
  f.visibilities = enum_set<Visibility>(q.wanted_visibilities, &visibility_from);
}

// Walks the enumerators by number from 0 to N - 1, so N must cover the whole enum: one numbered N
// or higher would be missing from the text.
template <class Enum, int N>
void debug_enum_set(std::string& out, const std::optional<EnumSet<Enum>>& set) {
  if (!set) {
    out += "None";
    return;
  }
  out += "Some({";
  bool first = true;
  for (int i = 0; i < N; ++i) {
    auto e = static_cast<Enum>(i);
    if (!set->contains(e)) continue;
    if (!first) out += ", ";
    out += name_of(e);
    first = false;
  }
  out += "})";
}

void debug_string_set(std::string& out, const std::optional<StringSet>& set) {
  if (!set) {
    out += "None";
    return;
  }
  // The hash set has no fixed order; sorting views of its members gives equal sets the same text
  // without copying strings.
  std::vector<std::string_view> members(set->begin(), set->end());
  std::sort(members.begin(), members.end());
  out += "Some({";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    text::append_quoted(out, members[i]);
  }
  out += "})";
}

}  // namespace

std::optional<std::uint64_t> parse_cursor(std::string_view value) {
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // A number beyond 64 bits, such as 18446744073709551616, passes the digit check and is refused
  // here through ec.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

Filters filters_from(const SubscribeQuery& q) {
  Filters f;
  set_lists(f, q);
  // Only these two exact spellings turn compression on; "TRUE", an empty value or an absent key
  // leaves it off.
  f.compress = q.compress == "1" || q.compress == "true";
  if (q.cursor) f.cursor = parse_cursor(*q.cursor);
  return f;
}

// All five sets are replaced, not merged: a list absent from `lists` clears that filter instead of
// keeping the one in `base`.
Filters with_lists(const Filters& base, const FilterLists& lists) {
  Filters f = base;
  set_lists(f, lists);
  return f;
}

Result<Filters> from_query(std::string_view query) {
  auto q = parse_query(query);
  if (!q) return std::move(q.error());
  return filters_from(*q);
}

std::string Filters::debug() const {
  std::string out = "Filters { kinds: ";
  debug_enum_set<EventKind, 4>(out, kinds);
  out += ", languages: ";
  debug_string_set(out, languages);
  out += ", include_instances: ";
  debug_string_set(out, include_instances);
  out += ", exclude_instances: ";
  debug_string_set(out, exclude_instances);
  out += ", visibilities: ";
  debug_enum_set<Visibility, 3>(out, visibilities);
  out += ", compress: ";
  out += compress ? "true" : "false";
  out += " }";
  return out;
}

bool matches(const Filters& f, const EventSummary& e) {
  // Each test applies only when its set is present, and the first that fails decides. An instance
  // both included and excluded is therefore refused.
  if (f.kinds && !f.kinds->contains(e.kind)) return false;
  if (f.visibilities && !f.visibilities->contains(e.visibility)) return false;
  if (f.include_instances && !f.include_instances->contains(e.author_instance)) return false;
  if (f.exclude_instances && f.exclude_instances->contains(e.author_instance)) return false;
  if (f.languages) {
    // One shared language is enough; an event that lists none fails whenever a language filter is
    // set.
    return std::any_of(e.languages.begin(), e.languages.end(),
                       [&](const std::string& l) { return f.languages->contains(l); });
  }
  return true;
}

bool matches(const Filters& filters, const Event& event) { return matches(filters, summarize(event)); }

}  // namespace qw
