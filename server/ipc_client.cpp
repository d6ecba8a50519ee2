#include "ipc_client.hpp"

#include "ipc.hpp"
#include "log.hpp"
#include "metrics/metrics.hpp"
#include "supervise.hpp"
#include "utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qw {

namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;

asio::awaitable<UnixConnect> connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t addr_len;
  if (!path.empty() && path.front() == '\0') {
    if (path.size() > sizeof addr.sun_path) co_return UnixConnect{{}, "abstract socket name must be shorter than SUN_LEN"};
    std::memcpy(addr.sun_path, path.data(), path.size());
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  } else {
    if (path.find('\0') != std::string::npos) co_return UnixConnect{{}, "paths must not contain interior null bytes"};
    if (path.size() >= sizeof addr.sun_path) co_return UnixConnect{{}, "path must be shorter than SUN_LEN"};
    std::memcpy(addr.sun_path, path.data(), path.size());
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.empty() ? 0 : 1));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return UnixConnect{{}, describe_os_error(errno)};
  // EAGAIN from a Unix socket means the listener's backlog is full: a failed attempt, not one
  // in progress.
  const bool pending = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0;
  if (pending && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    co_return UnixConnect{{}, describe_os_error(err)};
  }

  local_socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return UnixConnect{{}, describe(ec)};
  }
  if (pending) {
    auto [wec] = co_await socket.async_wait(local_socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return UnixConnect{{}, describe(wec)};
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) co_return UnixConnect{{}, describe_os_error(so_error)};
  }
  co_return UnixConnect{std::move(socket), {}};
}

namespace {

asio::awaitable<void> link_loop(const std::string& path, const PayloadSink& sink,
                                const std::shared_ptr<std::atomic<bool>>& connected) {
  const std::string shown = utf8::lossy(path);
  auto& metrics = metrics::global();
  asio::steady_timer sleep(co_await asio::this_coro::executor);
  Backoff backoff;
  for (;;) {
    UnixConnect attempt = co_await connect_unix(path);
    if (!attempt.socket) {
      QW_WARN(log::target::ipc_client, "UDS connect failed; backing off", {"path", shown}, {"error", attempt.error},
              {"backoff_ms", backoff.current_ms()});
    } else {
      local_socket& socket = *attempt.socket;
      QW_INFO(log::target::ipc_client, "UDS client connected", {"path", shown});
      // The flag goes last, with release: whoever sees it sees the gauge already set.
      metrics.translator_connected.set(1);
      connected->store(true, std::memory_order_release);
      backoff.reset();

      // Read side only: nothing is ever written to the translator. Frames that arrived
      // together are published without waiting in between, so subscribers wake once for
      // the whole burst.
      std::vector<char> frame_buffer;
      ipc::FrameReader reader(frame_buffer);
      boost::system::error_code nonblocking;
      socket.non_blocking(true, nonblocking);  // already so: this tells the socket object
      for (;;) {
        ipc::FrameResult frame = co_await ipc::read_frame_in_bursts(socket, reader);
        if (frame.payload) {
          sink(std::move(frame.payload));
          continue;
        }
        // Down from here: the count, the gauge and /health say so before any record does, in
        // that order, so whoever sees one of them change sees those before it already agree.
        metrics.dropout(metrics::Dropout::uds_disconnected).add(1);
        metrics.translator_connected.set(0);
        connected->store(false, std::memory_order_release);
        if (ipc::is_unexpected_eof(frame.error)) {
          QW_INFO(log::target::ipc_client, "UDS EOF");
        } else {
          QW_WARN(log::target::ipc_client, "UDS read error", {"error", describe(frame.error)});
        }
        break;
      }
      std::vector<char>().swap(frame_buffer);
      boost::system::error_code ignored;
      socket.shutdown(local_socket::shutdown_send, ignored);
      socket.close(ignored);
      QW_WARN(log::target::ipc_client, "UDS read loop ended; will reconnect");
    }
    sleep.expires_after(std::chrono::milliseconds(backoff.current_ms()));
    co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
    backoff.grow();
  }
}

// Runs the link and starts it again whenever it fails. Its socket and buffer are released as
// the failure unwinds; what is shared with /health and the metrics is reset here.
asio::awaitable<void> supervised_link(std::string path, PayloadSink sink, std::shared_ptr<std::atomic<bool>> connected) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    std::exception_ptr failure;
    try {
      co_await link_loop(path, sink, connected);
    } catch (...) {
      failure = std::current_exception();
    }
    QW_ERROR(log::target::ipc_client, "translator link failed; restarting",
             {"error", failure ? describe_exception(failure) : "the link returned"});
    // Only this task writes the flag; it goes last, as in the link itself.
    if (connected->load(std::memory_order_relaxed)) {
      auto& metrics = metrics::global();
      metrics.dropout(metrics::Dropout::uds_disconnected).add(1);
      metrics.translator_connected.set(0);
      connected->store(false, std::memory_order_release);
    }
    pause.expires_after(std::chrono::milliseconds(Backoff::kInitialMs));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

void spawn_translator_link(asio::io_context& ctx, std::string socket_path, PayloadSink sink,
                           std::shared_ptr<std::atomic<bool>> translator_connected) {
  asio::co_spawn(ctx, supervised_link(std::move(socket_path), std::move(sink), std::move(translator_connected)),
                 fatal_when_ended(log::target::ipc_client, "translator link supervisor exited"));
}

void spawn_translator_link(asio::io_context& ctx, std::string socket_path, Ring& ring,
                           std::shared_ptr<std::atomic<bool>> translator_connected) {
  spawn_translator_link(ctx, std::move(socket_path), publishing_sink(ring), std::move(translator_connected));
}

}  // namespace qw
