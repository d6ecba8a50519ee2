#include "send/uring_sender.hpp"

#include "log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qw::send {

namespace {

// Submission queue entries per worker; when more sends are queued in one handler they go to
// the kernel in several submissions.
constexpr unsigned kEntries = 1024;

std::string os_error(int error) { return std::strerror(error); }

// The worker's sends cannot go on: every connection on it would wait forever for its send to
// complete. Not expected of a ring that was set up and is used by one thread only.
[[noreturn]] void sends_failed(const std::string& what) {
  QW_ERROR(log::target::ws_server, "subscriber sends failed", {"error", what});
  fatal("subscriber sends failed: " + what);
}

// Holds a worker's sender as one of its event loop's services: the loop shuts its services
// down in reverse order of creation, so the sender goes first, while the reactor that watches
// its eventfd still exists, and never while a handler of the loop could still run.
class SenderOwner final : public boost::asio::execution_context::service {
public:
  using key_type = SenderOwner;
  inline static boost::asio::execution_context::id id;
  explicit SenderOwner(boost::asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override { sender.reset(); }
  std::unique_ptr<UringSender> sender;
};

}  // namespace

Result<UringSender*> UringSender::create(boost::asio::io_context& ctx) {
  const int event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd < 0) return Error("eventfd: " + os_error(errno));
  auto sender = std::make_unique<UringSender>(Private{}, ctx, event_fd);
  io_uring_params params{};
  // A completion queue larger than the submission queue: sends stay in flight across
  // submissions while their sockets are full.
  params.flags = IORING_SETUP_CQSIZE;
  params.cq_entries = kEntries * 8;
  if (int rc = io_uring_queue_init_params(kEntries, &sender->ring_, &params); rc < 0) {
    sender->ring_.ring_fd = -1;
    return Error("io_uring_queue_init: " + os_error(-rc));
  }
  io_uring_probe* probe = io_uring_get_probe_ring(&sender->ring_);
  const bool sendmsg_supported = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_SENDMSG);
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!sendmsg_supported) return Error("the kernel has no io_uring sendmsg");
  if (int rc = io_uring_register_eventfd(&sender->ring_, event_fd); rc < 0) {
    return Error("io_uring_register_eventfd: " + os_error(-rc));
  }
  UringSender* started = sender.get();
  boost::asio::post(ctx, [started] { started->wait_completions(); });
  auto& owner = boost::asio::use_service<SenderOwner>(ctx);
  owner.sender = std::move(sender);
  return started;
}

UringSender::UringSender(Private, boost::asio::io_context& ctx, int event_fd) : ctx_(ctx), events_(ctx, event_fd) {
  ring_.ring_fd = -1;
}

UringSender::~UringSender() {
  if (ring_.ring_fd >= 0) io_uring_queue_exit(&ring_);
}

Outcome UringSender::send(boost::asio::ip::tcp::socket& socket, std::span<const iovec> batch, Client& client) {
  InFlight* send = nullptr;
  if (free_.empty()) {
    send = &sends_.emplace_back();
  } else {
    send = free_.back();
    free_.pop_back();
  }
  send->socket = &socket;
  send->batch = batch;
  send->client = &client;
  send->keep = client.hold();  // the kernel reads the client's buffers until it completes
  queue(*send);
  return Outcome::pending();
}

void UringSender::queue(InFlight& send) {
  send.msg = msghdr{};
  send.msg.msg_iov = const_cast<iovec*>(send.batch.data());
  send.msg.msg_iovlen = std::min<std::size_t>(send.batch.size(), IOV_MAX);
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) {  // the queue is full: hand over what it holds first
    submit();
    sqe = io_uring_get_sqe(&ring_);
    // The kernel took none of a full queue: nothing this worker queues could go out.
    if (sqe == nullptr) sends_failed("the submission queue stays full");
  }
  io_uring_prep_sendmsg(sqe, send.socket->native_handle(), &send.msg, MSG_NOSIGNAL);
  io_uring_sqe_set_data(sqe, &send);
  ++queued_;
  if (!submit_posted_) {
    // Runs right after the current handler: everything it queues shares one submission.
    submit_posted_ = true;
    boost::asio::post(ctx_, [this] {
      submit_posted_ = false;
      submit();
    });
  }
}

void UringSender::complete(InFlight& send, int result) {
  if (result == -EINTR) return queue(send);
  if (result == -EAGAIN || result == -EWOULDBLOCK) {
    send.socket->async_wait(boost::asio::ip::tcp::socket::wait_write, [this, &send](boost::system::error_code ec) {
      if (ec) return complete(send, -ECANCELED);
      queue(send);
    });
    return;
  }
  // The slot is free before the client hears: what it sends next may take it again.
  Client& client = *send.client;
  auto keep = std::move(send.keep);
  send.client = nullptr;
  send.socket = nullptr;
  free_.push_back(&send);
  if (result <= 0) {
    client.failed();
  } else {
    client.sent(static_cast<std::size_t>(result));
  }
}

void UringSender::submit() {
  while (queued_ > 0) {
    const int rc = io_uring_submit(&ring_);
    if (rc == -EINTR) continue;
    if (rc == -EAGAIN || rc == -EBUSY) {
      // The completion queue is full: take completions off it and try again.
      reap();
      continue;
    }
    if (rc < 0) sends_failed("io_uring_submit: " + os_error(-rc));
    queued_ -= std::min<unsigned>(queued_, static_cast<unsigned>(rc));
    if (rc == 0) break;
  }
}

void UringSender::wait_completions() {
  events_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
    if (ec == boost::asio::error::operation_aborted) return;  // the worker's loop is going
    if (ec) sends_failed("waiting for completions: " + ec.message());
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(events_.native_handle(), &count, sizeof count);
    reap();
    wait_completions();
  });
}

// Everything on the completion queue, before anyone is told: what a client does when told (queue
// its next send, which may submit and so reap) cannot reach back into a walk of the queue.
void UringSender::take_completions() {
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
    completed_.push_back({static_cast<InFlight*>(io_uring_cqe_get_data(cqe)), cqe->res});
    io_uring_cqe_seen(&ring_, cqe);
  }
}

void UringSender::reap() {
  take_completions();
  if (reaping_) return;  // the reap under way tells them
  reaping_ = true;
  for (std::size_t i = 0; i < completed_.size(); ++i) {
    const Completion c = completed_[i];
    complete(*c.send, c.result);
  }
  completed_.clear();
  reaping_ = false;
}

}  // namespace qw::send
