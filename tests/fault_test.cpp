// Faults from both sides: after each, the process is alive, /health tells the truth, the
// metrics add up, descriptors are back where they were, and healthy subscribers lost nothing.
#include "support/service.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qw::test {
namespace {

using namespace std::chrono_literals;

std::string event_json(int seq) {
  return "{\"time_us\":" + std::to_string(seq) +
         ",\"kind\":\"create\",\"source_instance\":\"s\",\"author_instance\":\"a\",\"account\":\"u\","
         "\"source_software\":\"mastodon\",\"url\":\"u\",\"id\":\"" + std::to_string(seq) +
         "\",\"sensitive\":false,\"visibility\":\"public\",\"media_count\":0}";
}

std::size_t fd_count(int pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

std::int64_t metric(Service& svc, const std::string& sample) {
  std::string body = "\n";
  body += svc.metrics_get("/metrics").body;
  std::string key = "\n";
  key.append(sample).append(" ");
  auto pos = body.find(key);
  if (pos == std::string::npos) return 0;
  return std::stoll(body.substr(pos + sample.size() + 2));
}

int raw_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A service with a healthy subscriber that must see every valid event, in order.
class Faults : public ::testing::Test {
protected:
  void SetUp() override {
    ServiceOptions options;
    options.env = {"QUARRYWIND_HTTP_REQUEST_TIMEOUT_MS=500"};
    svc = std::make_unique<Service>(options);
    translator = std::make_unique<FakeTranslator>(svc->ipc_path);
    ASSERT_TRUE(translator->accept(10s));
    ASSERT_TRUE(svc->wait_for_records("WS server listening on /subscribe"));
    ASSERT_TRUE(eventually([&] { return svc->metrics_get("/health").status == 200; }));
    healthy = std::make_unique<WsClient>();
    ASSERT_TRUE(healthy->connect(svc->ws_port, "/subscribe"));
    ASSERT_TRUE(eventually([&] { return metric(*svc, "quarrywind_server_subscribers_connected") == 1; }));
    // Let the probes' own connections close before counting.
    std::this_thread::sleep_for(300ms);
    baseline_fds = fd_count(svc->child->pid());
  }

  // Publishes a valid event and checks the healthy subscriber gets it unaltered.
  void expect_delivery() {
    const std::string e = event_json(++seq);
    ASSERT_TRUE(translator->send_frame(e));
    auto m = healthy->read(10s);
    ASSERT_TRUE(m) << "healthy subscriber lost event " << seq;
    EXPECT_EQ(m->data, e);
  }

  // The service is alive, only the healthy subscriber is left, and no descriptor leaked.
  void expect_settled() {
    EXPECT_EQ(svc->child->wait(0ms), -1) << "the service died";
    EXPECT_TRUE(eventually([&] { return metric(*svc, "quarrywind_server_subscribers_connected") == 1; }));
    EXPECT_TRUE(eventually([&] { return fd_count(svc->child->pid()) == baseline_fds; }))
        << fd_count(svc->child->pid()) << " descriptors, baseline " << baseline_fds;
  }

  void reconnect_translator() {
    ASSERT_TRUE(translator->accept(10s));
    ASSERT_TRUE(eventually([&] { return svc->metrics_get("/health").status == 200; }));
  }

  std::unique_ptr<Service> svc;
  std::unique_ptr<FakeTranslator> translator;
  std::unique_ptr<WsClient> healthy;
  std::size_t baseline_fds = 0;
  int seq = 0;
};

TEST_F(Faults, TranslatorDiesMidFrame) {
  expect_delivery();
  ASSERT_TRUE(translator->send(frame(event_json(999)).substr(0, 30)));
  translator->close_connection();
  ASSERT_TRUE(svc->wait_for_records("UDS EOF"));
  EXPECT_EQ(svc->metrics_get("/health").status, 503);
  reconnect_translator();
  expect_delivery();
  EXPECT_EQ(metric(*svc, "quarrywind_server_subscriber_dropouts_total{reason=\"uds_disconnected\"}"), 1);
  expect_settled();
}

TEST_F(Faults, TranslatorRestartsAtTheSamePath) {
  expect_delivery();
  translator.reset();  // stops listening and removes the socket file
  ASSERT_TRUE(svc->wait_for_records("UDS connect failed; backing off"));
  translator = std::make_unique<FakeTranslator>(svc->ipc_path);
  reconnect_translator();
  expect_delivery();
  expect_settled();
}

TEST_F(Faults, TranslatorSendsGarbageAndOversizeLengths) {
  // Garbage that frames as invalid events: skipped, the link stays up.
  ASSERT_TRUE(translator->send_frame("\xff\xfe garbage"));
  ASSERT_TRUE(translator->send_frame("{\"truncated\":"));
  expect_delivery();
  // An oversize length: read error, reconnect, nothing after it is taken as a frame.
  ASSERT_TRUE(translator->send(std::string("\xff\xff\xff\xff", 4) + frame(event_json(777))));
  ASSERT_TRUE(svc->wait_for_records("UDS read error"));
  reconnect_translator();
  expect_delivery();
  expect_settled();
}

TEST_F(Faults, SubscribersVanishMidWrite) {
  std::vector<std::unique_ptr<WsClient>> doomed;
  for (int i = 0; i < 20; ++i) {
    doomed.push_back(std::make_unique<WsClient>());
    doomed.back()->set_receive_buffer(4096);
    ASSERT_TRUE(doomed.back()->connect(svc->ws_port, "/subscribe"));
  }
  ASSERT_TRUE(eventually([&] { return metric(*svc, "quarrywind_server_subscribers_connected") == 21; }));
  // Big events fill their small buffers while the healthy one reads everything.
  const std::string padding(60000, 'x');
  for (int i = 0; i < 40; ++i) {
    std::string e = event_json(++seq);
    e.insert(e.size() - 1, ",\"pad\":\"" + padding + "\"");
    ASSERT_TRUE(translator->send_frame(e));
    auto m = healthy->read(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, e);
  }
  for (auto& c : doomed) c->drop();  // gone without a close, writes pending
  doomed.clear();
  expect_delivery();
  expect_settled();
  EXPECT_EQ(metric(*svc, "quarrywind_server_subscribers_total"), 21);
}

TEST_F(Faults, ThousandsOfConnectsAndDisconnectsInABurst) {
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<RawWsClient>> burst;
    for (int i = 0; i < 500; ++i) {
      burst.push_back(std::make_unique<RawWsClient>());
      ASSERT_TRUE(burst.back()->connect(svc->ws_port, "/subscribe?wantedKinds=edit"));
    }
    // Half leave with a close frame, half just vanish.
    for (std::size_t i = 0; i < burst.size(); i += 2) burst[i]->send_raw(std::string("\x88\x80\0\0\0\0", 6));
    burst.clear();
  }
  expect_delivery();
  expect_settled();
  EXPECT_EQ(metric(*svc, "quarrywind_server_subscribers_total"), 2001);
  EXPECT_EQ(metric(*svc, "quarrywind_server_subscriber_dropouts_total{reason=\"send_failed\"}"), 0);
}

TEST_F(Faults, SlowAndHalfOpenHttpClientsAreCut) {
  std::vector<int> slow;
  for (std::uint16_t port : {svc->ws_port, svc->metrics_port}) {
    for (int i = 0; i < 100; ++i) {
      int fd = raw_connect(port);
      if (i % 2 == 0) ::send(fd, "GET /subscribe HTTP/1.1\r\nHost: x\r\n", 34, MSG_NOSIGNAL);  // never finishes
      slow.push_back(fd);
    }
  }
  // While they hang, everything else works.
  expect_delivery();
  EXPECT_EQ(svc->metrics_get("/health").status, 200);
  // The server closes every one of them after the request time-out.
  for (int fd : slow) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "a slow client was not cut off";
    ::close(fd);
  }
  // An oversized request head is refused outright.
  auto big = http_request(svc->metrics_port, "GET", "/health", "X-Big: " + std::string(10000, 'b') + "\r\n");
  EXPECT_EQ(big.status, 431);
  expect_settled();
}

// ---- hostile peers and a starved host --------------------------------------------------

// An upgraded subscriber socket that never reads: a small receive buffer (set before
// connecting, so the window is small from the start), the handshake, nothing more.
int stalled_subscriber(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int rcvbuf = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req =
      "GET /subscribe HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::string head;
  char c;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  if (!head.starts_with("HTTP/1.1 101")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Kernel memory held by TCP sockets, in bytes ("TCP: ... mem N" in pages).
std::int64_t tcp_kernel_memory() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("TCP:")) continue;
    auto pos = line.find(" mem ");
    if (pos != std::string::npos) return std::stoll(line.substr(pos + 5)) * ::sysconf(_SC_PAGESIZE);
  }
  return 0;
}

std::int64_t resident_bytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Subscribers that stop reading pin a bounded amount of memory each, in the kernel and in the
// service. The bounds are the ones docs/operations.md gives for the default send buffer.
TEST(FaultsHostile, StalledSubscribersHoldBoundedMemory) {
  constexpr int kSubscribers = 300;
  constexpr std::int64_t kKernelPerSubscriber = 640 * 1024;
  constexpr std::int64_t kServicePerSubscriber = 48 * 1024;
  Service svc;
  FakeTranslator translator(svc.ipc_path);
  ASSERT_TRUE(translator.accept(10s));
  ASSERT_TRUE(svc.wait_for_records("WS server listening on /subscribe"));
  // Fill the ring once first, so what it holds is not counted against the subscribers.
  const std::string padding(2000, 'x');
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string e = event_json(i);
      e.insert(e.size() - 1, ",\"pad\":\"" + padding + "\"");
      ASSERT_TRUE(translator.send_frame(e));
    }
  };
  int warm = stalled_subscriber(svc.ws_port);
  ASSERT_GE(warm, 0);
  burst(5000);
  std::this_thread::sleep_for(500ms);
  const std::int64_t kernel_before = tcp_kernel_memory();
  const std::int64_t rss_before = resident_bytes(svc.child->pid());

  std::vector<int> stalled;
  for (int i = 0; i < kSubscribers; ++i) {
    int fd = stalled_subscriber(svc.ws_port);
    ASSERT_GE(fd, 0) << "subscriber " << i;
    stalled.push_back(fd);
  }
  // 10 MB for each of them: every subscriber's buffers fill up; then the memory settles.
  burst(5000);
  std::int64_t last = -1;
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(300ms);
    const std::int64_t now = tcp_kernel_memory();
    return std::exchange(last, now) == now;
  }, 20s));
  const double kernel = static_cast<double>(tcp_kernel_memory() - kernel_before) / kSubscribers;
  const double service = static_cast<double>(resident_bytes(svc.child->pid()) - rss_before) / kSubscribers;
  std::printf("per stalled subscriber: kernel %.0f KiB, service %.0f KiB\n", kernel / 1024, service / 1024);
  EXPECT_LE(kernel, kKernelPerSubscriber);
  if (!kSanitized) {
    EXPECT_LE(service, kServicePerSubscriber);
  }
  EXPECT_EQ(metric(svc, "quarrywind_server_subscribers_connected"), kSubscribers + 1);
  for (int fd : stalled) ::close(fd);
  ::close(warm);
}

// A subscriber that stops reading while events are owed to it is not lagged until it reads
// again. Operators who prefer the slot back set a stall timeout: it is then ended and counted
// under a reason of its own, while a subscriber that keeps reading is left alone. Without the
// key the stalled one is kept, and the reason never appears.
TEST(FaultsHostile, AStallTimeoutEndsOnlyTheSubscriberThatStoppedReading) {
  for (bool timeout : {true, false}) {
    SCOPED_TRACE(timeout ? "with stall_timeout_secs" : "without");
    ServiceOptions options;
    options.extra_server_toml = timeout ? "[server.subscriber_socket]\nstall_timeout_secs = 1\n" : "";
    Service svc(options);
    FakeTranslator translator(svc.ipc_path);
    ASSERT_TRUE(translator.accept(10s));
    ASSERT_TRUE(svc.wait_for_records("WS server listening on /subscribe"));
    const int stalled = stalled_subscriber(svc.ws_port);
    ASSERT_GE(stalled, 0);
    // Reads, but slowly: far less than the kernel's "writable" mark in a second.
    const int slow = stalled_subscriber(svc.ws_port);
    ASSERT_GE(slow, 0);
    WsClient reader;
    ASSERT_TRUE(reader.connect(svc.ws_port, "/subscribe"));
    ASSERT_TRUE(eventually([&] { return metric(svc, "quarrywind_server_subscribers_connected") == 3; }));
    // About 50 KB/s for three seconds, from the first event on.
    std::atomic<int> slow_reads{0};
    std::thread slow_reader([&] {
      char buffer[1024];
      for (int i = 0; i < 150 && ::recv(slow, buffer, sizeof buffer, 0) > 0; ++i) {
        ++slow_reads;
        std::this_thread::sleep_for(20ms);
      }
    });
    // Far more than the stalled one's socket holds, in steps the reader keeps up with.
    const std::string padding(2000, 'x');
    for (int i = 0; i < 1500; ++i) {
      std::string e = event_json(i);
      e.insert(e.size() - 1, ",\"pad\":\"" + padding + "\"");
      ASSERT_TRUE(translator.send_frame(e));
      if (i % 100 == 99) {
        for (int j = 0; j < 100; ++j) ASSERT_TRUE(reader.read()) << i;
      }
    }
    slow_reader.join();
    EXPECT_EQ(slow_reads, 150) << "the slow reader was cut off";
    if (timeout) {
      EXPECT_TRUE(eventually([&] { return metric(svc, "quarrywind_server_subscribers_connected") == 2; }, 8s));
      EXPECT_EQ(metric(svc, "quarrywind_server_subscriber_dropouts_total{reason=\"stalled\"}"), 1);
      ASSERT_TRUE(translator.send_frame(event_json(2000)));
      EXPECT_TRUE(reader.read());  // the reader is still served
    } else {
      EXPECT_EQ(metric(svc, "quarrywind_server_subscribers_connected"), 3);
      EXPECT_EQ(svc.metrics_get("/metrics").body.find("stalled"), std::string::npos);
    }
    ::close(slow);
    ::close(stalled);
  }
}

// A peer that vanishes without a FIN is found by keepalive probes; without keepalive the
// connection would be held for ever. TCP_REPAIR closes the client socket without a word to the
// server; the server's first probe then meets a port with nobody behind it.
TEST(FaultsHostile, VanishedPeersAreNoticedByKeepalive) {
  for (bool keepalive : {true, false}) {
    ServiceOptions options;
    options.extra_server_toml = keepalive ? "[server.subscriber_socket]\nkeepalive_idle_secs = 1\n"
                                            "keepalive_interval_secs = 1\nkeepalive_count = 2\n"
                                          : "[server.subscriber_socket]\nkeepalive_idle_secs = 0\n";
    Service svc(options);
    ASSERT_TRUE(svc.wait_for_records("WS server listening on /subscribe"));
    int fd = stalled_subscriber(svc.ws_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return metric(svc, "quarrywind_server_subscribers_connected") == 1; }));
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) {
      ::close(fd);
      GTEST_SKIP() << "TCP_REPAIR needs CAP_NET_ADMIN";
    }
    ::close(fd);  // in repair mode: no FIN, no RST
    if (keepalive) {
      EXPECT_TRUE(eventually([&] { return metric(svc, "quarrywind_server_subscribers_connected") == 0; }, 8s));
    } else {
      std::this_thread::sleep_for(4s);
      EXPECT_EQ(metric(svc, "quarrywind_server_subscribers_connected"), 1);
    }
  }
}

// Subscribers that use up every descriptor: the subscriber listener logs and pauses as before,
// /health and /metrics still answer from their reserve, and accepting resumes by itself.
TEST(FaultsHostile, DescriptorExhaustionDegradesAndRecovers) {
  ServiceOptions options;
  options.launcher = {"/usr/bin/prlimit", "--nofile=64:64", "--"};
  // Each worker's event loop holds descriptors of its own: a few workers, whatever the
  // machine's core count, so that subscribers are what uses up the 64.
  options.env = {"QUARRYWIND_WORKER_THREADS=2"};
  Service svc(options);
  FakeTranslator translator(svc.ipc_path);
  ASSERT_TRUE(translator.accept(10s));
  ASSERT_TRUE(svc.wait_for_records("WS server listening on /subscribe"));
  ASSERT_TRUE(eventually([&] { return svc.metrics_get("/health").status == 200; }));

  std::vector<int> hogs;
  for (int i = 0; i < 80; ++i) hogs.push_back(raw_connect(svc.ws_port));
  ASSERT_TRUE(svc.wait_for_records("accept error: Too many open files (os error 24)", 1, 10s));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(svc.metrics_get("/health").status, 200);
    EXPECT_GE(metric(svc, "quarrywind_server_accept_failures_total{listener=\"subscribe\"}"), 1);
  }
  // The pause holds: about one record a second, not a spin.
  const auto before = svc.records("accept error: Too many open files (os error 24)").size();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(svc.records("accept error: Too many open files (os error 24)").size() - before, 3u);

  for (int fd : hogs) ::close(fd);
  WsClient late;
  ASSERT_TRUE(eventually([&] { return late.connect(svc.ws_port, "/subscribe"); }, 15s));
  ASSERT_TRUE(eventually([&] { return metric(svc, "quarrywind_server_subscribers_connected") == 1; }));
  const std::string e = event_json(1);
  ASSERT_TRUE(translator.send_frame(e));
  auto m = late.read(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, e);
}

// A translator whose listen backlog is full refuses with EAGAIN: a failed attempt that backs
// off, never a connection.
TEST(FaultsHostile, FullTranslatorBacklogIsAFailedAttempt) {
  const auto dir = std::filesystem::temp_directory_path() / ("qw-backlog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "t.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {  // until the queue is full
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      queued.push_back(fd);
      continue;
    }
    const int err = errno;
    ::close(fd);
    ASSERT_EQ(err, EAGAIN);
    break;
  }
  ServiceOptions options;
  options.ipc_path = path;
  Service svc(options);
  ASSERT_TRUE(svc.wait_for_records("UDS connect failed; backing off", 2));
  auto failures = svc.records("UDS connect failed; backing off");
  EXPECT_EQ(json_field(failures[0], "error"), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(json_field(failures[1], "backoff_ms"), "1000");
  EXPECT_TRUE(svc.records("UDS client connected").empty());
  EXPECT_EQ(svc.metrics_get("/health").status, 503);

  // Once the translator takes its queue, the link connects.
  for (int fd : queued) ::close(fd);
  std::atomic<bool> connected{false};
  std::thread acceptor([&] {
    while (!connected) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) ::close(::accept(listener, nullptr, nullptr));
    }
  });
  EXPECT_TRUE(svc.wait_for_records("UDS client connected", 1, 10s));
  connected = true;
  acceptor.join();
  ::close(listener);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qw::test
