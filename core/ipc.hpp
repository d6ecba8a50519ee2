// Frames on the translator socket: a 4-byte little-endian length, then that many payload
// bytes, back to back. The reader works over any Asio asynchronous read stream.
#pragma once

#include "payload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qw::ipc {

inline constexpr std::size_t MAX_FRAME_BYTES = 1048576;

enum class FrameError {
  early_eof = 1,    // kind: unexpected end of file
  too_large = 2,    // kind: invalid data
};

const boost::system::error_category& frame_category();

inline boost::system::error_code make_error_code(FrameError e) {
  return {static_cast<int>(e), frame_category()};
}

// True for "early eof": the peer closed, between frames or inside one.
inline bool is_unexpected_eof(const boost::system::error_code& ec) {
  return ec == make_error_code(FrameError::early_eof);
}

struct FrameResult {
  PayloadPtr payload;  // set on success (an empty payload for a zero-length frame)
  boost::system::error_code error;
};

// Reads exactly one frame. `frame_buffer` belongs to the connection and is reused for every
// frame; the returned payload is independent of it. The length is checked before anything
// is reserved. After an error the stream position is undefined: abandon the connection.
template <class AsyncReadStream>
boost::asio::awaitable<FrameResult> read_frame(AsyncReadStream& stream, std::vector<char>& frame_buffer) {
  namespace asio = boost::asio;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);

  unsigned char header[4];
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), token);
  if (ec) co_return FrameResult{nullptr, ec == asio::error::eof ? make_error_code(FrameError::early_eof) : ec};

  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  if (length > MAX_FRAME_BYTES) co_return FrameResult{nullptr, make_error_code(FrameError::too_large)};
  if (length == 0) co_return FrameResult{make_payload({}), {}};

  frame_buffer.resize(length);
  auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(frame_buffer.data(), length), token);
  if (ec2) co_return FrameResult{nullptr, ec2 == asio::error::eof ? make_error_code(FrameError::early_eof) : ec2};
  co_return FrameResult{make_payload(std::string(frame_buffer.data(), length)), {}};
}

}  // namespace qw::ipc

namespace boost::system {
template <>
struct is_error_code_enum<qw::ipc::FrameError> : std::true_type {};
}  // namespace boost::system
