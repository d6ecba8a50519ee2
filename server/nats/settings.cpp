/*
 * Reads and checks the NATS settings, and holds stateless helpers for subjects, log-ready URLs and
 * the reconnect delay. read_nats_section() fills a NatsSection from a TOML table, keeping the
 * defaults of absent keys, but does not check how user, password and token combine.
 * apply_nats_environment() does that after laying the environment's credentials over the section.
 * It has to run after the reader, or the file's values would overwrite those of the environment.
 */
#include "nats/settings.hpp"

#include "text.hpp"
#include "toml_reader.hpp"

#include <algorithm>

namespace qw {

const char* to_string(NatsMode mode) { return mode == NatsMode::edge ? "edge" : "publish"; }

bool valid_nats_subject(std::string_view subject) {
  // A dot at either end, like a doubled one, would make an empty token.
  if (subject.empty() || subject.front() == '.' || subject.back() == '.') return false;
  if (subject.find("..") != std::string_view::npos) return false;
  return std::none_of(subject.begin(), subject.end(), [](char c) {
    // Where char is signed, a byte of 0x80 or more would be negative and fail the control test
    // below; with the cast, UTF-8 text passes.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '*' || c == '>';
  });
}

std::string without_userinfo(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The client library takes everything before the last '@' as user information, '/', '?'
  // and '#' included (a base64 token often holds a '/'), so that is what must go.
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

Status apply_nats_environment(NatsSection& nats, const EnvLookup& env) {
  auto take = [&](const char* name, std::optional<std::string>& into) {
    const char* value = env(name);
    // An empty variable counts as unset, so it cannot clear a credential given in the file.
    if (value != nullptr && *value != '\0') into = value;
  };
  take("QUARRYWIND_NATS_USER", nats.user);
  take("QUARRYWIND_NATS_PASSWORD", nats.password);
  take("QUARRYWIND_NATS_TOKEN", nats.token);
  auto failed = [](std::string why) { return Error(std::move(why)).context("checking the NATS credentials"); };
  // These checks see the merged result: a token from the environment is refused when the file
  // names a user.
  if (nats.token && nats.user) return failed("a token and a user name cannot both be given");
  if (nats.password && !nats.user) return failed("a password needs a user name");
  return Unit{};
}

std::int64_t nats_reconnect_delay_ms(int failed_rounds, double jitter) {
  constexpr std::int64_t kInitialMs = 500, kCeilingMs = 5000;
  std::int64_t ms = kInitialMs;
  // Rounds 0 and 1 both give 500 ms, round 4 gives 4000, and round 5 reaches 8000, which is cut to
  // 5000. Stopping at the ceiling also keeps a large round count from overflowing.
  for (int i = 1; i < failed_rounds && ms < kCeilingMs; ++i) ms *= 2;
  ms = std::min(ms, kCeilingMs);
  // The jitter comes on top of the ceiling, so the longest wait is 6250 ms.
  return ms + static_cast<std::int64_t>(static_cast<double>(ms) / 4 * std::clamp(jitter, 0.0, 1.0));
}

using namespace toml_reader;

namespace {

Outcome read_nats_servers(const toml::node& n, std::vector<std::string>& out) {
  const toml::array* a = n.as_array();
  if (a == nullptr) return invalid_type(n, "a sequence of server URLs");
  if (a->empty()) return MapError{"invalid length 0, expected at least one server URL", n.source()};
  // The file's list replaces the default server instead of adding to it. An error further on
  // leaves the list partly filled.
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
// Each row ties a key to the member it fills; the reader looks keys up here, so another optional
// text key needs only a row.
constexpr NatsText kNatsTexts[] = {
    {"user", &NatsSection::user, "a string"},
    {"password", &NatsSection::password, "a string"},
    {"token", &NatsSection::token, "a string"},
    {"tls_ca_file", &NatsSection::tls_ca_file, "path string"},
    {"tls_cert_file", &NatsSection::tls_cert_file, "path string"},
    {"tls_key_file", &NatsSection::tls_key_file, "path string"},
};

}  // namespace

// The optional [nats] table; older versions ignore it.
Outcome read_nats_section(const toml::node& n, NatsSection& out) {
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
      // A wrong name or type stores publish here, but the error in e ends the reading below.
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
    // The first error ends the reading, with `out` possibly half filled. A key that matches no
    // branch leaves e empty and is passed over.
    if (e) return e;
  }
  // NatsSection has a default mode, yet a table without the key is refused: the node's role must
  // be stated.
  if (!have_mode) return missing("mode", *t);
  // Checked after the loop because the two keys may come in either order; having neither is fine.
  if (out.tls_cert_file.has_value() != out.tls_key_file.has_value()) {
    return MapError{"`tls_cert_file` and `tls_key_file` must be given together", t->source()};
  }
  return std::nullopt;
}

}  // namespace qw
