#include "config.hpp"

#include "text.hpp"
#include "toml_reader.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <vector>

namespace qw {

namespace {

using namespace toml_reader;

Outcome read_subscriber_socket(const toml::node& n, SubscriberSocketSection& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return invalid_type(n, "struct SubscriberSocket");
  for (const auto& [key, value] : members_in_order(*t)) {
    Outcome e;
    // The kernel's own limits: an int for the buffer, 32767 s and 127 probes for keepalive.
    if (key == "send_buffer") e = read_bounded(*value, out.send_buffer, 4096, 1 << 30, true);
    else if (key == "keepalive_idle_secs") e = read_bounded(*value, out.keepalive_idle_secs, 1, 32767, true);
    else if (key == "keepalive_interval_secs") e = read_bounded(*value, out.keepalive_interval_secs, 1, 32767, false);
    else if (key == "keepalive_count") e = read_bounded(*value, out.keepalive_count, 1, 127, false);
    else if (key == "stall_timeout_secs") e = read_bounded(*value, out.stall_timeout_secs, 1, 86400, true);
    if (e) return e;
  }
  return std::nullopt;
}

Outcome read_metrics(const toml::node& n, MetricsSection& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return invalid_type(n, "struct Metrics");
  bool have_bind = false;
  for (const auto& [key, value] : members_in_order(*t)) {
    if (key == "bind") {
      if (auto e = read_address(*value, out.bind)) return e;
      have_bind = true;
    }
  }
  if (!have_bind) return missing("bind", *t);
  return std::nullopt;
}

Outcome read_server(const toml::node& n, ServerSection& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return invalid_type(n, "struct Server");
  bool have_ipc = false, have_ws = false, have_metrics = false;
  for (const auto& [key, value] : members_in_order(*t)) {
    Outcome e;
    if (key == "ipc_socket_path") {
      e = read_string(*value, out.ipc_socket_path, "path string");
      have_ipc = true;
    } else if (key == "ws_bind") {
      e = read_address(*value, out.ws_bind);
      have_ws = true;
    } else if (key == "zstd_dict_path") {
      std::string path;
      e = read_string(*value, path, "path string");
      out.zstd_dict_path = std::move(path);
    } else if (key == "serve_zstd_dict") {
      e = read_bool(*value, out.serve_zstd_dict);
    } else if (key == "diagnostics") {
      e = read_bool(*value, out.diagnostics);
    } else if (key == "max_subscribers") {
      e = read_usize(*value, out.max_subscribers);
    } else if (key == "per_subscriber_buffer") {
      e = read_usize(*value, out.per_subscriber_buffer);
    } else if (key == "metrics") {
      e = read_metrics(*value, out.metrics);
      have_metrics = true;
    } else if (key == "subscriber_socket") {
      e = read_subscriber_socket(*value, out.subscriber_socket);
    } else if (key == "send") {
      e = read_send_section(*value, out.send);
    }
    if (e) return e;
  }
  if (!have_ipc) return missing("ipc_socket_path", *t);
  if (!have_ws) return missing("ws_bind", *t);
  if (!have_metrics) return missing("metrics", *t);
  return std::nullopt;
}

Outcome read_nats_servers(const toml::node& n, std::vector<std::string>& out) {
  const toml::array* a = n.as_array();
  if (a == nullptr) return invalid_type(n, "a sequence of server URLs");
  if (a->empty()) return MapError{"invalid length 0, expected at least one server URL", n.source()};
  out.clear();
  for (const toml::node& url : *a) {
    std::string value;
    if (auto e = read_string(url, value, "a server URL")) return e;
    if (value.empty()) return MapError{"invalid value: empty string, expected a server URL", url.source()};
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

// The [nats] keys that hold optional text: credentials and TLS files.
struct NatsText {
  std::string_view key;
  std::optional<std::string> NatsSection::*member;
  std::string_view expected;
};
constexpr NatsText kNatsTexts[] = {
    {"user", &NatsSection::user, "a string"},
    {"password", &NatsSection::password, "a string"},
    {"token", &NatsSection::token, "a string"},
    {"tls_ca_file", &NatsSection::tls_ca_file, "path string"},
    {"tls_cert_file", &NatsSection::tls_cert_file, "path string"},
    {"tls_key_file", &NatsSection::tls_key_file, "path string"},
};

// The optional [nats] table; older versions ignore it.
Outcome read_nats(const toml::node& n, NatsSection& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return invalid_type(n, "struct Nats");
  bool have_mode = false;
  for (const auto& [key, value] : members_in_order(*t)) {
    Outcome e;
    if (key == "mode") {
      std::string mode;
      e = read_string(*value, mode, "`publish` or `edge`");
      if (!e && mode != "publish" && mode != "edge") {
        std::string found;
        text::append_quoted(found, mode);
        e = MapError{"unknown variant " + found + ", expected `publish` or `edge`", value->source()};
      }
      out.mode = mode == "edge" ? NatsMode::edge : NatsMode::publish;
      have_mode = true;
    } else if (key == "servers") {
      e = read_nats_servers(*value, out.servers);
    } else if (key == "subject") {
      e = read_string(*value, out.subject, "a subject");
      if (!e && !valid_nats_subject(out.subject)) e = MapError{"invalid NATS subject", value->source()};
    } else if (auto text = std::find_if(std::begin(kNatsTexts), std::end(kNatsTexts),
                                        [&key = key](const NatsText& k) { return key == k.key; });
               text != std::end(kNatsTexts)) {
      e = read_optional_string(*value, out.*(text->member), text->expected);
    } else if (key == "tls_required") {
      e = read_bool(*value, out.tls_required);
    } else if (key == "reconnect_buffer_bytes") {
      e = read_usize(*value, out.reconnect_buffer_bytes);
      if (!e && out.reconnect_buffer_bytes > NatsSection::kMaxReconnectBufferBytes) {
        e = MapError{"invalid value: integer `" + std::to_string(out.reconnect_buffer_bytes) + "`, expected at most " +
                         std::to_string(NatsSection::kMaxReconnectBufferBytes),
                     value->source()};
      }
    }
    if (e) return e;
  }
  if (!have_mode) return missing("mode", *t);
  if (out.tls_cert_file.has_value() != out.tls_key_file.has_value()) {
    return MapError{"`tls_cert_file` and `tls_key_file` must be given together", t->source()};
  }
  return std::nullopt;
}

Outcome read_logging(const toml::node& n, LoggingSection& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return invalid_type(n, "struct Logging");
  out = {"info", "json"};
  for (const auto& [key, value] : members_in_order(*t)) {
    Outcome e;
    if (key == "level") e = read_string(*value, out.level, "a string");
    if (key == "format") e = read_string(*value, out.format, "a string");
    if (e) return e;
  }
  return std::nullopt;
}

Outcome read_config(const toml::table& root, Config& out) {
  bool have_server = false;
  for (const auto& [key, value] : members_in_order(root)) {
    Outcome e;
    if (key == "server") {
      e = read_server(*value, out.server);
      have_server = true;
    } else if (key == "logging") {
      e = read_logging(*value, out.logging);
    } else if (key == "nats") {
      e = read_nats(*value, out.nats.emplace());
    } else if (key == "history") {
      e = read_history_section(*value, out.history.emplace());
    }
    // "translator" and unknown keys are accepted and dropped.
    if (e) return e;
  }
  if (!have_server) return MapError{"missing field `server`", {}};
  return std::nullopt;
}

// "TOML parse error at line L, column C", the offending line with a marker, then the reason.
std::string positioned(std::string_view text, const toml::source_region& where, std::string_view reason) {
  if (where.begin.line == 0) return std::string(reason);
  std::size_t line_no = where.begin.line;
  std::size_t start = 0;
  for (std::size_t i = 1; i < line_no && start != std::string_view::npos; ++i) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  std::string_view line;
  if (start != std::string_view::npos && start <= text.size()) {
    line = text.substr(start);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::string num = std::to_string(line_no);
  std::string pad(num.size(), ' ');
  std::size_t col = where.begin.column == 0 ? 1 : where.begin.column;
  std::size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    width = where.end.column - where.begin.column;
  }
  std::string out = "TOML parse error at line " + num + ", column " + std::to_string(col) + "\n";
  out += pad + " |\n";
  out += num + " | " + std::string(line) + "\n";
  out += pad + " | " + std::string(col - 1, ' ') + std::string(width, '^') + "\n";
  out += reason;
  return out;
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(positioned(text, e.source(), e.description()));
  }
  Config config;
  if (auto e = read_config(root, config)) return Error(positioned(text, e->where, e->reason));
  return config;
}

Result<Config> load_config(const std::string& path) {
  const std::string shown = utf8::lossy(path);
  auto reading_failed = [&](Error cause) { return std::move(cause).context("reading " + shown); };

  std::string text;
  Error failure("");
  if (!read_whole_file(path, text, &failure)) return reading_failed(std::move(failure));
  if (!utf8::valid(text)) return reading_failed(Error("stream did not contain valid UTF-8"));

  auto parsed = parse_config(text);
  if (!parsed) return std::move(parsed.error()).context("parsing TOML");
  return parsed;
}

}  // namespace qw
