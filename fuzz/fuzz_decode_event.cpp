// Arbitrary bytes as an event payload: never a crash, and white space around the payload
// never changes the outcome.
#include "event.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string payload(reinterpret_cast<const char*>(data), size);
  auto r = qw::decode_event(payload);
  if (r.event) {
    auto s = qw::summarize(*r.event);
    if (!s.valid) std::abort();
  }
  auto padded = qw::decode_event(" \n" + payload + "\r\t");
  if (padded.event.has_value() != r.event.has_value()) std::abort();
  return 0;
}
