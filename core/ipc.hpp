// Frames on the translator socket: a 4-byte little-endian length, then that many payload
// bytes, back to back. The reader works over any Asio asynchronous read stream.
#pragma once

#include "payload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// Splits one connection's byte stream into frames. Bytes are read in chunks into the
// connection's buffer (reused for every frame, grown at most to the largest frame seen plus
// one burst), and every complete frame in it can be taken without waiting, so a reader can
// hand on a whole burst of frames at once. Each payload is copied out of the buffer into an
// object of its own. A declared length is checked before any room is made for it.
class FrameReader {
public:
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kBurst = 1024 * 1024;

  explicit FrameReader(std::vector<char>& buffer) : buffer_(buffer) {}

  // The next complete frame already buffered: a payload, the invalid-data error for an
  // oversize length, or nothing when more bytes are needed.
  std::optional<FrameResult> next();

  // Room for the next read: `chunk` bytes, or the rest of the frame in progress when that is more.
  std::span<char> prepare(std::size_t chunk = kChunk);
  // Records that `n` bytes were read into the room given by prepare().
  void commit(std::size_t n) { end_ += n; }

  // Reads at least one more byte; end of stream gives "early eof", other errors pass through.
  template <class AsyncReadStream>
  boost::asio::awaitable<boost::system::error_code> fill(AsyncReadStream& stream) {
    namespace asio = boost::asio;
    const std::span<char> room = prepare();
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    commit(n);
    if (ec == asio::error::eof) co_return make_error_code(FrameError::early_eof);
    co_return ec;
  }

  // Waits until `socket` (non-blocking) is readable, then reads what has arrived, up to a
  // burst, without waiting again. Waiting through the event loop rather than reading again at
  // once lets everything queued on the loop (the subscribers writing the last burst) run first:
  // at a high rate each burst then carries many frames, and every later send many messages.
  template <class Socket>
  boost::asio::awaitable<boost::system::error_code> fill_burst(Socket& socket) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec] = co_await socket.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      const std::span<char> room = prepare(kBurst);
      boost::system::error_code read_error;
      const std::size_t n = socket.read_some(asio::buffer(room.data(), room.size()), read_error);
      commit(n);
      // Frames read before an end or an error come out first; the next read reports it.
      if (n > 0) co_return boost::system::error_code{};
      if (read_error == asio::error::would_block || read_error == asio::error::try_again) continue;
      co_return read_error == asio::error::eof ? make_error_code(FrameError::early_eof) : read_error;
    }
  }

private:
  std::vector<char>& buffer_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last byte read
};

// Reads exactly one frame. After an error the stream position is undefined: abandon the
// connection. Frames already buffered by `reader` are returned without reading.
template <class AsyncReadStream>
boost::asio::awaitable<FrameResult> read_frame(AsyncReadStream& stream, FrameReader& reader) {
  for (;;) {
    if (auto frame = reader.next()) co_return std::move(*frame);
    if (auto ec = co_await reader.fill(stream)) co_return FrameResult{nullptr, ec};
  }
}

// read_frame for a socket, reading in bursts (FrameReader::fill_burst).
template <class Socket>
boost::asio::awaitable<FrameResult> read_frame_in_bursts(Socket& socket, FrameReader& reader) {
  for (;;) {
    if (auto frame = reader.next()) co_return std::move(*frame);
    if (auto ec = co_await reader.fill_burst(socket)) co_return FrameResult{nullptr, ec};
  }
}

}  // namespace qw::ipc

namespace boost::system {
template <>
struct is_error_code_enum<qw::ipc::FrameError> : std::true_type {};
}  // namespace boost::system
