// Filter updates end to end: fake translator → real service → a WebSocket client that changes
// its filters mid-stream, and clients whose updates are refused.
#include "support/events.hpp"
#include "support/service.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace qw::test {
namespace {

using namespace std::chrono_literals;

struct Rig {
  explicit Rig(const std::string& filter_updates)
      : svc([&] {
          ServiceOptions options;
          // Room for everything the feed below may run ahead of the client: nothing lags.
          options.extra_server_toml = "per_subscriber_buffer = 65536\n";
          options.extra_toml = "[server.filter_updates]\n" + filter_updates;
          return options;
        }()),
        translator(svc.ipc_path) {
    EXPECT_TRUE(translator.accept(10s));
    EXPECT_TRUE(svc.wait_for_records("UDS client connected"));
    EXPECT_TRUE(svc.wait_for_records("WS server listening on /subscribe"));
  }
  std::unique_ptr<WsClient> subscribe(const std::string& query, std::int64_t connected) {
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->connect(svc.ws_port, "/subscribe" + query));
    EXPECT_TRUE(eventually([&] { return svc.metric("quarrywind_server_subscribers_connected") == connected; }));
    return c;
  }
  Service svc;
  FakeTranslator translator;
};

int id_of(const std::string& message) {
  static const std::regex id("\"id\":\"(\\d+)\"");
  std::smatch m;
  return std::regex_search(message, m, id) ? std::stoi(m[1]) : -1;
}

std::string kind_of(int id) { return id % 3 == 0 ? "create" : id % 3 == 1 ? "boost" : "edit"; }
bool old_set(int id) { return kind_of(id) != "edit"; }    // ?wantedKinds=create,boost
bool new_set(int id) { return kind_of(id) != "create"; }  // {"wantedKinds":["boost","edit"]}

// The update lands in a stream that never pauses: there is one event before which every event
// was judged by the old filters and from which on every one by the new; none is missing and
// none comes twice.
TEST(FilterUpdateEndToEnd, UpdateMidStreamSwitchesBetweenTwoEvents) {
  Rig rig("");
  auto client = rig.subscribe("?wantedKinds=create,boost", 1);

  std::atomic<int> received{-1};  // the client's newest id
  std::atomic<bool> stop{false};
  std::atomic<int> marker{-1};
  std::thread feed([&] {
    int id = 0;
    // Never more than 20000 ahead of the client (the ring holds 65536), for at most 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      if (id - received.load() > 20000) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::string burst;
      for (int end = id + 32; id < end; ++id) burst += frame(event_json(id, kind_of(id)));
      if (!rig.translator.send(burst)) return;
    }
    marker = id;  // a boost: both sets let it through
    rig.translator.send_frame(event_json(id, "boost"));
  });

  std::vector<int> ids;
  int update_sent_after = -1;  // the newest id received before the update went
  int first_new = -1;          // the first id only the new filters let through
  for (;;) {
    auto m = client->read(10s);
    if (!m) break;
    const int id = id_of(m->data);
    ids.push_back(id);
    received = id;
    if (id == marker) break;
    if (ids.size() == 2000) {
      if (!client->send_text(R"({"wantedKinds":["boost","edit"]})")) {
        ADD_FAILURE() << "the update could not be sent";
        break;
      }
      update_sent_after = id;
    }
    if (first_new < 0 && update_sent_after >= 0 && !old_set(id)) first_new = id;
    if (first_new >= 0 && id > first_new + 3000) stop = true;
  }
  stop = true;
  feed.join();
  ASSERT_GE(marker, 0);
  ASSERT_FALSE(ids.empty());
  ASSERT_EQ(ids.back(), marker) << "the stream ended early";
  ASSERT_GE(first_new, 0) << "the update never took effect";

  // Find the switch: below it, received exactly what the old filters want; from it, the new.
  std::vector<bool> got(marker + 1, false);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]) << "out of order or twice";
    }
    got[ids[i]] = true;
  }
  // (The marker is a boost whatever its id: both sets let it through.)
  std::vector<int> wrong_before(marker + 1, 0), wrong_from(marker + 1, 0);
  for (int id = 0; id < marker; ++id) wrong_before[id + 1] = wrong_before[id] + (got[id] != old_set(id));
  for (int id = marker - 1; id >= 0; --id) wrong_from[id] = wrong_from[id + 1] + (got[id] != new_set(id));
  int switch_at = -1;
  for (int s = 0; s <= marker && switch_at < 0; ++s) {
    if (wrong_before[s] == 0 && wrong_from[s] == 0) switch_at = s;
  }
  ASSERT_GE(switch_at, 0) << "no single switch point explains what arrived";
  EXPECT_GT(switch_at, update_sent_after);
  EXPECT_EQ(rig.svc.metric("quarrywind_server_subscriber_dropouts_total{reason=\"lagged\"}"), -1);
}

// What is not a valid update, or one too many, closes with 1008 and the reason; updates before
// it are taken.
TEST(FilterUpdateEndToEnd, RefusedUpdatesCloseWithTheirReason) {
  Rig rig("max_message_bytes = 64\nmax_per_minute = 2\n");
  const std::string valid = R"({"wantedKinds":["create"]})";
  const struct {
    const char* name;
    std::vector<std::string> messages;
    std::string reason;
  } cases[] = {
      {"the third in a minute", {valid, valid, valid}, "too many filter updates: at most 2 a minute"},
      {"too large", {R"({"wantedInstances":[")" + std::string(60, 'a') + R"("]})"}, "filter update larger than 64 bytes"},
      {"not an update", {R"({"wantedKinds":["create"],"compress":["1"]})"}, "unknown field `compress`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = rig.subscribe("", 1);
    for (const auto& message : c.messages) ASSERT_TRUE(client->send_text(message));
    EXPECT_FALSE(client->read(5s));
    EXPECT_EQ(client->close_code(), 1008);
    EXPECT_EQ(client->close_reason(), c.reason);
    EXPECT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_subscribers_connected") == 0; }));
  }
}

// A client slow to read whose update is refused, and which sends a ping after the refusal,
// still gets every event that was on its way and then the close frame: the service shuts its
// side and reads on until the client's end instead of closing under it, which would reset the
// connection and throw away what the client had not read yet.
TEST(FilterUpdateEndToEnd, ARefusedSlowReaderGetsWhatWasOnItsWayAndTheClose) {
  Rig rig("");
  WsClient client;
  client.set_receive_buffer(4096);
  ASSERT_TRUE(client.connect(rig.svc.ws_port, "/subscribe"));
  ASSERT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_subscribers_connected") == 1; }));
  // More than the client's window, less than the service's send buffer.
  constexpr int kEvents = 150;
  std::string burst;
  for (int id = 0; id < kEvents; ++id) {
    burst += frame(event_json(id, "create", "public", "node-a.example", "[\"en\"]", std::string(300, 'y')));
  }
  ASSERT_TRUE(rig.translator.send(burst));
  ASSERT_TRUE(eventually(
      [&] { return rig.svc.metric("quarrywind_server_events_sent_total{compressed=\"false\"}") == kEvents; }));
  ASSERT_TRUE(client.send_text(R"({"wantedKinds":"x"})"));
  std::this_thread::sleep_for(200ms);  // time for the refusal; the outcome must not depend on it
  ASSERT_TRUE(client.ping("hi"));
  int events = 0;
  while (client.read(5s)) ++events;
  EXPECT_EQ(events, kEvents);
  EXPECT_EQ(client.close_code(), 1008);
  EXPECT_EQ(client.close_reason(), "invalid type for `wantedKinds`: expected an array of strings");
  EXPECT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_subscribers_connected") == 0; }));
}

}  // namespace
}  // namespace qw::test
