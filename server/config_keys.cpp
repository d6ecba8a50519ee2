/*
 * Holds the configuration's keys as full dotted paths, each marked as a table, a value or opaque,
 * in one constant array that all() exposes whole and find() searches. It is separate from the
 * readers in config.cpp, so a key added there is not found here until it gets its own entry.
 */
#include "config_keys.hpp"

#include <algorithm>
#include <iterator>

namespace qw::config_keys {

namespace {

// Short names keep the table below to one brief entry per line.
constexpr Kind T = Kind::table;
constexpr Kind V = Kind::value;

// Paths are written out in full and nothing derives a parent from its children, so a new section
// needs an entry for the table as well as for its values. `translator` is opaque and has no
// entries beneath it; read_config() drops that table unread.
constexpr Key kKeys[] = {
    {"server", T},
    {"server.ipc_socket_path", V},
    {"server.ws_bind", V},
    {"server.zstd_dict_path", V},
    {"server.serve_zstd_dict", V},
    {"server.diagnostics", V},
    {"server.max_subscribers", V},
    {"server.per_subscriber_buffer", V},
    {"server.send", T},
    {"server.send.backend", V},
    {"server.metrics", T},
    {"server.metrics.bind", V},
    {"server.subscriber_socket", T},
    {"server.subscriber_socket.send_buffer", V},
    {"server.subscriber_socket.keepalive_idle_secs", V},
    {"server.subscriber_socket.keepalive_interval_secs", V},
    {"server.subscriber_socket.keepalive_count", V},
    {"server.subscriber_socket.stall_timeout_secs", V},
    {"server.subscriber_limits", T},
    {"server.subscriber_limits.max_per_address", V},
    {"server.subscriber_limits.max_total", V},
    {"server.subscriber_limits.ipv6_prefix_length", V},
    {"server.subscriber_limits.trusted_proxies", V},
    {"server.filter_updates", T},
    {"server.filter_updates.max_message_bytes", V},
    {"server.filter_updates.max_per_minute", V},
    {"server.event_stream", T},
    {"server.event_stream.path", V},
    {"server.event_stream.heartbeat_secs", V},
    {"server.event_stream.allow_origin", V},
    {"logging", T},
    {"logging.level", V},
    {"logging.format", V},
    {"translator", Kind::opaque},
    {"nats", T},
    {"nats.mode", V},
    {"nats.servers", V},
    {"nats.subject", V},
    {"nats.user", V},
    {"nats.password", V},
    {"nats.token", V},
    {"nats.tls_ca_file", V},
    {"nats.tls_cert_file", V},
    {"nats.tls_key_file", V},
    {"nats.tls_required", V},
    {"nats.reconnect_buffer_bytes", V},
    {"history", T},
    {"history.path", V},
    {"history.max_age_secs", V},
    {"history.max_bytes", V},
    {"history.replay_bytes_per_sec", V},
    {"history.fsync_interval_ms", V},
    {"history.write_backlog_bytes", V},
};

}  // namespace

// The array has static storage, so the span and pointers into it stay valid for the whole run.
std::span<const Key> all() { return kKeys; }

// Compares whole paths, case included: "server.metrics.bind" is found, while "metrics.bind" and
// "translator.x" give nullptr.
const Key* find(std::string_view path) {
  const auto* it = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const Key& k) { return k.path == path; });
  return it == std::end(kKeys) ? nullptr : it;
}

}  // namespace qw::config_keys
