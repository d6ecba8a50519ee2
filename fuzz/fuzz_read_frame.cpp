// Arbitrary bytes as the translator's stream, delivered in reads of varying size: never a
// crash, no payload above the limit, and the frames read do not depend on the split.
#include "ipc.hpp"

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
class Stream {
public:
  using executor_type = asio::io_context::executor_type;
  Stream(asio::io_context& ctx, std::string_view data, std::size_t chunk)
      : ex_(ctx.get_executor()), data_(data), chunk_(chunk) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (pos_ >= data_.size()) {
            ec = asio::error::eof;
          } else {
            std::size_t want = std::min({asio::buffer_size(bufs), chunk_, data_.size() - pos_});
            n = asio::buffer_copy(bufs, asio::buffer(data_.data() + pos_, want));
            pos_ += n;
          }
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

private:
  executor_type ex_;
  std::string_view data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

std::vector<std::string> frames(std::string_view bytes, std::size_t chunk) {
  asio::io_context ctx;
  Stream stream(ctx, bytes, chunk);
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
