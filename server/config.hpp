// The configuration file: one TOML document, read once at start-up.
#pragma once

#include "error.hpp"
#include "history/settings.hpp"
#include "nats/settings.hpp"
#include "send/settings.hpp"
#include "socket_address.hpp"
#include "subscribe/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qw {

struct LoggingSection {
  std::string level;
  std::string format;
};

struct MetricsSection {
  SocketAddress bind;
};

// How accepted subscriber connections are set up; the whole table is optional.
struct SubscriberSocketSection {
  // SO_SNDBUF in bytes: bounds the kernel memory a subscriber that stops reading can pin (the
  // kernel doubles the value for its bookkeeping and caps it at net.core.wmem_max). 0 leaves
  // the kernel's auto-tuning, which grows the buffer up to net.ipv4.tcp_wmem's maximum.
  std::uint64_t send_buffer = 256 * 1024;
  // TCP keepalive, so a peer that vanished without a FIN is noticed: the first probe after
  // this many idle seconds (0 turns keepalive off), then one every interval; `keepalive_count`
  // unanswered probes end the connection.
  std::uint64_t keepalive_idle_secs = 60;
  std::uint64_t keepalive_interval_secs = 15;
  std::uint64_t keepalive_count = 4;
  // A subscriber to which nothing could be written for this many seconds (it stopped reading
  // while events were owed to it) is disconnected, giving its slot back; 0 keeps it waiting
  // until it reads again, lags or goes.
  std::uint64_t stall_timeout_secs = 0;
};

struct ServerSection {
  std::string ipc_socket_path;
  SocketAddress ws_bind;
  std::optional<std::string> zstd_dict_path;
  bool serve_zstd_dict = false;  // GET /dictionary on the subscriber listener
  // Counts what the source delivers and what fails to decode, names decode errors in a
  // rate-limited WARN and logs each subscriber connection's end at DEBUG.
  bool diagnostics = false;
  std::uint64_t max_subscribers = 100;
  std::uint64_t per_subscriber_buffer = 4096;
  MetricsSection metrics;
  SubscriberSocketSection subscriber_socket;
  SubscriberLimitsSection subscriber_limits;
  std::optional<FilterUpdatesSection> filter_updates;  // absent: client messages are ignored
  std::optional<EventStreamSection> event_stream;  // absent: no event stream route
  SendSection send;
};

struct Config {
  LoggingSection logging;
  ServerSection server;
  std::optional<NatsSection> nats;        // absent: no NATS link
  std::optional<HistorySection> history;  // absent: no history, `cursor` ignored
};

// Parses the text of a configuration file (errors carry the TOML reader's message).
Result<Config> parse_config(std::string_view text);

// Reads and parses the file at `path`. Errors: "reading {path}" with the OS error or
// "stream did not contain valid UTF-8" as cause, or "parsing TOML" with the reader's message.
Result<Config> load_config(const std::string& path);

}  // namespace qw
