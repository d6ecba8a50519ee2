// Arbitrary bytes as the translator's stream, delivered in reads of varying size: never a
// crash, no payload above the limit, and the frames read do not depend on the split.
#include "ipc.hpp"
#include "support/fake_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

std::vector<std::string> frames(std::string_view bytes, std::size_t chunk) {
  asio::io_context ctx;
  qw::test::FakeStream stream(ctx, std::string(bytes), chunk);
  std::vector<char> buffer;
  qw::ipc::FrameReader reader(buffer);
  std::vector<std::string> out;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await qw::ipc::read_frame(stream, reader);
          if (!r.payload) {
            out.push_back(r.error.message());
            co_return;
          }
          if (r.payload->size() > qw::ipc::MAX_FRAME_BYTES) std::abort();
          out.emplace_back(r.payload->bytes());
        }
      },
      asio::detached);
  ctx.run();
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (frames(bytes, bytes.size() + 1) != frames(bytes, 1 + data[0] % 5)) std::abort();
  return 0;
}
