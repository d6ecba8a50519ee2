/*
 * Checks how a byte stream is cut into frames, each a four-byte little-endian length followed by
 * that many payload bytes. Bytes come from a FakeStream or a real socket pair, pass through a
 * FrameReader working on a buffer the test owns, and end up as strings in a list that closes with
 * the error that stopped the reading. The coroutines make progress only inside ctx.run(), so
 * results are looked at after it returns. Owning the buffer lets the tests also bound how far it
 * grew.
 */
#include "error.hpp"
#include "ipc.hpp"
#include "support/fake_stream.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace qw::ipc {
namespace {

namespace asio = boost::asio;

using test::FakeStream;

// Lowest byte first: 258 becomes 02 01 00 00. The braces build the string from four chars, so zero
// bytes are kept.
std::string le(std::uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

// Spawns a reader of frames (`next()` gives the next) until the first error; each entry of
// `out` is a payload, or "!" and the error text. `ended` runs after the error.
template <class Next>
void spawn_reader(asio::io_context& ctx, Next next, std::vector<std::string>& out, std::function<void()> ended = [] {}) {
  // The coroutine runs after this function has returned, so `next` and `ended` are captured by
  // value. `out` is held by reference and must outlive ctx.run().
  asio::co_spawn(
      ctx,
      [next, &out, ended]() -> asio::awaitable<void> {
        for (;;) {
          FrameResult r = co_await next();
          // No payload means the stream is finished, whether by end of input or by failure, so
          // each list ends with exactly one "!" entry.
          if (!r.payload) {
            out.emplace_back("!").append(describe(r.error));
            ended();
            co_return;
          }
          out.emplace_back(r.payload->bytes());
        }
      },
      asio::detached);
}

std::vector<std::string> read_all(FakeStream& stream, asio::io_context& ctx, std::vector<char>& buffer) {
  std::vector<std::string> out;
  FrameReader reader(buffer);
  // Capturing the local reader by reference works because ctx.run() below returns only after the
  // coroutine has ended.
  spawn_reader(ctx, [&] { return read_frame(stream, reader); }, out);
  ctx.run();
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> expect;
};

std::vector<Case> byte_sequences() {
  // Used both at the limit and one past it; in the latter the length is refused before the missing
  // last byte could matter.
  const std::string big(MAX_FRAME_BYTES, 'x');
  // The big-endian 5 reads as 5 << 24 = 83886080, hence too large. Literals with zero bytes pass
  // their size explicitly, or the string would stop at the first zero. An end between two frames
  // is reported as early eof just like one inside a frame.
  return {
      {"hello", le(5) + "hello", {"hello", "!early eof"}},
      {"big-endian length is too large", std::string("\0\0\0\5", 4) + "hello", {"!frame exceeds MAX_FRAME_BYTES"}},
      {"empty payload then next", le(0) + le(2) + "ab", {"", "ab", "!early eof"}},
      {"two of four length bytes", std::string("\5\0", 2), {"!early eof"}},
      {"ten of twenty payload bytes", le(20) + "0123456789", {"!early eof"}},
      {"nothing at all", "", {"!early eof"}},
      {"exactly the limit", le(MAX_FRAME_BYTES) + big, {big, "!early eof"}},
      {"one past the limit", le(MAX_FRAME_BYTES + 1) + big, {"!frame exceeds MAX_FRAME_BYTES"}},
  };
}

TEST(ReadFrame, ByteSequences) {
  const std::vector<Case> cases = byte_sequences();
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{1}, std::size_t{3}}) {
    for (const auto& c : cases) {
      if (chunk == 1 && c.bytes.size() > 4096) continue;  // one byte at a time: small cases only
      asio::io_context ctx;
      FakeStream stream(ctx, c.bytes, chunk);
      std::vector<char> buffer;
      EXPECT_EQ(read_all(stream, ctx, buffer), c.expect) << c.name << " in chunks of " << chunk;
    }
  }
}

// The same sequences through a real socket read in bursts: written in pieces, the reader
// waking between them, then the writing end closed.
TEST(ReadFrame, SocketBurstsGiveTheSameFrames) {
  for (std::size_t piece : {std::size_t{1} << 22, std::size_t{3}}) {
    for (const auto& c : byte_sequences()) {
      if (piece == 3 && c.bytes.size() > 4096) continue;
      asio::io_context ctx;
      asio::local::stream_protocol::socket ours(ctx), theirs(ctx);
      asio::local::connect_pair(ours, theirs);
      // With this set, a synchronous read that finds nothing returns would_block instead of
      // stalling the one thread that also runs the writer.
      ours.non_blocking(true);
      std::vector<char> buffer;
      FrameReader reader(buffer);
      std::vector<std::string> out;
      // A writer still writing stops once the reader has ended.
      spawn_reader(ctx, [&] { return read_frame_in_bursts(ours, reader); }, out, [&] { ours.close(); });
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
              // as_tuple returns a failed write as `ec` instead of throwing, so the close after
              // the loop is still reached.
              auto [ec, n] = co_await asio::async_write(
                  theirs, asio::buffer(c.bytes.data() + at, std::min(piece, c.bytes.size() - at)),
                  asio::as_tuple(asio::use_awaitable));
              if (ec) break;
              co_await asio::post(ctx, asio::use_awaitable);  // the reader may wake in between
            }
            // This is what gives the reader its end of file; without it the reader would wait for
            // another frame.
            theirs.close();
          },
          asio::detached);
      ctx.run();
      EXPECT_EQ(out, c.expect) << c.name << " in pieces of " << piece;
      EXPECT_LE(buffer.size(), MAX_FRAME_BYTES + 4 + FrameReader::kBurst);  // the largest frame and a burst
    }
  }
}

TEST(ReadFrame, OversizeLengthReservesNothingForIt) {
  asio::io_context ctx;
  // Only 100 bytes follow a length of 4294967295, yet the expected error is the limit and not
  // early eof: the length is judged before its payload is awaited.
  FakeStream stream(ctx, le(0xFFFFFFFF) + std::string(100, 'x'), 1 << 20);
  std::vector<char> buffer;
  EXPECT_EQ(read_all(stream, ctx, buffer), std::vector<std::string>{"!frame exceeds MAX_FRAME_BYTES"});
  EXPECT_LE(buffer.size(), FrameReader::kChunk);  // one read chunk, nothing for the hostile length
}

TEST(ReadFrame, BufferedFramesComeOutWithoutReading) {
  std::vector<char> buffer;
  FrameReader reader(buffer);
  EXPECT_FALSE(reader.next());  // nothing buffered yet
  asio::io_context ctx;
  FakeStream stream(ctx, le(1) + "a" + le(2) + "bc" + le(3) + "de", 1 << 20);
  // The stream may hand over all 17 bytes (5 + 6 + 6) at once, so a single fill is enough for both
  // complete frames.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { co_await reader.fill(stream); }, asio::detached);
  ctx.run();
  // Both frames are taken before either is compared, so the first payload must stay intact across
  // the second next().
  auto a = reader.next();
  auto b = reader.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload->bytes(), "a");
  EXPECT_EQ(b->payload->bytes(), "bc");
  EXPECT_FALSE(reader.next());  // the third frame is incomplete
}

TEST(ReadFrame, BufferIsReusedAndPayloadsAreExact) {
  asio::io_context ctx;
  FakeStream stream(ctx, le(MAX_FRAME_BYTES) + std::string(MAX_FRAME_BYTES, 'y') + le(3) + "abc", 65536);
  std::vector<char> buffer;
  auto got = read_all(stream, ctx, buffer);
  // Two frames and the closing early eof.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), MAX_FRAME_BYTES);
  EXPECT_EQ(got[1], "abc");
  EXPECT_GE(buffer.size(), MAX_FRAME_BYTES + 4);  // grown once for the large frame, then kept
}

TEST(ReadFrame, SocketErrorsPassThrough) {
  asio::io_context ctx;
  // The reset strikes after two of four payload bytes and must be reported as itself, not as early
  // eof.
  FakeStream stream(ctx, le(4) + "ab", 1 << 20, asio::error::connection_reset);
  std::vector<char> buffer;
  // 104 is Linux's number for a connection reset, so this text is tied to that platform.
  EXPECT_EQ(read_all(stream, ctx, buffer), std::vector<std::string>{"!Connection reset by peer (os error 104)"});
}

}  // namespace
}  // namespace qw::ipc
