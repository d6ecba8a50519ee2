// Fetches the service's zstd dictionary over HTTP (GET /dictionary on the subscriber
// listener, when the service serves it).
#pragma once

#include "error.hpp"

#include <chrono>
#include <string>

namespace qw::tail {

// GET http://{authority}/dictionary from host:port. Fails unless the answer is 200 with a
// "zstd-dictionary-id" header equal to the ID zstd reads from the bytes.
Result<std::string> fetch_dictionary(const std::string& host, const std::string& port, const std::string& authority,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qw::tail
