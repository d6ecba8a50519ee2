// What the service says and answers with none of the optional tables written: every log record
// is one of its catalogue (level, target, message, fields in order), /metrics carries exactly its
// six families with their help texts, and each listener answers only its own routes. Operators'
// log pipelines, alerts and scrapers are built on these; anything new must wait for its setting.
#include "support/events.hpp"
#include "support/service.hpp"
#include "support/ws_client.hpp"

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace qw::test {
namespace {

using namespace std::chrono_literals;

struct CatalogueRecord {
  std::string level;
  std::string target;
  std::string message;
  std::vector<std::string> fields;  // in order, after "message"
};

const std::vector<CatalogueRecord>& catalogue() {
  static const std::vector<CatalogueRecord> records = {
      {"INFO", "quarrywind_server", "quarrywind-server starting", {"ws_bind", "ipc"}},
      {"INFO", "quarrywind_server::ipc_client", "UDS client connected", {"path"}},
      {"WARN", "quarrywind_server::ipc_client", "UDS connect failed; backing off", {"path", "error", "backoff_ms"}},
      {"WARN", "quarrywind_server::ipc_client", "UDS read loop ended; will reconnect", {}},
      {"INFO", "quarrywind_server::ipc_client", "UDS EOF", {}},
      {"WARN", "quarrywind_server::ipc_client", "UDS read error", {"error"}},
      {"INFO", "quarrywind_server::compression", "loaded zstd dict from path", {"path"}},
      {"WARN", "quarrywind_server::compression", "zstd dict load failed", {"path", "error"}},
      {"WARN", "quarrywind_server::compression", "zstd dict not readable", {"path", "error"}},
      {"WARN", "quarrywind_server::compression", "no zstd dict available; using dictless compression", {}},
      {"INFO", "quarrywind_server::metrics", "server metrics + health listening", {"bind"}},
      {"ERROR", "quarrywind_server::metrics", "metrics server exited", {"error"}},
      {"INFO", "quarrywind_server::ws_server", "WS server listening on /subscribe", {"bind"}},
      {"DEBUG", "quarrywind_server::ws_server", "subscribe upgrade", {"filters"}},
  };
  return records;
}

// Why `line` is not a catalogue record, or "" when it is one.
std::string judge(const std::string& line) {
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(line, ec);
  if (ec || !parsed.is_object()) return "not a JSON object";
  const auto& record = parsed.as_object();
  std::vector<std::string> keys;
  for (const auto& member : record) keys.emplace_back(member.key());
  if (keys != std::vector<std::string>{"timestamp", "level", "fields", "target"}) return "keys differ";
  const auto* fields = record.at("fields").if_object();
  if (fields == nullptr || fields->empty() || fields->begin()->key() != "message") return "no message first";
  const auto* message = fields->begin()->value().if_string();
  if (message == nullptr) return "message is not text";
  for (const CatalogueRecord& known : catalogue()) {
    if (known.message != *message) continue;
    if (record.at("level") != known.level.c_str() || record.at("target") != known.target.c_str()) {
      return "level or target differs";
    }
    std::vector<std::string> names;
    for (auto it = std::next(fields->begin()); it != fields->end(); ++it) {
      names.emplace_back(it->key());
      // Only backoff_ms is a number; every other field is text.
      if (it->value().is_string() == (it->key() == "backoff_ms")) return "field " + names.back() + " has the wrong type";
    }
    if (names != known.fields) return "fields differ";
    return "";
  }
  return "not in the catalogue";
}

// The translator lost and back, subscribers plain, compressed and filtered, a refused upgrade, a
// lagging reader, closes and vanishings, both listeners' routes, and the end, at the most verbose
// level: the full life of a service that an operator configured with the basic keys only.
class DefaultSettings : public ::testing::Test {
protected:
  void SetUp() override {
    ServiceOptions options;
    options.env = {"QUARRYWIND_LOG=trace"};
    options.environment_send_backend = false;
    // Any bytes serve as a raw-content dictionary.
    dictionary = std::filesystem::temp_directory_path() / ("qw-contract-" + std::to_string(::getpid()) + ".dict");
    std::ofstream(dictionary) << event_json(0) << event_json(1);
    options.extra_server_toml = "per_subscriber_buffer = 1024\nzstd_dict_path = \"" + dictionary.string() + "\"\n";
    svc = std::make_unique<Service>(options);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << svc->child->out();
    svc.reset();
    std::filesystem::remove(dictionary);
  }
  std::filesystem::path dictionary;
  std::unique_ptr<Service> svc;
};

TEST_F(DefaultSettings, WritesOnlyCatalogueRecordsThroughAWholeLife) {
  // No translator yet: the link backs off.
  ASSERT_TRUE(svc->wait_for_records("UDS connect failed; backing off"));
  auto translator = std::make_unique<FakeTranslator>(svc->ipc_path);
  ASSERT_TRUE(translator->accept(10s));
  ASSERT_TRUE(svc->wait_for_records("UDS client connected"));

  WsClient plain, compressed, filtered, slow;
  slow.set_receive_buffer(4096);
  ASSERT_TRUE(plain.connect(svc->ws_port, "/subscribe"));
  ASSERT_TRUE(compressed.connect(svc->ws_port, "/subscribe?compress=true"));
  ASSERT_TRUE(filtered.connect(svc->ws_port, "/subscribe?wantedKinds=edit&wantedLanguages=de"));
  ASSERT_TRUE(slow.connect(svc->ws_port, "/subscribe"));
  int status = 0;
  WsClient refused;
  EXPECT_FALSE(refused.connect(svc->ws_port, "/subscribe?compress=true&compress=false", &status));
  EXPECT_EQ(status, 400);
  ASSERT_TRUE(eventually([&] { return svc->metric("quarrywind_server_subscribers_connected") == 4; }));

  // More than the slow reader's buffer can hold while it reads nothing; the others keep up.
  const std::string padding(2000, 'p');
  for (int sent = 0; sent < 3000;) {
    const int batch_end = sent + 250;
    for (; sent < batch_end; ++sent) ASSERT_TRUE(translator->send_frame(event_json(sent, "create", "public", "a.example", "[\"en\"]", padding)));
    for (int i = batch_end - 250; i < batch_end; ++i) {
      ASSERT_TRUE(plain.read()) << i;
      ASSERT_TRUE(compressed.read()) << i;
    }
  }
  ASSERT_TRUE(translator->send_frame(event_json(3000, "edit", "public", "a.example", "[\"de\"]")));
  ASSERT_TRUE(filtered.read());
  ASSERT_TRUE(eventually([&] {
    slow.read(100ms);
    return svc->metric("quarrywind_server_subscriber_dropouts_total{reason=\"lagged\"}") > 0;
  }));

  plain.close();
  compressed.drop();
  ASSERT_TRUE(eventually([&] { return svc->metric("quarrywind_server_subscribers_connected") == 2; }));

  // A frame longer than any the service takes ends the link; the translator goes and comes back.
  ASSERT_TRUE(translator->send("\xff\xff\xff\xff"));
  ASSERT_TRUE(svc->wait_for_records("UDS read error"));
  ASSERT_TRUE(translator->accept(10s));
  translator->close_connection();
  ASSERT_TRUE(svc->wait_for_records("UDS EOF"));
  translator.reset();
  ASSERT_TRUE(svc->wait_for_records("UDS connect failed; backing off", 2));
  EXPECT_EQ(svc->metrics_get("/health").status, 503);

  // The signal's default action ends the service at once, with no record of its own.
  svc->child->kill(SIGTERM);
  ASSERT_EQ(svc->child->wait(10s), 128 + SIGTERM);

  std::map<std::string, std::size_t> seen;
  for (const std::string& line : svc->child->out_lines()) {
    const std::string why = judge(line);
    EXPECT_EQ(why, "") << line;
    ++seen[json_field(line, "message").value_or("")];
  }
  // The life above did reach the records it was meant to.
  for (const char* message : {"quarrywind-server starting", "loaded zstd dict from path", "subscribe upgrade",
                              "UDS read loop ended; will reconnect", "UDS read error", "UDS EOF"}) {
    EXPECT_GT(seen[message], 0u) << message;
  }
}

// The metric families and their help texts, after a life that touched every one of them.
TEST_F(DefaultSettings, ExposesExactlyTheSixFamilies) {
  FakeTranslator translator(svc->ipc_path);
  ASSERT_TRUE(translator.accept(10s));
  ASSERT_TRUE(svc->wait_for_records("UDS client connected"));
  WsClient plain, compressed;
  ASSERT_TRUE(plain.connect(svc->ws_port, "/subscribe"));
  ASSERT_TRUE(compressed.connect(svc->ws_port, "/subscribe?compress=true"));
  ASSERT_TRUE(eventually([&] { return svc->metric("quarrywind_server_subscribers_connected") == 2; }));
  ASSERT_TRUE(translator.send_frame(event_json(1)));
  ASSERT_TRUE(translator.send_frame("not an event"));
  ASSERT_TRUE(plain.read());
  ASSERT_TRUE(compressed.read());
  translator.close_connection();
  ASSERT_TRUE(eventually([&] { return svc->metric("quarrywind_server_translator_connected") == 0; }));

  const std::string body = svc->metrics_get("/metrics").body;
  std::vector<std::string> comments;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) comments.push_back(line);
  }
  const std::vector<std::string> expected = {
      "# HELP quarrywind_server_bytes_sent_total Total bytes written to subscribers (post-compression)",
      "# TYPE quarrywind_server_bytes_sent_total counter",
      "# HELP quarrywind_server_events_sent_total Events written to subscribers",
      "# TYPE quarrywind_server_events_sent_total counter",
      "# HELP quarrywind_server_subscriber_dropouts_total Subscriber disconnects, by reason",
      "# TYPE quarrywind_server_subscriber_dropouts_total counter",
      "# HELP quarrywind_server_subscribers_connected Currently connected WebSocket subscribers",
      "# TYPE quarrywind_server_subscribers_connected gauge",
      "# HELP quarrywind_server_subscribers_total Total subscriber connections accepted (lifetime counter)",
      "# TYPE quarrywind_server_subscribers_total counter",
      "# HELP quarrywind_server_translator_connected 1 if UDS to translator is connected",
      "# TYPE quarrywind_server_translator_connected gauge",
  };
  EXPECT_EQ(comments, expected) << body;
  // The only reason a disconnect was counted under here.
  EXPECT_NE(body.find("quarrywind_server_subscriber_dropouts_total{reason=\"uds_disconnected\"} 1\n"), std::string::npos)
      << body;
}

// Each listener answers its own routes and 404 with an empty body for anything else.
TEST_F(DefaultSettings, EachListenerAnswersOnlyItsRoutes) {
  struct Case {
    bool metrics_listener;
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {false, "GET", "/subscribe", 400},  // not an upgrade
      {false, "POST", "/subscribe", 405},
      {false, "GET", "/metrics", 404},
      {false, "GET", "/health", 404},
      {false, "GET", "/dictionary", 404},
      {false, "GET", "/events", 404},
      {false, "GET", "/", 404},
      {true, "GET", "/metrics", 200},
      {true, "GET", "/health", 503},  // no translator
      {true, "HEAD", "/health", 503},
      {true, "POST", "/health", 405},
      {true, "GET", "/subscribe", 404},
      {true, "GET", "/dictionary", 404},
      {true, "GET", "/stalled", 404},
      {true, "GET", "/", 404},
  };
  for (const Case& c : cases) {
    const auto answer =
        http_request(c.metrics_listener ? svc->metrics_port : svc->ws_port, c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(answer.body, "") << c.target;
    }
    if (c.status == 405) {
      EXPECT_EQ(answer.headers.at("allow"), "GET,HEAD") << c.target;
    }
  }
}

}  // namespace
}  // namespace qw::test
