/*
 * Blocking socket helpers that use poll to keep to a deadline. The HTTP client sends one request,
 * collects bytes until the answer is complete, the peer closes or time runs out, and then parses
 * what came. The fake translator owns a listening Unix socket and at most one accepted connection,
 * so accept must succeed before its send and read methods are used.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qw::test {

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, which makes the kernel pick an unused one at bind; getsockname then reports
  // it.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool port_is_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets bind succeed despite remains of closed connections in TIME_WAIT, while a live listener
  // still makes it fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

namespace {
// Takes a deadline, not a duration, so that repeated calls in a loop share one time budget. A
// hang-up also counts as ready, and the recv that follows reports it.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// The status stays 0 when connecting or sending fails or the header block never completes. A body
// cut short by the deadline is returned with its status.
HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& extra_headers, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return answer;
  }
  // Ask the server to close after answering, unless the caller sends its own Connection.
  const bool own_connection = lower(extra_headers).find("connection:") != std::string::npos;
  // The blank line that ends the request follows extra_headers directly, so each extra header must
  // bring its own CRLF.
  std::string req = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" +
                    (own_connection ? "" : "connection: close\r\n") + extra_headers + "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return answer;
  }
  std::string raw;
  char buf[65536];
  // Reads until the answer is complete: its headers, then content-length bytes of body (none
  // for HEAD), or until the server closes.
  auto complete = [&] {
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    if (method == "HEAD") return true;
    auto cl = lower(raw.substr(0, end)).find("content-length:");
    // Without a length, only the peer's close or the deadline ends the body.
    if (cl == std::string::npos) return false;
    // 15 is the length of "content-length:". The position found in the lower-cased copy also fits
    // raw, since lowering keeps every offset.
    std::size_t length = std::stoul(raw.substr(cl + 15, raw.find("\r\n", cl) - cl - 15));
    return raw.size() >= end + 4 + length;
  };
  while (!complete() && wait_fd(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the code takes offsets 9 to 11, hence at least 12 bytes.
  if (end == std::string::npos || raw.size() < 12) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  // The last header's line ends at end itself, so the next pos lies beyond it and the loop stops.
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers[lower(line.substr(0, colon))] = value;
    pos = eol + 2;
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last check, so that a condition met during the final sleep still counts.
  return pred();
}

// Puts the payload's length in front as four bytes, lowest first: 300 bytes give 2C 01 00 00.
std::string frame(const std::string& payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                  static_cast<char>((n >> 24) & 0xFF)};
  return out + payload;
}

FakeTranslator::FakeTranslator(std::string path) : path_(std::move(path)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path_.data(), path_.size());
  // A file-system path counts its closing NUL. An abstract name must not, because there every byte
  // within the length is part of the name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + (path_[0] ? 1 : 0));
  // A socket file left by an earlier run would make bind fail.
  if (path_[0] != '\0') ::unlink(path_.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("fake translator cannot listen: " + std::string(std::strerror(errno)));
  }
}

FakeTranslator::~FakeTranslator() {
  close_connection();
  ::close(listener_);
  if (path_[0] != '\0') ::unlink(path_.c_str());
}

bool FakeTranslator::accept(std::chrono::milliseconds timeout) {
  close_connection();
  if (!wait_fd(listener_, POLLIN, std::chrono::steady_clock::now() + timeout)) return false;
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

bool FakeTranslator::send(const std::string& bytes) {
  std::size_t off = 0;
  // A send may take only part of the bytes, so the loop goes on from the offset. MSG_NOSIGNAL
  // makes a closed peer an error instead of a SIGPIPE that ends the test.
  while (off < bytes.size()) {
    ssize_t n = ::send(conn_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool FakeTranslator::send_frame(const std::string& payload) { return send(frame(payload)); }

// Appends to got without clearing it. On a timeout or an error it returns false and leaves there
// what had arrived.
bool FakeTranslator::read_until_eof(std::string& got, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (wait_fd(conn_, POLLIN, deadline)) {
    ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

void FakeTranslator::close_connection() {
  if (conn_ >= 0) ::close(conn_);
  // Marks that no connection is open, so a second call does not close a descriptor number that has
  // been reused.
  conn_ = -1;
}

}  // namespace qw::test
