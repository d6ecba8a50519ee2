// A subscriber's filters, parsed once from the /subscribe query string.
#pragma once

#include "error.hpp"
#include "event.hpp"
#include "hot_path.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qw {

// The raw values of the recognised query keys.
struct SubscribeQuery {
  std::optional<std::string> wanted_kinds;
  std::optional<std::string> wanted_languages;
  std::optional<std::string> wanted_instances;
  std::optional<std::string> exclude_instances;
  std::optional<std::string> wanted_visibilities;
  std::optional<std::string> cursor;  // a resume point when the node keeps a history
  std::optional<std::string> compress;
};

// application/x-www-form-urlencoded pairs as the WHATWG URL Standard decodes them.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view query);

// Fails with "duplicate field `wantedKinds`" (and so on) on a repeated recognised key.
Result<SubscribeQuery> parse_query(std::string_view query);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// A small set of enumerators, one bit each.
template <class Enum>
class EnumSet {
public:
  void insert(Enum e) { bits_ |= std::uint8_t(1u << static_cast<unsigned>(e)); }
  bool contains(Enum e) const { return bits_ & (1u << static_cast<unsigned>(e)); }
  bool empty() const { return bits_ == 0; }
  bool operator==(const EnumSet&) const = default;

private:
  std::uint8_t bits_ = 0;
};

struct Filters {
  // The small members first: a match reads them, and only the flags of the sets after them.
  std::optional<EnumSet<EventKind>> kinds;
  std::optional<EnumSet<Visibility>> visibilities;
  bool compress = false;
  // Where a replay starts (a time_us) when the node keeps a history: `cursor` when it is a
  // decimal integer; any other value is ignored.
  std::optional<std::uint64_t> cursor;
  std::optional<StringSet> include_instances;  // ASCII lower-cased
  std::optional<StringSet> exclude_instances;  // ASCII lower-cased
  std::optional<StringSet> languages;          // Unicode lower-cased

  // Whether every event passes (no filter set): a match then needs nothing of the event.
  bool pass_everything() const {
    return !kinds && !visibilities && !include_instances && !exclude_instances && !languages;
  }

  // "Filters { kinds: Some({Create}), languages: None, ... compress: false }"
  std::string debug() const;
};

Filters filters_from(const SubscribeQuery& query);

// The filter lists as separate pieces (a filter update's arrays) rather than comma-separated
// query values; each piece is read as one piece of the query's value would be.
struct FilterLists {
  std::optional<std::vector<std::string>> wanted_kinds;
  std::optional<std::vector<std::string>> wanted_languages;
  std::optional<std::vector<std::string>> wanted_instances;
  std::optional<std::vector<std::string>> exclude_instances;
  std::optional<std::vector<std::string>> wanted_visibilities;
};

// Filters with `lists` in place of the five filter sets of `base` (compress and cursor kept).
Filters with_lists(const Filters& base, const FilterLists& lists);

// A `cursor` value as a time_us: ASCII digits only, within 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_cursor(std::string_view value);

// The query string (without '?', "" when absent) to Filters.
Result<Filters> from_query(std::string_view query);

// The five tests in order: kinds, visibilities, included and excluded instances, languages.
QW_HOT_PATH bool matches(const Filters& filters, const EventSummary& event);
bool matches(const Filters& filters, const Event& event);

}  // namespace qw
