// The subscriber send back-ends: which one the service picks, the fall-back when the kernel
// refuses io_uring, and identical deliveries on each.
#include "support/events.hpp"
#include "support/service.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <liburing.h>

namespace qw::test {
namespace {

using namespace std::chrono_literals;

// Probes by creating a real four-entry ring and tearing it down at once; liburing returns 0 on
// success and a negative errno otherwise. It runs in the test process, outside any launcher, so it
// tells what a service started without the denying launcher can expect.
bool kernel_allows_io_uring() {
  io_uring ring;
  if (io_uring_queue_init(4, &ring, 0) != 0) return false;
  io_uring_queue_exit(&ring);
  return true;
}

struct Case {
  const char* name;
  std::string send_backend;
  // Starts the service through the QW_DENY_IO_URING launcher; the test process itself keeps its
  // own access.
  bool deny_io_uring;
  std::string expected_backend;
  std::string expected_reason;  // a prefix
};

TEST(SendBackend, ChosenOrFallenBackToAndDeliversTheSameBytes) {
  const std::vector<Case> cases = {
      {"auto with io_uring allowed", "auto", false, "io_uring", "available"},
      {"forced io_uring", "io_uring", false, "io_uring", "configured"},
      {"forced sendmsg", "sendmsg", false, "sendmsg", "configured"},
      {"auto with io_uring refused by seccomp", "auto", true, "sendmsg", "io_uring_queue_init: Operation not permitted"},
  };
  const bool allowed = kernel_allows_io_uring();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only cases that need a working ring are skipped; forced sendmsg and the refused case run on
    // any kernel.
    if (!allowed && !c.deny_io_uring && c.expected_backend == "io_uring") continue;  // not here
    ServiceOptions options;
    options.send_backend = c.send_backend;
    if (c.deny_io_uring) options.launcher = {QW_DENY_IO_URING};
    Service svc(options);
    FakeTranslator translator(svc.ipc_path);
    ASSERT_TRUE(translator.accept(10s));
    ASSERT_TRUE(svc.wait_for_records("WS server listening on /subscribe"));
    auto records = svc.records("subscriber send back-end");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(json_field(records[0], "level"), "INFO");
    EXPECT_EQ(json_field(records[0], "backend"), c.expected_backend);
    // A missing reason becomes an empty string, which matches none of the prefixes and so fails
    // the check.
    EXPECT_TRUE(json_field(records[0], "reason").value_or("").starts_with(c.expected_reason)) << records[0];

    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<WsClient>());
      ASSERT_TRUE(clients.back()->connect(svc.ws_port, "/subscribe"));
    }
    // All three must be counted before the first frame, or a late subscriber could miss early
    // events and fail the comparison below.
    ASSERT_TRUE(eventually([&] { return svc.metric("quarrywind_server_subscribers_connected") == 3; }));
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
      // Filler grows by 37 bytes per event, from 0 up to 199 * 37 = 7363, so sends vary in size.
      sent.push_back(event_json(i, "create", "public", "node-a.example", "[\"en\"]", std::string(i * 37, 'x')));
      ASSERT_TRUE(translator.send_frame(sent.back()));
    }
    for (auto& client : clients) {
      // Comparing in sending order catches a lost, repeated or reordered event as well as altered
      // bytes.
      for (const std::string& expected : sent) {
        auto got = client->read();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->data, expected);
      }
    }
    // 3 clients * 200 events = 600, polled because the counter may trail the clients' reads.
    EXPECT_TRUE(eventually([&] { return svc.metric("quarrywind_server_events_sent_total{compressed=\"false\"}") == 600; }));
  }
}

TEST(SendBackend, DemandedIoUringThatTheKernelRefusesEndsStartup) {
  ServiceOptions options;
  options.send_backend = "io_uring";
  options.launcher = {QW_DENY_IO_URING};
  // Startup is expected to fail, so waiting for the listening state would be pointless.
  options.wait_until_listening = false;
  Service svc(options);
  ASSERT_EQ(svc.child->wait(10s), 1);
  EXPECT_NE(svc.child->err().find("setting up io_uring for subscriber sends"), std::string::npos) << svc.child->err();
  EXPECT_NE(svc.child->err().find("Operation not permitted"), std::string::npos) << svc.child->err();
}

}  // namespace
}  // namespace qw::test
