// Subscriber sends through io_uring, one ring per worker thread. Sends queued while the
// worker runs one handler (say, every session a ring publish woke) go to the kernel together
// in one submission right after it; completions come back on the worker's own event loop
// through an eventfd the ring signals.
#pragma once

#include "error.hpp"
#include "send/sender.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <liburing.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qw::send {

class UringSender final : public Sender {
public:
  // A sender on `ctx`'s thread, owned by `ctx` (it goes when the event loop is destroyed,
  // after the loop's handlers have stopped running); an error (with the kernel's reason) when
  // io_uring is not available: an old kernel, the kernel.io_uring_disabled sysctl, a seccomp
  // filter, or no support for sendmsg requests.
  static Result<UringSender*> create(boost::asio::io_context& ctx);
  ~UringSender() override;
  UringSender(const UringSender&) = delete;
  UringSender& operator=(const UringSender&) = delete;

  // Always pending: the kernel completes the send. Call on the worker's thread only.
  Outcome send(boost::asio::ip::tcp::socket& socket, std::span<const iovec> batch, Client& client) override;

private:
  // One send the kernel holds: what it reads, and whom to tell.
  struct InFlight {
    msghdr msg{};
    boost::asio::ip::tcp::socket* socket = nullptr;
    std::span<const iovec> batch;
    Client* client = nullptr;
    std::shared_ptr<void> keep;
  };
  struct Completion {
    InFlight* send;
    int result;
  };
  struct Private {};

public:
  UringSender(Private, boost::asio::io_context& ctx, int event_fd);

private:
  void queue(InFlight& send);
  void complete(InFlight& send, int result);
  void submit();
  void wait_completions();
  void take_completions();
  void reap();

  boost::asio::io_context& ctx_;
  io_uring ring_{};
  boost::asio::posix::stream_descriptor events_;
  bool submit_posted_ = false;
  unsigned queued_ = 0;
  std::deque<InFlight> sends_;        // stable addresses; reused through `free_`
  std::vector<InFlight*> free_;
  std::vector<Completion> completed_;  // taken off the ring, not yet told
  bool reaping_ = false;
};

}  // namespace qw::send
