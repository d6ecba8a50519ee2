/*
 * Checks and prepares the settings for a NATS connection: subject syntax, a URL with its
 * credentials cut out, credentials taken from the environment, and the wait between reconnect
 * rounds. The functions share no state; the environment and the jitter come in as arguments.
 */
#include "nats_settings.hpp"

#include <algorithm>

namespace qw {

const char* to_string(NatsMode mode) { return mode == NatsMode::edge ? "edge" : "publish"; }

bool valid_nats_subject(std::string_view subject) {
  // Dots separate tokens, so a leading, trailing or doubled dot would mean an empty token: "a.b"
  // passes, "a..b" does not.
  if (subject.empty() || subject.front() == '.' || subject.back() == '.') return false;
  if (subject.find("..") != std::string_view::npos) return false;
  return std::none_of(subject.begin(), subject.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up (UTF-8 text) would be negative and fail the control
    // character test without this cast.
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
    if (value != nullptr && *value != '\0') into = value;
  };
  take("QUARRYWIND_NATS_USER", nats.user);
  take("QUARRYWIND_NATS_PASSWORD", nats.password);
  take("QUARRYWIND_NATS_TOKEN", nats.token);
  auto failed = [](std::string why) { return Error(std::move(why)).context("checking the NATS credentials"); };
  // Checked on the merged settings, so a token already in `nats` also clashes with a user name
  // from the environment.
  if (nats.token && nats.user) return failed("a token and a user name cannot both be given");
  if (nats.password && !nats.user) return failed("a password needs a user name");
  return Unit{};
}

std::int64_t nats_reconnect_delay_ms(int failed_rounds, double jitter) {
  constexpr std::int64_t kInitialMs = 500, kCeilingMs = 5000;
  std::int64_t ms = kInitialMs;
  // Stopping at the ceiling keeps a huge round count from overflowing: rounds 1 to 5 give 500,
  // 1000, 2000, 4000 and 8000, the last cut to 5000.
  for (int i = 1; i < failed_rounds && ms < kCeilingMs; ++i) ms *= 2;
  ms = std::min(ms, kCeilingMs);
  return ms + static_cast<std::int64_t>(static_cast<double>(ms) / 4 * std::clamp(jitter, 0.0, 1.0));
}

}  // namespace qw
