/*
 * Two WebSocket clients for a server on 127.0.0.1. The first keeps a Beast stream and its
 * io_context together: connect opens TCP and does the upgrade with blocking calls, while read
 * starts an asynchronous read and drives the context for a limited time. The second sends its
 * upgrade request by hand over a plain socket, then counts frames from their length fields without
 * looking at opcodes or payloads. Connect comes first for both, and bytes of a frame still
 * arriving stay buffered between polls.
 */
#include "ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qw::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  // Built on ioc, so ioc has to stay declared before it: members are constructed in this order and
  // destroyed in reverse.
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  std::string protocol;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
WsClient::~WsClient() = default;

int WsClient::native_handle() { return impl_->ws.next_layer().native_handle(); }

void WsClient::set_receive_buffer(int bytes) {
  boost::system::error_code ec;
  // Opens the socket ahead of connect, so the smaller buffer is already in force when TCP
  // negotiates its window.
  if (!impl_->ws.next_layer().is_open()) impl_->ws.next_layer().open(tcp::v4(), ec);
  impl_->ws.next_layer().set_option(asio::socket_base::receive_buffer_size(bytes), ec);
}

bool WsClient::connect(std::uint16_t port, const std::string& target, int* status, std::string* body,
                       const std::string& subprotocol) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->ws.next_layer().connect(endpoint, ec);
  if (ec) return false;
  timeval tv{5, 0};
  ::setsockopt(native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The decorator runs while handshake builds the request, so it has to be set first.
  impl_->ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
    if (!subprotocol.empty()) req.set(beast::http::field::sec_websocket_protocol, subprotocol);
  }));
  websocket::response_type res;
  impl_->ws.handshake(res, "127.0.0.1", target, ec);
  impl_->protocol = std::string(res[beast::http::field::sec_websocket_protocol]);
  if (ec) {
    if (status) *status = static_cast<int>(res.result_int());
    if (body) *body = res.body();
    return false;
  }
  impl_->ws.auto_fragment(false);
  return true;
}

std::string WsClient::negotiated_protocol() const { return impl_->protocol; }

int WsClient::close_code() const { return impl_->ws.reason().code; }
std::string WsClient::close_reason() const {
  const auto& reason = impl_->ws.reason().reason;
  return std::string(reason.data(), reason.size());
}

std::optional<WsMessage> WsClient::read(std::chrono::milliseconds timeout) {
  // Asynchronous read bounded by run_for: blocking socket reads ignore receive time-outs.
  impl_->buffer.clear();
  impl_->ioc.restart();
  bool done = false;
  boost::system::error_code result;
  // The handler refers to locals of this call, so it must have run before the function returns.
  impl_->ws.async_read(impl_->buffer, [&](boost::system::error_code ec, std::size_t) {
    done = true;
    result = ec;
  });
  impl_->ioc.run_for(timeout);
  if (!done) {
    boost::system::error_code ignored;
    impl_->ws.next_layer().cancel(ignored);
    impl_->ioc.restart();
    // Runs the cancelled handler now; left pending, it would later write to a dead stack frame.
    impl_->ioc.run();
    return std::nullopt;
  }
  if (result) return std::nullopt;
  WsMessage m;
  m.binary = impl_->ws.got_binary();
  m.data = beast::buffers_to_string(impl_->buffer.data());
  return m;
}

bool WsClient::ping(const std::string& payload) {
  boost::system::error_code ec;
  impl_->ws.ping(websocket::ping_data(payload.c_str()), ec);
  return !ec;
}

bool WsClient::send_text(const std::string& text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

void WsClient::close() {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

void WsClient::drop() {
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
}

bool WsClient::is_open() const { return impl_->ws.is_open(); }

RawWsClient::~RawWsClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawWsClient::connect(std::uint16_t port, const std::string& target) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // A partial send counts as failure; MSG_NOSIGNAL turns a closed peer into an error instead of a
  // SIGPIPE that ends the test program.
  if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string head;
  char c;
  // Reads byte by byte so that frames sent right after the 101 answer stay in the socket for
  // poll_frames.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd_, &c, 1, 0) != 1) return false;
    head.push_back(c);
  }
  return head.starts_with("HTTP/1.1 101");
}

std::size_t RawWsClient::poll_frames() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  for (;;) {
    if (buffer_.size() < 2) break;
    auto b1 = static_cast<unsigned char>(buffer_[1]);
    // Lengths up to 125 sit in the second byte; 126 and 127 announce two or eight more bytes, high
    // byte first. With 126, then 01 00, len is 256 and at is 4, so the frame takes 260 bytes. No
    // mask key is counted, since servers send unmasked frames.
    std::size_t len = b1 & 0x7F, at = 2;
    if (len == 126) {
      if (buffer_.size() < 4) break;
      len = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
      at = 4;
    } else if (len == 127) {
      if (buffer_.size() < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | static_cast<unsigned char>(buffer_[2 + i]);
      at = 10;
    }
    // An incomplete frame stays in buffer_ for the next call.
    if (buffer_.size() < at + len) break;
    buffer_.erase(0, at + len);
    ++frames_;
  }
  return frames_;
}

void RawWsClient::send_raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

}  // namespace qw::test
