#include "send/sendmsg_sender.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qw::send {

namespace {

// The two sends, each returning bytes written or a negative errno.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers check what a send reads only in libc's wrappers: their builds keep them.
long or_errno(ssize_t n) { return n < 0 ? -errno : n; }
long send_one(int fd, const iovec& piece) {
  return or_errno(::sendto(fd, piece.iov_base, piece.iov_len, MSG_NOSIGNAL, nullptr, 0));
}
long send_message(int fd, const msghdr& msg) { return or_errno(::sendmsg(fd, &msg, MSG_NOSIGNAL)); }
#else
// A system call made directly: its result, or a negative errno. Not through libc's wrappers:
// in a process with threads those make every send a cancellation point, two atomic updates of
// the thread's state around the call (the service never cancels a thread), and on x86-64 not
// even through syscall(), one page of code fewer for a turn (see hot_path.hpp).
long direct_syscall(long number, long a1, long a2, long a3, long a4 = 0, long a5 = 0, long a6 = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 __asm__("r10") = a4;
  register long r8 __asm__("r8") = a5;
  register long r9 __asm__("r9") = a6;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
#else
  const long result = ::syscall(number, a1, a2, a3, a4, a5, a6);
  return result < 0 ? -errno : result;
#endif
}
long send_one(int fd, const iovec& piece) {
  return direct_syscall(SYS_sendto, fd, reinterpret_cast<long>(piece.iov_base), static_cast<long>(piece.iov_len),
                        MSG_NOSIGNAL);
}
long send_message(int fd, const msghdr& msg) {
  return direct_syscall(SYS_sendmsg, fd, reinterpret_cast<long>(&msg), MSG_NOSIGNAL);
}
#endif

// One send: bytes written, or a negative errno (never EINTR). A batch of one piece (the usual
// one at a wake-up) goes out with sendto, which spares the kernel reading a message header and
// an iovec array from user memory.
QW_HOT_PATH ssize_t write_batch(int fd, std::span<const iovec> batch) {
  for (;;) {
    long n;
    if (batch.size() == 1) {
      n = send_one(fd, batch[0]);
    } else {
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(batch.data());
      msg.msg_iovlen = std::min<std::size_t>(batch.size(), IOV_MAX);
      n = send_message(fd, msg);
    }
    if (n != -EINTR) return n;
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
