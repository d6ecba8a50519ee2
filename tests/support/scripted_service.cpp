/*
 * Listens on a loopback port and serves one exchange per connection, each on its own thread.
 * accept_loop passes the descriptor to serve, which reads the request head and chooses by path: a
 * dictionary, a WebSocket upgrade followed by the messages, or a 404. Waits are cut into short
 * polls, so that the accept loop notices the stop flag and a connection its deadline. The script
 * vectors stay unchanged after construction, so the threads read them without a lock.
 */
#include "scripted_service.hpp"

#include "subscribe/handshake.hpp"
#include "ws_codec.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <stdexcept>

namespace qw::test {

namespace {

constexpr int kPollMs = 50;
// Ends the wait on a client that stays connected; the destructor joins its thread and would
// otherwise hang there.
constexpr auto kConnectionLife = std::chrono::seconds(20);

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `stop(received)` holds, the peer closes, or time runs out.
template <class Stop>
std::string receive_until(int fd, Stop stop, std::chrono::steady_clock::time_point deadline) {
  std::string got;
  char buf[4096];
  // stop sees everything received so far, so a marker split over two reads is still found.
  while (!stop(got) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string header_value(const std::string& head, const std::string& lower_name) {
  std::string lower;
  for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The CRLF in front ties the match to the start of a line, so the name cannot match inside
  // another header.
  auto at = lower.find("\r\n" + lower_name + ":");
  if (at == std::string::npos) return "";
  // The 3 stands for the CRLF and the colon. The value is cut from head, not lower, because a
  // WebSocket key is case-sensitive.
  at += lower_name.size() + 3;
  auto end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

}  // namespace

ScriptedService::ScriptedService(std::vector<std::string> dictionaries, std::vector<std::string> messages)
    : dictionaries_(std::move(dictionaries)), messages_(std::move(messages)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("scripted service cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // Started last, because the new thread uses listener_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedService::~ScriptedService() {
  stopping_ = true;
  // The acceptor is joined first: after that no thread is added, and connections_ can be walked
  // without the lock.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listener_);
}

std::string ScriptedService::url(const std::string& query) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/subscribe" + query;
}

void ScriptedService::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void ScriptedService::serve(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectionLife;
  std::string head = receive_until(
      fd, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; }, deadline);
  if (head.starts_with("GET /dictionary ")) {
    const int index = dictionary_requests_++;
    if (dictionaries_.empty()) {
      send_all(fd, "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
      return;
    }
    // The last dictionary repeats: with two of them, index 5 is capped at 1. The empty case has
    // returned above, so size() - 1 cannot wrap.
    const std::string& dict = dictionaries_[std::min<std::size_t>(index, dictionaries_.size() - 1)];
    // The id is read from the dictionary's own header; zstd gives 0 for bytes that are not in its
    // dictionary format.
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\nzstd-dictionary-id: " +
                     std::to_string(ZSTD_getDictID_fromDict(dict.data(), dict.size())) +
                     "\r\ncontent-length: " + std::to_string(dict.size()) + "\r\nconnection: close\r\n\r\n" + dict);
    return;
  }
  // No space after the path here, unlike for /dictionary, so a query string is accepted.
  if (!head.starts_with("GET /subscribe")) {
    send_all(fd, "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    return;
  }
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
                    "sec-websocket-accept: " +
                    ws::accept_key(header_value(head, "sec-websocket-key")) + "\r\n\r\n";
  // The 101 answer and all the frames go out from one buffer, so a client may get frames in the
  // same read as the response head.
  for (const auto& m : messages_) out += ws::frame_header(ws::binary, m.size()) + m;
  if (!send_all(fd, out)) return;
  // Like the service: a close frame (opcode 8 in the first byte) or the end of the stream
  // ends the connection, without a close frame of its own.
  receive_until(
      fd, [](const std::string& got) { return !got.empty() && (static_cast<unsigned char>(got[0]) & 0x0F) == 0x8; },
      deadline);
}

}  // namespace qw::test
