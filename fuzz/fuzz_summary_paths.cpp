// The filter summary read straight from the bytes agrees with the full decoder on every input:
// the same payloads accepted, and the same summary for them. Each input is tried as a whole
// payload and as the `raw` of an otherwise valid event (where the checks that skip building
// matter most); and when it is a JSON number, `raw` holding it must be refused exactly when
// strtod overflows.
#include "event.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check_paths_agree(const std::string& payload) {
  const qw::DecodeResult full = qw::decode_event(payload);
  const qw::EventSummary summary = qw::summarize_payload(payload);
  if (summary.valid != full.event.has_value()) std::abort();
  if (full.event && !(summary == qw::summarize(*full.event))) std::abort();
}

// A valid event with one more member.
std::string event_with(std::string_view key, std::string_view value) {
  std::string out =
      "{\"time_us\":1,\"kind\":\"edit\",\"source_instance\":\"s\",\"author_instance\":\"N.Example\",\"account\":\"a\","
      "\"source_software\":\"misskey\",\"url\":\"u\",\"id\":\"i\",\"languages\":[\"EN\",\"\\u00c9s\"],"
      "\"sensitive\":true,\"visibility\":\"unlisted\",\"media_count\":2,\"";
  out.append(key).append("\":").append(value).append("}");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_paths_agree(input);
  const std::string as_raw = event_with("raw", input);
  check_paths_agree(as_raw);
  // A well-formed value made of nothing but the characters of numbers is one number.
  const bool number = !input.empty() && input.find_first_not_of("0123456789+-.eE") == std::string::npos;
  if (number && qw::decode_event(event_with("extra", input)).event) {
    const bool finite = std::isfinite(std::strtod(input.c_str(), nullptr));
    if (qw::decode_event(as_raw).event.has_value() != finite) std::abort();
  }
  return 0;
}
