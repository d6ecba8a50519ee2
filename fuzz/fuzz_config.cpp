// Arbitrary text as a configuration file: a Config or an error with a message, never a
// crash; the addresses of an accepted Config read back the same from their text form, and
// reading the same text again gives the same outcome.
#include "config.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool same(const qw::SocketAddress& a, const qw::SocketAddress& b) {
  return a.ip == b.ip && a.port == b.port && a.v6 == b.v6;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = qw::parse_config(text);
  auto again = qw::parse_config(text);
  check(config.ok() == again.ok());
  if (!config) {
    check(!config.error().message().empty());
    check(config.error().message() == again.error().message());
    return 0;
  }
  for (const qw::SocketAddress* address : {&config->server.ws_bind, &config->server.metrics.bind}) {
    auto reread = qw::SocketAddress::parse(address->to_string());
    check(reread.has_value() && same(*reread, *address));
  }
  check(same(config->server.ws_bind, again->server.ws_bind) && config->server.serve_zstd_dict == again->server.serve_zstd_dict &&
        config->server.zstd_dict_path == again->server.zstd_dict_path &&
        config->server.per_subscriber_buffer == again->server.per_subscriber_buffer);
  return 0;
}
