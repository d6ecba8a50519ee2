// Faults from both sides: after each, the process is alive, /health tells the truth, the
// metrics add up, descriptors are back where they were, and healthy subscribers lost nothing.
#include "support/service.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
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

}  // namespace
}  // namespace qw::test
