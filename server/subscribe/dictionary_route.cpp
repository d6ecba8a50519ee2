/*
 * Answers requests for the zstd dictionary from a block of bytes, id and entity tag prepared once,
 * when the route is made. The handler holds that block through a pointer to const, so requests
 * share it without a lock and nothing is hashed per request. A request first meets the empty
 * check, then the If-None-Match comparison, and only then is the body copied into a response.
 */
#include "subscribe/dictionary_route.hpp"

#include <boost/beast/http/field.hpp>
#include <openssl/evp.h>
#include <zstd.h>

#include <memory>

namespace qw {

namespace {

struct ServedDictionary {
  std::string bytes;
  std::string id;
  std::string etag;
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// If-None-Match with weak comparison: "*", or a list of entity tags (each may be W/"...").
bool none_match_names(const http::Request& request, std::string_view etag) {
  // The header may be repeated, so each field line is read as its own list.
  auto [first, last] = request.equal_range(boost::beast::http::field::if_none_match);
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      // Without a comma `substr(0, npos)` takes the whole rest and `list` becomes empty, which
      // ends the loop.
      const std::size_t comma = list.find(',');
      std::string_view tag = trim_ows(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (tag.starts_with("W/")) tag.remove_prefix(2);
      if (tag == "*" || tag == etag) return true;
    }
  }
  return false;
}

}  // namespace

std::string dictionary_etag(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // `length` is set by the digest call and bounds the loop below; for SHA-256 it is 32, giving 64
  // hex digits between the quotes.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0xAF becomes "af".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  out.push_back('"');
  return out;
}

http::Route dictionary_route(std::string dictionary) {
  auto served = std::make_shared<ServedDictionary>();
  // The id and the tag are read from `dictionary` before the move below takes its bytes away.
  served->id = std::to_string(ZSTD_getDictID_fromDict(dictionary.data(), dictionary.size()));
  served->etag = dictionary_etag(dictionary);
  served->bytes = std::move(dictionary);
  return {std::string(kDictionaryPath), [served = std::shared_ptr<const ServedDictionary>(std::move(served))](
                                            const http::Request& request) {
            http::Response r;
            if (served->bytes.empty()) {
              r.status = 404;
              return r;
            }
            // Set before the comparison so that a 304 carries the same tag and cache rule as a
            // 200.
            r.headers = {{"etag", served->etag}, {"cache-control", "no-cache"}};
            if (none_match_names(request, served->etag)) {
              r.status = 304;
              return r;
            }
            r.headers.emplace_back("content-type", "application/octet-stream");
            r.headers.emplace_back("zstd-dictionary-id", served->id);
            r.body = served->bytes;
            return r;
          }};
}

}  // namespace qw
