// Arbitrary bytes as the translator's stream, arriving in reads of varying size: never a
// crash, no payload above the limit, and the frames do not depend on how reads split them.
#include "ipc.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Feeds the frame reader as a socket would, `chunk` bytes at most per read; each entry is a
// payload, then the error that ended the stream.
std::vector<std::string> frames(std::string_view bytes, std::size_t chunk) {
  std::vector<char> buffer;
  qw::ipc::FrameReader reader(buffer);
  std::vector<std::string> out;
  for (;;) {
    while (auto frame = reader.next()) {
      if (!frame->payload) {
        out.push_back(frame->error.message());
        return out;
      }
      if (frame->payload->size() > qw::ipc::MAX_FRAME_BYTES) std::abort();
      out.emplace_back(frame->payload->bytes());
    }
    if (bytes.empty()) {
      out.push_back("early eof");
      return out;
    }
    auto room = reader.prepare();
    const std::size_t n = std::min({room.size(), chunk, bytes.size()});
    std::memcpy(room.data(), bytes.data(), n);
    reader.commit(n);
    bytes.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (frames(bytes, bytes.size() + 1) != frames(bytes, 1 + data[0] % 5)) std::abort();
  return 0;
}
