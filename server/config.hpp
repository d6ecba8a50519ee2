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

// How subscriber connections hand their bytes to the kernel; the whole table is optional.
enum class SendBackendSetting { automatic, io_uring, sendmsg };
struct SendSection {
  // automatic: io_uring when the kernel allows it, sendmsg otherwise.
  SendBackendSetting backend = SendBackendSetting::automatic;
  // The table is written: the operator chose, and start-up says which back-end runs and why.
  bool present = false;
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
  SendSection send;
};

// The optional [history] table: every payload the node reads is kept on disk for a while,
// so subscribers can resume with `cursor`.
struct HistorySection {
  static constexpr std::uint64_t kMinBytes = 64 * 1024;
  static constexpr std::uint64_t kMinReplayBytesPerSec = 64 * 1024;
  static constexpr std::uint64_t kMaxFsyncIntervalMs = 60000;

  std::string path;  // a directory of this node's own; created when missing
  // Retention: both bounds hold; the oldest payloads go first.
  std::uint64_t max_age_secs = 24 * 3600;
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // What all replaying subscribers together read from disk per second.
  std::uint64_t replay_bytes_per_sec = 32 * 1024 * 1024;
  // How often what was written is flushed to the disk; 0 flushes every batch.
  std::uint64_t fsync_interval_ms = 1000;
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
