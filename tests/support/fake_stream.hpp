// An asynchronous read stream over fixed bytes, handed out at most `chunk` bytes per read and
// then ending with `end`: the translator's socket without a socket.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <string>

namespace qw::test {

// Keeps a read position over its own bytes. Once that reaches the end, each further read completes
// with the stored end error and zero bytes.
class FakeStream {
public:
  using executor_type = boost::asio::io_context::executor_type;

  FakeStream(boost::asio::io_context& ctx, std::string data, std::size_t chunk,
             boost::system::error_code end = boost::asio::error::eof)
      : ex_(ctx.get_executor()), data_(std::move(data)), chunk_(chunk), end_(end) {}

  executor_type get_executor() { return ex_; }
  std::size_t consumed() const { return pos_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    namespace asio = boost::asio;
    // The initiation captures this, so the stream must still exist when a lazy token, such as a
    // deferred one, starts the read.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (pos_ >= data_.size()) {
            ec = end_;
          } else {
            // The smallest limit wins: 10 bytes, a chunk of 4 and a large buffer give reads of 4,
            // 4 and 2.
            std::size_t want = std::min({asio::buffer_size(bufs), chunk_, data_.size() - pos_});
            n = asio::buffer_copy(bufs, asio::buffer(data_.data() + pos_, want));
            pos_ += n;
          }
          // Posted, not called directly, so the handler never runs inside async_read_some, as Asio
          // requires.
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

private:
  executor_type ex_;
  std::string data_;
  std::size_t chunk_;
  boost::system::error_code end_;
  std::size_t pos_ = 0;
};

}  // namespace qw::test
