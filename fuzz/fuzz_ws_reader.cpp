// Arbitrary client bytes through the WebSocket frame reader: never a crash, and the outcome
// does not depend on how the bytes are split into reads.
#include "ws_codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {
struct Outcome {
  qw::ws::ClientFrameReader::Status status;
  std::vector<std::string> pings;
};

Outcome run(std::string_view bytes, std::size_t chunk) {
  qw::ws::ClientFrameReader reader;
  Outcome out{qw::ws::ClientFrameReader::Status::more, {}};
  for (std::size_t at = 0; at < bytes.size() && out.status == qw::ws::ClientFrameReader::Status::more;) {
    std::size_t n = std::min(chunk, bytes.size() - at);
    out.status = reader.feed(bytes.substr(at, n), [&](std::string_view p) {
      if (p.size() > 125) std::abort();
      out.pings.emplace_back(p);
    });
    at += n;
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = run(bytes, bytes.size() + 1);
  Outcome split = run(bytes, 1 + data[0] % 7);
  if (whole.status != split.status || whole.pings != split.pings) std::abort();
  return 0;
}
