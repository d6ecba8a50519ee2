// Subscriber sends through io_uring, one ring per worker thread. Sends queued while the
// worker runs one handler (say, every session a ring publish woke) go to the kernel together
// in one submission right after it; completions come back on the worker's own event loop
// through an eventfd the ring signals.
#pragma once

#include "error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <liburing.h>

#include <memory>
#include <string>

namespace qw {

// What a queued send reports to when the kernel has completed it.
class UringSendClient {
public:
  // `result`: bytes written, or a negative errno.
  virtual void on_send_complete(int result) = 0;

protected:
  ~UringSendClient() = default;
};

class UringSender {
public:
  // A sender on `ctx`'s thread, owned by `ctx` (it goes when the event loop is destroyed,
  // after the loop's handlers have stopped running); an error (with the kernel's reason) when
  // io_uring is not available: an old kernel, the kernel.io_uring_disabled sysctl, a seccomp
  // filter, or no support for sendmsg requests.
  static Result<UringSender*> create(boost::asio::io_context& ctx);
  ~UringSender();
  UringSender(const UringSender&) = delete;
  UringSender& operator=(const UringSender&) = delete;

  // Queues sendmsg(fd, msg, MSG_NOSIGNAL). `msg` and what it points to, and `client`, must
  // stay valid until client.on_send_complete() has run. Call on the worker's thread only.
  void send(int fd, const msghdr& msg, UringSendClient& client);

private:
  struct Private {};

public:
  UringSender(Private, boost::asio::io_context& ctx, int event_fd);

private:
  void submit();
  void wait_completions();
  void reap();

  boost::asio::io_context& ctx_;
  io_uring ring_{};
  boost::asio::posix::stream_descriptor events_;
  bool submit_posted_ = false;
  unsigned queued_ = 0;
};

}  // namespace qw
