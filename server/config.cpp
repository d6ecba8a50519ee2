/*
 * Turns TOML text into a Config in two stages: toml++ builds the document tree, then one reader
 * per section walks its table and fills the matching struct. A reader returns nullopt on success
 * or an error with a reason and a source region, and the first error ends the whole read. Keys
 * that are absent leave the struct's initial values in place, and keys unknown to the readers here
 * are skipped. positioned() gives syntax errors and mapping errors the same layout.
 */
#include "config.hpp"

#include "text.hpp"
#include "toml_reader.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <vector>

namespace qw {

namespace {

using namespace toml_reader;

// The last argument of read_bounded is true for exactly the settings where 0 has a meaning of its
// own: kernel auto-tuning, keepalive off, no stall timeout. A new setting with such a zero needs
// the same.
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
  // An address has no default that could stand for "not given", so presence is tracked apart from
  // the value.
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
  // Set as soon as the key is seen, even if its value is bad; that does no harm, because the error
  // returns before the flags are examined.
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
      // Read into a plain string first, as the target is an optional that must stay empty when the
      // key is absent.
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
    } else if (key == "subscriber_limits") {
      e = read_subscriber_limits_section(*value, out.subscriber_limits);
    } else if (key == "filter_updates") {
      // emplace() engages the optional before the section is read, so the table's presence is what
      // turns the feature on. Should reading fail, parse_config() discards the whole Config.
      e = read_filter_updates_section(*value, out.filter_updates.emplace());
    } else if (key == "event_stream") {
      e = read_event_stream_section(*value, out.event_stream.emplace());
    } else if (key == "send") {
      e = read_send_section(*value, out.send);
    }
    if (e) return e;
  }
  // Checked after the loop, so a bad value is reported ahead of a missing key; with several
  // missing, the first in this order is named.
  if (!have_ipc) return missing("ipc_socket_path", *t);
  if (!have_ws) return missing("ws_bind", *t);
  if (!have_metrics) return missing("metrics", *t);
  return std::nullopt;
}

Outcome read_logging(const toml::node& n, LoggingSection& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return invalid_type(n, "struct Logging");
  // Defaults for a table that sets just one of the two: `level = "debug"` alone leaves the format
  // at "json". Without the table this function is not called and both strings stay empty.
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
      e = read_nats_section(*value, out.nats.emplace());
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
    // With CRLF files the carriage return would otherwise end up inside the message.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::string num = std::to_string(line_no);
  std::string pad(num.size(), ' ');
  // Columns count from 1; raising a 0 keeps `col - 1` below from wrapping around to a huge length.
  std::size_t col = where.begin.column == 0 ? 1 : where.begin.column;
  // The end column is exclusive: a region from column 5 to 8 gets four spaces and three carets. A
  // region that is empty or spans lines gets a single caret.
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
  // The byte order mark is dropped here so that positioned() quotes from the same text the parser
  // was given.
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
  // For messages only; the file is opened with the path's original bytes.
  const std::string shown = utf8::lossy(path);
  auto reading_failed = [&](Error cause) { return std::move(cause).context("reading " + shown); };

  std::string text;
  Error failure("");
  if (!read_whole_file(path, text, &failure)) return reading_failed(std::move(failure));
  // Checked before parsing, so that bad encoding is reported as a failure to read the file and not
  // as a TOML error.
  if (!utf8::valid(text)) return reading_failed(Error("stream did not contain valid UTF-8"));

  auto parsed = parse_config(text);
  if (!parsed) return std::move(parsed.error()).context("parsing TOML");
  return parsed;
}

}  // namespace qw
