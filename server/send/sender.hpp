// How a connection's bytes reach the kernel. A session hands its batch to its worker's sender;
// the bytes go out at once, or the sender finishes the send later (waiting for room in a full
// socket, or for the kernel to complete it) and tells the session once.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <sys/uio.h>

namespace qw::send {

// The connection's side of a send that did not finish at once.
class Client {
public:
  // `bytes` of the batch went out (at least one; possibly not all of it).
  virtual void sent(std::size_t bytes) = 0;
  // The connection cannot be written to any more (or the wait for room was cancelled).
  virtual void failed() = 0;
  // What keeps the client alive until it has been told.
  virtual std::shared_ptr<void> hold() = 0;

protected:
  ~Client() = default;
};

struct Outcome {
  enum class Kind { sent, pending, failed };
  Kind kind;
  std::size_t bytes = 0;  // with `sent`: at least one

  static Outcome sent(std::size_t n) { return {Kind::sent, n}; }
  static Outcome pending() { return {Kind::pending}; }
  static Outcome failed() { return {Kind::failed}; }
};

class Sender {
public:
  virtual ~Sender() = default;

  // Sends (a first part of) `batch` on `socket`. With `pending`, `client` is told later, on
  // the socket's thread and never from inside this call; `socket` and `batch` must stay as they
  // are until then. Cancelling the socket's waits ends a pending send with `failed` (a send the
  // kernel holds finishes as the kernel decides).
  virtual Outcome send(boost::asio::ip::tcp::socket& socket, std::span<const iovec> batch, Client& client) = 0;
};

}  // namespace qw::send
