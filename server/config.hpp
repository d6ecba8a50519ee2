// The configuration file: one TOML document, read once at start-up.
#pragma once

#include "error.hpp"
#include "nats_settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qw {

// An IP address and port, written "1.2.3.4:80" or "[::1]:80"; host names are refused.
struct SocketAddress {
  std::string ip;  // canonical text of the address, without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
};

struct LoggingSection {
  std::string level;
  std::string format;
};

struct MetricsSection {
  SocketAddress bind;
};

struct ServerSection {
  std::string ipc_socket_path;
  SocketAddress ws_bind;
  std::optional<std::string> zstd_dict_path;
  std::uint64_t max_subscribers = 100;
  std::uint64_t per_subscriber_buffer = 4096;
  MetricsSection metrics;
};

struct Config {
  LoggingSection logging;
  ServerSection server;
  std::optional<NatsSection> nats;  // absent: no NATS link
};

// Parses the text of a configuration file (errors carry the TOML reader's message).
Result<Config> parse_config(std::string_view text);

// Reads and parses the file at `path`. Errors: "reading {path}" with the OS error or
// "stream did not contain valid UTF-8" as cause, or "parsing TOML" with the reader's message.
Result<Config> load_config(const std::string& path);

}  // namespace qw
