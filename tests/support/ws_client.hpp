// WebSocket clients for tests: Beast's client (an implementation we did not write) for
// exactness, and a bare-socket client for opening many connections cheaply.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qw::test {

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WsClient {
public:
  WsClient();
  ~WsClient();

  // Upgrades GET `target`; on refusal returns false and fills `status` and `body`.
  bool connect(std::uint16_t port, const std::string& target, int* status = nullptr, std::string* body = nullptr,
               const std::string& subprotocol = "");
  // The next message, or nullopt on time-out, close or error.
  std::optional<WsMessage> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool ping(const std::string& payload);
  bool send_text(const std::string& text);
  void close();         // a proper close frame
  void drop();          // vanish: close the TCP socket without a close frame
  bool is_open() const;
  // Shrinks the socket's receive buffer so that a client that stops reading backs up fast.
  void set_receive_buffer(int bytes);
  // The status code and reason of the close frame the server sent (0 and "" before one came).
  int close_code() const;
  std::string close_reason() const;
  // The Sec-WebSocket-Protocol of the 101 answer ("" when absent).
  std::string negotiated_protocol() const;
  int native_handle();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A bare client: handshake by hand, then counts complete server frames.
class RawWsClient {
public:
  ~RawWsClient();
  bool connect(std::uint16_t port, const std::string& target);
  // Reads whatever is available without waiting; returns the frames completed so far.
  std::size_t poll_frames();
  int fd() const { return fd_; }
  std::size_t frames() const { return frames_; }
  void send_raw(const std::string& bytes);

private:
  int fd_ = -1;
  std::string buffer_;
  std::size_t frames_ = 0;
};

}  // namespace qw::test
