#include "send/sendmsg_sender.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/socket.h>

namespace qw::send {

namespace {

// One sendmsg: bytes written, or a negative errno (never EINTR).
ssize_t write_batch(int fd, std::span<const iovec> batch) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(batch.data());
  msg.msg_iovlen = std::min<std::size_t>(batch.size(), IOV_MAX);
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

bool full(ssize_t result) { return result == -EAGAIN || result == -EWOULDBLOCK; }

// Waits for room, then writes and tells the client, or waits again.
void when_room(boost::asio::ip::tcp::socket& socket, std::span<const iovec> batch, Client& client,
               std::shared_ptr<void> keep) {
  socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                    [&socket, batch, &client, keep = std::move(keep)](boost::system::error_code ec) mutable {
                      if (ec) return client.failed();
                      const ssize_t n = write_batch(socket.native_handle(), batch);
                      if (full(n)) return when_room(socket, batch, client, std::move(keep));
                      if (n <= 0) return client.failed();
                      client.sent(static_cast<std::size_t>(n));
                    });
}

}  // namespace

Outcome SendmsgSender::send(boost::asio::ip::tcp::socket& socket, std::span<const iovec> batch, Client& client) {
  const ssize_t n = write_batch(socket.native_handle(), batch);
  if (n > 0) return Outcome::sent(static_cast<std::size_t>(n));
  if (!full(n)) return Outcome::failed();
  when_room(socket, batch, client, client.hold());
  return Outcome::pending();
}

}  // namespace qw::send
