// The subscriber's address: a ws:// URL split into its parts, and the query that combines
// the URL's own query with the filter options.
#pragma once

#include "error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qw::tail {

struct SubscribeUrl {
  std::string host;       // without brackets
  std::string port;
  std::string authority;  // as written: host (IPv6 in brackets) and port, for Host headers
  std::string path;       // "/subscribe" when the URL has none
  std::string query;      // without '?'; "" when absent
};

// "ws://host[:port][/path][?query]"; the port defaults to 80. nullopt for anything else.
std::optional<SubscribeUrl> parse_subscribe_url(std::string_view text);

// One query key set by a command-line option.
struct QueryOption {
  std::string_view key;     // e.g. "wantedLanguages"
  std::string value;        // as typed; "" leaves the key out
  std::string_view option;  // e.g. "--languages", for the error message
};

// The URL's query unchanged, followed by the options' keys with their values percent-encoded
// (commas kept, as list separators). A key that the URL's query already holds (compared after
// form decoding) is refused rather than sent twice.
Result<std::string> merge_query(std::string_view url_query, const std::vector<QueryOption>& options);

}  // namespace qw::tail
