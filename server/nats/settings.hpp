// Settings of the optional NATS link ([nats] table): a publishing node forwards what it reads
// from the translator to a subject; an edge node takes its events from that subject.
#pragma once

#include "error.hpp"
#include "section_reader.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

enum class NatsMode { publish, edge };

struct NatsSection {
  NatsMode mode = NatsMode::publish;
  std::vector<std::string> servers{"nats://127.0.0.1:4222"};
  std::string subject = "quarrywind.events";
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> token;
  std::optional<std::string> tls_ca_file;
  std::optional<std::string> tls_cert_file;
  std::optional<std::string> tls_key_file;
  bool tls_required = false;
  // Bytes a publishing node holds while NATS is unreachable; 0 drops at once instead.
  std::uint64_t reconnect_buffer_bytes = 8 * 1024 * 1024;

  static constexpr std::uint64_t kMaxReconnectBufferBytes = std::uint64_t{1} << 30;
};

const char* to_string(NatsMode mode);

// The section when the node runs in `mode`; nullptr otherwise (no [nats] table, or the other mode).
inline const NatsSection* nats_in_mode(const std::optional<NatsSection>& nats, NatsMode mode) {
  return nats && nats->mode == mode ? &*nats : nullptr;
}

// A literal subject: dot-separated tokens, none empty, no wildcards, white space or controls.
bool valid_nats_subject(std::string_view subject);

// A server URL fit for a log record: any user name, password or token removed (everything
// between the scheme and the last '@', as the client library reads it).
std::string without_userinfo(std::string_view url);

// Reads an environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// Credentials from QUARRYWIND_NATS_USER, QUARRYWIND_NATS_PASSWORD and QUARRYWIND_NATS_TOKEN
// (when set and not empty) replace those of the file; then the combination is checked.
Status apply_nats_environment(NatsSection& nats, const EnvLookup& env);

// Wait before the next round of connection attempts: 500 ms doubling per failed round up to
// 5 s, lengthened by `jitter` (0 to 1) times a quarter so that edges do not return in step.
std::int64_t nats_reconnect_delay_ms(int failed_rounds, double jitter);

toml_reader::Outcome read_nats_section(const toml::node& n, NatsSection& out);

}  // namespace qw
