#include "subscribe_url.hpp"

#include "filters.hpp"

#include <algorithm>

namespace qw::tail {

namespace {

// "de,en us" becomes "de,en%20us". Bytes are read as unsigned, so that those of UTF-8 text give a
// table index from 0 to 15: C3 becomes %C3.
std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == ',';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<SubscribeUrl> parse_subscribe_url(std::string_view text) {
  constexpr std::string_view scheme = "ws://";
  if (!text.starts_with(scheme)) return std::nullopt;
  text.remove_prefix(scheme.size());
  if (text.find('#') != std::string_view::npos) return std::nullopt;  // WebSocket URLs have no fragment

  SubscribeUrl url;
  const std::size_t path_at = text.find_first_of("/?");
  url.authority = std::string(text.substr(0, path_at));
  // substr throws on a start past the end, so an address without path or query needs its own case.
  std::string_view rest = path_at == std::string_view::npos ? std::string_view{} : text.substr(path_at);
  const std::size_t question = rest.find('?');
  url.path = std::string(rest.substr(0, question));
  if (url.path.empty()) url.path = "/subscribe";
  if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));

  // These views point into url.authority, which must stay unchanged until host and port are copied
  // out below.
  std::string_view authority = url.authority;
  std::string_view host = authority;
  std::string_view port = "80";
  // The colons inside brackets belong to the IPv6 address: "[::1]:8080" gives host "::1" and port
  // "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  url.host = std::string(host);
  url.port = std::string(port);
  return url;
}

Result<std::string> merge_query(std::string_view url_query, const std::vector<QueryOption>& options) {
  const auto in_url = decode_form(url_query);
  std::string query(url_query);
  for (const QueryOption& option : options) {
    if (option.value.empty()) continue;
    // Only the URL's own keys are searched, so the options passed in must not repeat a key among
    // themselves.
    const bool twice = std::any_of(in_url.begin(), in_url.end(), [&](const auto& pair) { return pair.first == option.key; });
    if (twice) {
      return Error(std::string(option.key) + " is given both in the URL and by " + std::string(option.option));
    }
    if (!query.empty()) query += '&';
    query += std::string(option.key) + "=" + percent_encode(option.value);
  }
  return query;
}

}  // namespace qw::tail
