// Connection caps end to end: subscribers from several loopback addresses (all of 127/8 is
// this host's) against the real service with [server.subscriber_limits].
#include "support/service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

namespace qw::test {
namespace {

using namespace std::chrono_literals;

// Opens plain TCP connections from chosen loopback addresses, so a test decides which peer address
// the service counts, then checks the status, the refusal counters and the log record. A
// Subscriber does its whole handshake while being built and, if accepted, holds its place under
// the cap until it is destroyed. Tests therefore fill a cap by keeping objects alive and free a
// place by dropping one. The service notices a dropped connection a little later, so the gauge has
// to be awaited before the freed place is used.
constexpr std::string_view kRefused = "subscriber refused: connection cap reached";

// One upgrade request to /subscribe from `source` (a loopback address), with `extra_headers`;
// upgraded, the connection stays open as a subscriber until this goes.
class Subscriber {
public:
  // Blocks until the answer's headers are in. Any failure on the way returns early and leaves
  // status at 0, which the callers' status checks then report. Each line in extra_headers must end
  // in CRLF, because the blank line that ends the request is added right behind it.
  Subscriber(std::uint16_t port, const std::string& source, const std::string& extra_headers = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    // The port is still zero here, so the kernel picks a free one and only the source address is
    // fixed.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // From here on the same structure describes the destination.
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string request =
        "GET /subscribe HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
        "sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
        extra_headers + "\r\n";
    // MSG_NOSIGNAL turns a connection already closed by the service into an error result;
    // otherwise SIGPIPE could end the whole test program.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
    std::string raw;
    // The five seconds apply to each read, not to the whole answer. The loop also stops at end of
    // stream.
    while (raw.find("\r\n\r\n") == std::string::npos && read_some(raw, 5s)) {
    }
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return;
    // The code starts at offset 9, after the eight characters of "HTTP/1.1" and a space.
    status = std::stoi(raw.substr(9, 3));
    // Starts behind the status line. The last header's line end is the position in end, so the
    // step after it lands at end + 2 and stops the loop.
    for (std::size_t at = raw.find("\r\n") + 2; at < end;) {
      const auto eol = raw.find("\r\n", at);
      const std::string line = raw.substr(at, eol - at);
      const auto colon = line.find(':');
      // Names are stored as the service wrote them, so look-ups must match its lower case.
      // Splitting at the first colon keeps later colons in the value, and a repeated name keeps
      // the last value.
      headers[line.substr(0, colon)] = line.substr(line.find_first_not_of(' ', colon + 1));
      at = eol + 2;
    }
  }
  // Closes the socket without sending a WebSocket close frame, so to the service the client just
  // vanishes.
  ~Subscriber() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Whether the service ends the connection (after what it sent) within `timeout`.
  bool closed_by_service(std::chrono::milliseconds timeout = 5s) {
    std::string ignored;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // A false result means either a time-out or the end of the stream, and eof_ tells them
      // apart. Slices of 100 ms let the deadline be checked between reads.
      if (!read_some(ignored, 100ms) && eof_) return true;
    }
    return false;
  }

  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;

private:
  // False on time-out or end of stream (then eof_).
  bool read_some(std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as the
    // end of the connection.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
};

// limits must be whole TOML lines, since they become the body of the table header put in front of
// them.
std::unique_ptr<Service> service_with(const std::string& limits) {
  ServiceOptions options;
  options.extra_toml = "[server.subscriber_limits]\n" + limits;
  return std::make_unique<Service>(options);
}

bool connected(Service& svc, std::int64_t n) {
  return eventually([&] { return svc.metric("quarrywind_server_subscribers_connected") == n; });
}

TEST(SubscriberLimits, PerAddressCapAtTheBoundaryThenReleasedWhenAConnectionCloses) {
  auto svc = service_with("max_per_address = 3\n");
  // The counter of a configured cap exists from the start with value 0, while a cap that is not
  // set has no series, which reads as -1.
  EXPECT_EQ(svc->metric("quarrywind_server_subscribers_refused_total{cap=\"address\"}"), 0) << "present at once";
  EXPECT_EQ(svc->metric("quarrywind_server_subscribers_refused_total{cap=\"total\"}"), -1) << "no such cap";

  std::vector<std::unique_ptr<Subscriber>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Subscriber>(svc->ws_port, "127.0.0.1"));
    EXPECT_EQ(held.back()->status, 101) << i;
  }
  ASSERT_TRUE(connected(*svc, 3));
  // Two refusals, so that the counter (2) and the log (one record) can be told apart below.
  for (int i = 0; i < 2; ++i) {
    Subscriber over(svc->ws_port, "127.0.0.1");
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.headers["retry-after"], "10");
    EXPECT_TRUE(over.closed_by_service()) << "a refused client keeps no connection";
  }
  Subscriber other(svc->ws_port, "127.0.0.2");
  EXPECT_EQ(other.status, 101) << "another address counts on its own";
  EXPECT_EQ(svc->metric("quarrywind_server_subscribers_refused_total{cap=\"address\"}"), 2);
  ASSERT_TRUE(svc->wait_for_records(kRefused));  // the record may follow the answer
  const auto records = svc->records(kRefused);
  ASSERT_EQ(records.size(), 1u) << "once per address per minute";
  EXPECT_EQ(json_field(records[0], "address"), "127.0.0.1");
  EXPECT_EQ(json_field(records[0], "cap"), "address");
  EXPECT_EQ(json_field(records[0], "limit"), "3");
  EXPECT_EQ(json_field(records[0], "level"), "WARN");

  // A connection that vanishes without a word gives its count back.
  held.erase(held.begin());
  ASSERT_TRUE(connected(*svc, 3));
  Subscriber again(svc->ws_port, "127.0.0.1");
  EXPECT_EQ(again.status, 101);
  EXPECT_EQ(Subscriber(svc->ws_port, "127.0.0.1").status, 429);
}

TEST(SubscriberLimits, TotalCapRefusesWith503) {
  auto svc = service_with("max_total = 2\n");
  EXPECT_EQ(svc->metric("quarrywind_server_subscribers_refused_total{cap=\"total\"}"), 0);
  EXPECT_EQ(svc->metric("quarrywind_server_subscribers_refused_total{cap=\"address\"}"), -1);
  // Three different addresses, so only the total can be the reason for the refusal.
  Subscriber first(svc->ws_port, "127.0.0.1");
  Subscriber second(svc->ws_port, "127.0.0.2");
  EXPECT_EQ(first.status, 101);
  EXPECT_EQ(second.status, 101);
  Subscriber third(svc->ws_port, "127.0.0.3");
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.headers["retry-after"], "10");
  EXPECT_EQ(svc->metric("quarrywind_server_subscribers_refused_total{cap=\"total\"}"), 1);
  ASSERT_TRUE(svc->wait_for_records(kRefused));
  const auto records = svc->records(kRefused);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(json_field(records[0], "cap"), "total");
}

TEST(SubscriberLimits, ForwardedForCountsOnlyFromATrustedProxy) {
  auto svc = service_with("max_per_address = 1\ntrusted_proxies = [\"127.0.0.3\"]\n");
  struct Case {
    const char* source;
    std::string headers;
    int status;
  };
  // In order; every accepted connection stays open.
  const Case cases[] = {
      {"127.0.0.1", "x-forwarded-for: 198.51.100.7\r\n", 101},  // counted as 127.0.0.1
      {"127.0.0.1", "x-forwarded-for: 198.51.100.8\r\n", 429},  // a spoofed header changes nothing
      {"127.0.0.3", "x-forwarded-for: 198.51.100.7\r\n", 101},  // the proxy's client
      {"127.0.0.3", "x-forwarded-for: 198.51.100.8\r\n", 101},  // another client behind it
      // What the client wrote itself, left of what the proxy appended, is not believed.
      {"127.0.0.3", "x-forwarded-for: 192.0.2.1, 198.51.100.7\r\n", 429},
      {"127.0.0.3", "x-forwarded-for: 192.0.2.1\r\nx-forwarded-for: 198.51.100.8\r\n", 429},
      {"127.0.0.3", "", 101},  // no header: the proxy itself
  };
  // Refused connections are kept as well but take no place; the accepted ones must stay open,
  // because later rows collide with them.
  std::vector<std::unique_ptr<Subscriber>> held;
  for (const Case& c : cases) {
    held.push_back(std::make_unique<Subscriber>(svc->ws_port, c.source, c.headers));
    EXPECT_EQ(held.back()->status, c.status) << c.source << " " << c.headers;
  }
  ASSERT_TRUE(svc->wait_for_records(kRefused, 3));
  std::vector<std::string> refused;
  for (const auto& record : svc->records(kRefused)) refused.push_back(json_field(record, "address").value_or(""));
  // Three different addresses, so the limit of one record per address per minute hides none, and
  // the records follow the order of the cases.
  EXPECT_EQ(refused, (std::vector<std::string>{"127.0.0.1", "198.51.100.7", "198.51.100.8"}));
}

}  // namespace
}  // namespace qw::test
