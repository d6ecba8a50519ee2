// GET /dictionary on the subscriber listener (opt-in): the zstd dictionary the service
// compresses with, so that clients can fetch it from the service instead of out of band.
#pragma once

#include "http/exchange.hpp"

#include <string>
#include <string_view>

namespace qw {

inline constexpr std::string_view kDictionaryPath = "/dictionary";

// The dictionary's bytes with "zstd-dictionary-id" (as zstd reads it from the bytes; 0 for a
// raw-content dictionary) and "etag" (the quoted hex SHA-256 of the bytes), revalidated by
// "cache-control: no-cache"; 304 when "if-none-match" names the ETag. An empty `dictionary`
// (none in use) answers 404 like an unknown path.
http::Route dictionary_route(std::string dictionary);

// The quoted hex SHA-256 of `bytes`, the ETag the route gives them.
std::string dictionary_etag(std::string_view bytes);

}  // namespace qw
