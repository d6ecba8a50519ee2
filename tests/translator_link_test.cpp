// The translator link and the metrics listener, against the real binary and a fake translator.
#include "diagnostics.hpp"
#include "support/events.hpp"
#include "support/service.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace qw::test {
namespace {

using namespace std::chrono_literals;

// The result is true only when promtool exits with status 0. Its output is discarded, so a missing
// promtool also reads as a rejection, because the shell then exits with a non-zero status.
bool promtool_accepts(const std::string& body, const std::filesystem::path& dir) {
  auto file = dir / "metrics.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << body;
  return std::system(("promtool check metrics < " + file.string() + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(TranslatorLink, HealthFollowsTheConnectionAndMetricsAddUp) {
  Service svc;
  auto health = svc.metrics_get("/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "translator disconnected\n");
  EXPECT_EQ(health.headers["content-type"], "text/plain; charset=utf-8");
  auto metrics = svc.metrics_get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  // The body is still empty at this point: no series appears before the first connection.
  EXPECT_EQ(metrics.body, "");

  // No translator yet: attempts back off 500, 1000, 2000 ms.
  ASSERT_TRUE(svc.wait_for_records("UDS connect failed; backing off", 3, 5s));
  // The records are read before a listener exists, so all three failures come from the same
  // unbroken run of attempts.
  auto failures = svc.records("UDS connect failed; backing off");
  EXPECT_EQ(json_field(failures[0], "backoff_ms"), "500");
  EXPECT_EQ(json_field(failures[1], "backoff_ms"), "1000");
  EXPECT_EQ(json_field(failures[2], "backoff_ms"), "2000");
  EXPECT_NE(failures[0].find(",\"backoff_ms\":500}"), std::string::npos) << failures[0];  // a bare number
  EXPECT_EQ(json_field(failures[0], "path"), svc.ipc_path);
  EXPECT_EQ(json_field(failures[0], "error"), "No such file or directory (os error 2)");

  // The listener appears only after the third failure, which began a 2000 ms wait. The 10 s accept
  // leaves ample room for that wait to run out.
  FakeTranslator translator(svc.ipc_path);
  ASSERT_TRUE(translator.accept(10s));
  ASSERT_TRUE(svc.wait_for_records("UDS client connected"));
  EXPECT_EQ(json_field(svc.records("UDS client connected")[0], "path"), svc.ipc_path);
  // Health is polled rather than read once, so the test does not depend on the log record and the
  // health state changing at the same instant.
  EXPECT_TRUE(eventually([&] { return svc.metrics_get("/health").status == 200; }));
  EXPECT_EQ(svc.metrics_get("/health").body, "ok\n");
  EXPECT_NE(svc.metrics_get("/metrics").body.find("quarrywind_server_translator_connected 1\n"), std::string::npos);

  // A frame of exactly the limit is read whole; the connection stays up.
  ASSERT_TRUE(translator.send_frame(std::string(1048576, 'x')));
  ASSERT_TRUE(translator.send_frame("{}"));

  // The translator closes: EOF, health goes back to 503, one uds_disconnected.
  translator.close_connection();
  ASSERT_TRUE(svc.wait_for_records("UDS read loop ended; will reconnect"));
  // One EOF and no read error together show that the frame of 1048576 bytes was accepted; a
  // refused frame would have ended the connection as a read error instead.
  EXPECT_EQ(svc.records("UDS EOF").size(), 1u);
  EXPECT_TRUE(svc.records("UDS read error").empty());
  // Read once, without polling: health must already have dropped when the record of the ended read
  // loop is visible.
  EXPECT_EQ(svc.metrics_get("/health").status, 503);
  metrics = svc.metrics_get("/metrics");
  EXPECT_NE(metrics.body.find("quarrywind_server_translator_connected 0\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("quarrywind_server_subscriber_dropouts_total{reason=\"uds_disconnected\"} 1\n"),
            std::string::npos)
      << metrics.body;
  EXPECT_TRUE(promtool_accepts(metrics.body, svc.dir)) << metrics.body;

  // The next attempt comes about 500 ms after the loss.
  ASSERT_TRUE(translator.accept(10s));
  ASSERT_TRUE(svc.wait_for_records("UDS client connected", 2));
  // Index 0 is the first loss and index 1 the second connection. Both times come from the
  // service's own records, so delays in the test's polling do not count.
  auto lost = timestamp_us(svc.records("UDS read loop ended; will reconnect")[0]);
  auto back = timestamp_us(svc.records("UDS client connected")[1]);
  // The bounds are in microseconds: 450 ms tolerates a slightly early timer around the nominal 500
  // ms, and 1500 ms leaves room for a slow machine.
  EXPECT_GE(back - lost, 450000);
  EXPECT_LE(back - lost, 1500000);

  // An oversize length is a read error, then a reconnect; the service never writes to us.
  ASSERT_TRUE(translator.send(std::string("\x01\x00\x10\x00", 4)));
  // The four bytes are a little-endian length, 0x00100001 = 1048577, one more than the largest
  // accepted frame. The explicit size of 4 keeps the zero bytes, where a plain literal would end
  // at the first one. No payload follows, so the length alone must trigger the error.
  ASSERT_TRUE(svc.wait_for_records("UDS read error"));
  EXPECT_EQ(json_field(svc.records("UDS read error")[0], "error"), "frame exceeds MAX_FRAME_BYTES");
  std::string got;
  // Reaching EOF shows that the service closed its end, and the empty string that it had sent
  // nothing before doing so.
  EXPECT_TRUE(translator.read_until_eof(got));
  EXPECT_EQ(got, "");
  ASSERT_TRUE(translator.accept(10s));
  ASSERT_TRUE(svc.wait_for_records("UDS client connected", 3));
}

TEST(TranslatorLink, AbstractNamesConnect) {
  // A leading zero byte puts the name in Linux's abstract socket namespace, which has no file on
  // disk. The process ID keeps simultaneous test runs from sharing a name.
  std::string name = std::string(1, '\0') + "quarrywind-test-" + std::to_string(::getpid());
  // Listening starts before the service does, so the service's first attempt can already succeed.
  FakeTranslator translator(name);
  ServiceOptions options;
  options.ipc_path = name;
  Service svc(options);
  ASSERT_TRUE(translator.accept(10s));
  EXPECT_TRUE(eventually([&] { return svc.metrics_get("/health").status == 200; }));
}

TEST(TranslatorLink, OverlongPathsFailEveryAttempt) {
  ServiceOptions options;
  // The path is 108 bytes, 1 + 107. Linux's sun_path holds 108 including the terminating zero, so
  // this is the shortest path that no longer fits.
  options.ipc_path = "/" + std::string(107, 'p');
  Service svc(options);
  ASSERT_TRUE(svc.wait_for_records("UDS connect failed; backing off"));
  EXPECT_EQ(json_field(svc.records("UDS connect failed; backing off")[0], "error"),
            "path must be shorter than SUN_LEN");
}

TEST(TranslatorLink, TranslatorThatClosesAtOnceDoesNotGrowTheBackoff) {
  Service svc;
  FakeTranslator translator(svc.ipc_path);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(translator.accept(10s));
    translator.close_connection();
  }
  // Three ended loops imply three earlier connections, so index 2 below is valid once the size
  // check passes.
  ASSERT_TRUE(svc.wait_for_records("UDS read loop ended; will reconnect", 3));
  auto connects = svc.records("UDS client connected");
  ASSERT_GE(connects.size(), 3u);
  // Each reconnect follows about 500 ms after the previous connection.
  EXPECT_LE(timestamp_us(connects[2]) - timestamp_us(connects[1]), 1500000);
  // The service starts before the listener exists, so a few early attempts may fail; the bound
  // tolerates two.
  EXPECT_TRUE(svc.records("UDS connect failed; backing off").size() <= 2u);
}

TEST(MetricsEndpoint, RoutesAndMethods) {
  Service svc;
  auto post = svc.metrics_get("/health", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["allow"], "GET,HEAD");
  // Paths must match exactly: neither a trailing slash nor a longer name with a known prefix is
  // accepted.
  for (const char* path : {"/", "/metrics/", "/healthz"}) {
    auto r = svc.metrics_get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  auto head = svc.metrics_get("/health", "HEAD");
  EXPECT_EQ(head.status, 503);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length of the body that GET would send: "translator disconnected" is 23
  // characters, plus the newline makes 24.
  EXPECT_EQ(head.headers["content-length"], "24");
  // The query string plays no part in choosing the route.
  auto query = svc.metrics_get("/metrics?name=x");
  EXPECT_EQ(query.status, 200);
  EXPECT_EQ(query.headers["content-type"], "text/plain; charset=utf-8");
}

TEST(MetricsEndpoint, BindFailureEndsStartupBeforeAnythingElse) {
  // Hold the metrics port so the service cannot bind it.
  Service holder;
  ServiceOptions options;
  options.wait_until_listening = false;
  Service svc(options);
  // From here on this Service serves only for its directory; the process under test is started by
  // run() below.
  svc.child.reset();
  // Port 0 lets the system pick a free WebSocket port, so the metrics address is the one that
  // collides with the holder.
  std::string config = "[server]\nipc_socket_path = \"" + (svc.dir / "t.sock").string() +
                       "\"\nws_bind = \"127.0.0.1:0\"\n[server.metrics]\nbind = \"127.0.0.1:" +
                       std::to_string(holder.metrics_port) + "\"\n";
  std::filesystem::create_directories(svc.dir);
  std::ofstream(svc.dir / "busy.toml") << config;
  auto r = run({binary("quarrywind-server"), "--config", (svc.dir / "busy.toml").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Address already in use (os error 98)\n");
  EXPECT_EQ(r.out.find("UDS"), std::string::npos) << r.out;  // the link never started
}

// With server.diagnostics on, what the translator sends is counted and a record that the
// service does not understand is named in a WARN; with it off, none of that exists.
TEST(Diagnostics, UndecodablePayloadsAreCountedAndNamed) {
  std::string friendica = event_json(2);
  // The 10 characters replaced are the eight letters and both quotes. If the name were absent,
  // replace would throw on the npos position.
  friendica.replace(friendica.find("\"mastodon\""), 10, "\"friendica\"");
  ASSERT_NE(friendica, event_json(2));
  const std::string private_visibility = event_json(3, "create", "private");
  for (bool on : {true, false}) {
    ServiceOptions options;
    // Debug logging is on in both passes, so the missing end-of-connection record in the second
    // pass is due to diagnostics being off and not to the log level.
    options.env = {"QUARRYWIND_LOG=debug"};
    if (on) options.extra_server_toml = "diagnostics = true\n";
    Service svc(options);
    FakeTranslator translator(svc.ipc_path);
    ASSERT_TRUE(translator.accept(10s));
    ASSERT_TRUE(svc.wait_for_records("WS server listening on /subscribe"));
    WsClient subscriber;
    ASSERT_TRUE(subscriber.connect(svc.ws_port, "/subscribe"));
    // The subscriber must be counted before anything is sent, or the first event could go out
    // before it has joined.
    ASSERT_TRUE(eventually([&] { return svc.metric("quarrywind_server_subscribers_connected") == 1; }));
    ASSERT_TRUE(translator.send_frame(event_json(1)));
    ASSERT_TRUE(translator.send_frame(friendica));
    ASSERT_TRUE(translator.send_frame(private_visibility));
    ASSERT_TRUE(subscriber.read(10s));
    subscriber.close();
    if (on) {
      // Each connection's end, at DEBUG.
      ASSERT_TRUE(svc.wait_for_records("subscriber connection ended"));
      const std::string ended = svc.records("subscriber connection ended")[0];
      EXPECT_EQ(json_field(ended, "reason"), "closed by the client");
      EXPECT_EQ(json_field(ended, "messages_sent"), "1");
      EXPECT_EQ(json_field(ended, "lagged"), "0");
      EXPECT_TRUE(json_field(ended, "peer").value_or("").starts_with("127.0.0.1:")) << ended;
      ASSERT_TRUE(eventually([&] { return svc.metric("quarrywind_server_payloads_received_total") == 3; }));
      // Three frames were sent; the altered platform name and the private visibility are the two
      // that do not decode.
      EXPECT_EQ(svc.metric("quarrywind_server_payloads_undecodable_total"), 2);
      // One record for the burst: the second failure falls inside the interval.
      ASSERT_TRUE(svc.wait_for_records("payload does not decode; dropped for every subscriber"));
      auto warns = svc.records("payload does not decode; dropped for every subscriber");
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(json_field(warns[0], "error"), "unknown variant");
      // The length identifies the first failing payload as the one named. Nothing was suppressed
      // before it, hence held_back is 0.
      EXPECT_EQ(json_field(warns[0], "length"), std::to_string(friendica.size()));
      EXPECT_EQ(json_field(warns[0], "held_back"), "0");
    } else {
      ASSERT_TRUE(eventually([&] { return svc.metrics_get("/health").status == 200; }));
      // An absence cannot be waited for, so the pause gives unwanted records and counters time to
      // show up.
      std::this_thread::sleep_for(300ms);
      const std::string body = svc.metrics_get("/metrics").body;
      EXPECT_EQ(body.find("payloads_"), std::string::npos) << body;
      EXPECT_TRUE(svc.records("payload does not decode; dropped for every subscriber").empty());
      EXPECT_TRUE(svc.records("subscriber connection ended").empty());
    }
  }
}

TEST(Diagnostics, WarnLimiterLetsOneRecordThroughPerInterval) {
  using namespace std::chrono;
  // Times are passed in, so the test steps through 30 seconds without sleeping.
  WarnLimiter limiter(10s);
  const WarnLimiter::Clock::time_point t0{};
  EXPECT_TRUE(limiter.allow(t0 + 100s));
  EXPECT_FALSE(limiter.allow(t0 + 101s));
  EXPECT_FALSE(limiter.allow(t0 + 109s));
  // Exactly 10 s after the record at 100 is enough. The refusals at 101 and 109 did not restart
  // the interval, or 110 would be refused too.
  EXPECT_TRUE(limiter.allow(t0 + 110s));
  // The count covers the refusals between the last two records let through: two before 110, none
  // between 110 and 130.
  EXPECT_EQ(limiter.held_back(), 2u);
  EXPECT_TRUE(limiter.allow(t0 + 130s));
  EXPECT_EQ(limiter.held_back(), 0u);
}

}  // namespace
}  // namespace qw::test
