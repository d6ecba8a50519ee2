// The translator link: keeps a client connection to the translator's Unix socket, reads
// frames and publishes each payload on the ring; reconnects with exponential back-off.
#pragma once

#include "publishing.hpp"
#include "ring.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qw {

// Back-off between connection attempts: 500 ms, doubling after every sleep, at most 30 s,
// and back to 500 ms after every successful connect.
class Backoff {
public:
  static constexpr std::uint64_t kInitialMs = 500;
  static constexpr std::uint64_t kCeilingMs = 30000;

  std::uint64_t current_ms() const { return ms_; }
  void reset() { ms_ = kInitialMs; }
  void grow() { ms_ = std::min(ms_ * 2, kCeilingMs); }

private:
  std::uint64_t ms_ = kInitialMs;
};

struct UnixConnect {
  std::optional<boost::asio::local::stream_protocol::socket> socket;
  std::string error;  // display text when the attempt failed
};

// Connects to a file-system path, or to an abstract name when the path starts with NUL.
boost::asio::awaitable<UnixConnect> connect_unix(const std::string& path);


// Starts the link on `ctx`; it runs until the process ends. Should the link fail unexpectedly
// (an exception out of its loop), the failure is logged as an ERROR, the connected flag and
// gauge are reset so /health tells the truth, and the link starts again after 500 ms.
void spawn_translator_link(boost::asio::io_context& ctx, std::string socket_path, PayloadSink sink,
                           std::shared_ptr<std::atomic<bool>> translator_connected);
// The same, publishing every payload on `ring` (see publishing_sink).
void spawn_translator_link(boost::asio::io_context& ctx, std::string socket_path, Ring& ring,
                           std::shared_ptr<std::atomic<bool>> translator_connected);

}  // namespace qw
