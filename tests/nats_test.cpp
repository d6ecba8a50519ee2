// Nodes fed over NATS, against a real nats-server on loopback: one publishing node beside the
// (fake) translator, edges that take their events from NATS, subscribers on every node.
#include "ipc.hpp"
#include "metrics/metrics.hpp"
#include "nats/edge.hpp"
#include "ring.hpp"
#include "support/events.hpp"
#include "support/nats_server.hpp"
#include "support/service.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <regex>

namespace qw::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSubject = "quarrywind.test";

#define SKIP_WITHOUT_NATS_SERVER() \
  if (!NatsServer::binary()) GTEST_SKIP() << "nats-server is not installed (scripts/setup.sh installs it)"

ServiceOptions node(const std::string& mode, const std::string& servers, const std::string& extra = "",
                    EnvChanges env = {}) {
  ServiceOptions options;
  options.extra_toml = "[nats]\nmode = \"" + mode + "\"\nservers = [\"" + servers + "\"]\nsubject = \"" + kSubject +
                       "\"\n" + extra;
  options.env = std::move(env);
  return options;
}

bool healthy(Service& svc) {
  return eventually([&] { return svc.metrics_get("/health").status == 200; }, 15s);
}

std::unique_ptr<WsClient> subscribe(Service& svc) {
  EXPECT_TRUE(svc.wait_for_records("WS server listening on /subscribe"));
  auto client = std::make_unique<WsClient>();
  EXPECT_TRUE(client->connect(svc.ws_port, "/subscribe"));
  EXPECT_TRUE(eventually([&] { return svc.metric("quarrywind_server_subscribers_connected") == 1; }));
  return client;
}

// Reads until `expected` has arrived in order; the first difference or a silence fails.
void expect_messages(WsClient& client, const std::vector<std::string>& expected, const std::string& who) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto m = client.read(10s);
    ASSERT_TRUE(m) << who << ": nothing after " << i << " of " << expected.size();
    ASSERT_EQ(m->data, expected[i]) << who << ": message " << i;
  }
}

// A publishing node with its fake translator connected.
struct Publisher {
  explicit Publisher(ServiceOptions options) : svc(std::move(options)), translator(svc.ipc_path) {
    EXPECT_TRUE(translator.accept(10s));
    EXPECT_TRUE(svc.wait_for_records("UDS client connected"));
  }
  void send(const std::vector<std::string>& payloads) {
    for (const auto& p : payloads) ASSERT_TRUE(translator.send_frame(p));
  }
  Service svc;
  FakeTranslator translator;
};

std::vector<std::string> events(int first, int count, const std::string& text = "hello") {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) out.push_back(event_json(i, "create", "public", "node-a.example",
                                                                       "[\"en\"]", text));
  return out;
}

TEST(Nats, OnePublisherThreeEdgesDeliverExactlyWhatTheTranslatorWrote) {
  SKIP_WITHOUT_NATS_SERVER();
  // Credentials: the edges carry them in the URL, the publisher in the file and the environment.
  NatsServer nats("authorization {\n  user: quarry\n  password: s3cret-pw\n}\n");
  const std::string port = std::to_string(nats.port);
  Publisher publisher(node("publish", "nats://127.0.0.1:" + port, "user = \"quarry\"\n",
                           {"QUARRYWIND_NATS_PASSWORD=s3cret-pw"}));
  std::vector<std::unique_ptr<Service>> edges;
  for (int i = 0; i < 3; ++i) {
    edges.push_back(std::make_unique<Service>(node("edge", "nats://quarry:s3cret-pw@127.0.0.1:" + port)));
  }
  for (auto& edge : edges) ASSERT_TRUE(healthy(*edge));
  ASSERT_TRUE(eventually([&] { return publisher.svc.metric("quarrywind_server_nats_connected") == 1; }));

  std::vector<std::unique_ptr<WsClient>> clients;
  for (auto& edge : edges) clients.push_back(subscribe(*edge));
  auto local = subscribe(publisher.svc);

  // Valid events of every size up to the frame limit, and payloads no subscriber receives.
  std::vector<std::string> sent = events(0, 300);
  std::string largest = event_json(300);
  largest.resize(ipc::MAX_FRAME_BYTES, ' ');
  sent.push_back(largest);
  std::vector<std::string> delivered = sent;
  sent.insert(sent.begin() + 100, "not an event");
  sent.insert(sent.begin() + 200, "");
  publisher.send(sent);

  expect_messages(*local, delivered, "publisher");
  for (std::size_t i = 0; i < clients.size(); ++i) expect_messages(*clients[i], delivered, "edge " + std::to_string(i));
  const auto total = static_cast<std::int64_t>(sent.size());
  EXPECT_EQ(publisher.svc.metric("quarrywind_server_nats_messages_forwarded_total"), total);
  for (auto& edge : edges) {
    EXPECT_TRUE(eventually([&] { return edge->metric("quarrywind_server_nats_messages_received_total") == total; }));
    EXPECT_EQ(edge->metric("quarrywind_server_translator_connected"), 1);
    EXPECT_EQ(edge->metric("quarrywind_server_nats_connected"), 1);
  }
  // Nothing was dropped, and a publisher shows no edge's counters.
  for (const char* family :
       {"quarrywind_server_nats_messages_dropped_total", "quarrywind_server_nats_messages_received_total"}) {
    EXPECT_EQ(publisher.svc.metrics_get("/metrics").body.find(family), std::string::npos) << family;
  }

  // An edge killed and started again comes back and serves new subscribers.
  clients[1].reset();
  edges[1]->child->kill(SIGKILL);
  edges[1]->restart();
  ASSERT_TRUE(healthy(*edges[1]));
  clients[1] = subscribe(*edges[1]);
  const auto more = events(1000, 20);
  publisher.send(more);
  for (std::size_t i = 0; i < clients.size(); ++i) expect_messages(*clients[i], more, "edge " + std::to_string(i));

  // No record shows the password, though every node logged the server it connected to.
  for (Service* svc : {&publisher.svc, edges[0].get(), edges[1].get(), edges[2].get()}) {
    EXPECT_FALSE(svc->records("NATS connected").empty());
    EXPECT_EQ(json_field(svc->records("NATS connected")[0], "server"), nats.url());
    EXPECT_EQ(svc->child->out().find("s3cret"), std::string::npos);
  }
}

TEST(Nats, ServerRestartReconnectsEveryNodeAndHealthTellsTheTruth) {
  SKIP_WITHOUT_NATS_SERVER();
  NatsServer nats;
  // Nothing held while NATS is away: what cannot be sent is dropped and counted at once.
  Publisher publisher(node("publish", nats.url(), "reconnect_buffer_bytes = 0\n"));
  Service edge_a(node("edge", nats.url())), edge_b(node("edge", nats.url()));
  ASSERT_TRUE(healthy(edge_a) && healthy(edge_b));
  auto a = subscribe(edge_a), b = subscribe(edge_b), local = subscribe(publisher.svc);
  publisher.send(events(0, 5));
  expect_messages(*a, events(0, 5), "edge a");

  nats.stop();
  for (Service* edge : {&edge_a, &edge_b}) {
    ASSERT_TRUE(eventually([&] { return edge->metrics_get("/health").status == 503; }));
    EXPECT_EQ(edge->metrics_get("/health").body, "translator disconnected\n");
    EXPECT_EQ(edge->metric("quarrywind_server_translator_connected"), 0);
    EXPECT_EQ(edge->metric("quarrywind_server_nats_connected"), 0);
  }
  ASSERT_TRUE(eventually([&] { return publisher.svc.metric("quarrywind_server_nats_connected") == 0; }));
  // The publisher's own link and subscribers carry on; what NATS misses is counted and logged once.
  EXPECT_EQ(publisher.svc.metrics_get("/health").status, 200);
  publisher.send(events(5, 7));
  expect_messages(*local, events(0, 12), "publisher");
  EXPECT_TRUE(eventually([&] {
    return publisher.svc.metric("quarrywind_server_nats_messages_dropped_total{reason=\"disconnected\"}") == 7;
  }));
  // The count is read over HTTP, the record through the child's output: wait for the record.
  ASSERT_TRUE(publisher.svc.wait_for_records("NATS forwarding failed; dropping events"));
  auto failures = publisher.svc.records("NATS forwarding failed; dropping events");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(json_field(failures[0], "reason"), "disconnected");
  EXPECT_TRUE(edge_a.wait_for_records("NATS connect failed; backing off"));

  ASSERT_TRUE(nats.start());
  for (Service* edge : {&edge_a, &edge_b}) {
    ASSERT_TRUE(healthy(*edge));
    EXPECT_EQ(edge->metric("quarrywind_server_translator_connected"), 1);
    EXPECT_TRUE(edge->wait_for_records("NATS reconnected"));
  }
  ASSERT_TRUE(eventually([&] { return publisher.svc.metric("quarrywind_server_nats_connected") == 1; }, 15s));
  publisher.send(events(12, 5));
  expect_messages(*a, events(12, 5), "edge a");
  expect_messages(*b, events(0, 5), "edge b");
  expect_messages(*b, events(12, 5), "edge b");
  ASSERT_TRUE(publisher.svc.wait_for_records("NATS forwarding resumed"));
  EXPECT_EQ(json_field(publisher.svc.records("NATS forwarding resumed")[0], "dropped"), "7");
}

TEST(Nats, SlowEdgeLosesEventsWithoutSlowingTheOthers) {
  SKIP_WITHOUT_NATS_SERVER();
  // The server gives up on a client that has 1 MB waiting or cannot take it within 300 ms.
  NatsServer nats("max_pending: 1MB\nwrite_deadline: \"300ms\"\n");
  Publisher publisher(node("publish", nats.url()));
  Service fast(node("edge", nats.url())), slow(node("edge", nats.url()));
  ASSERT_TRUE(healthy(fast) && healthy(slow));
  auto fast_client = subscribe(fast);
  auto slow_client = subscribe(slow);

  // The slow edge stops reading altogether while a burst goes through.
  ::kill(slow.child->pid(), SIGSTOP);
  // In steps that the fast edge's own subscriber keeps up with.
  const std::string padding(2000, 'p');
  for (int first = 0; first < 6000; first += 500) {
    const auto step = events(first, 500, padding);
    publisher.send(step);
    expect_messages(*fast_client, step, "fast edge");
  }
  EXPECT_EQ(publisher.svc.metric("quarrywind_server_nats_messages_dropped_total{reason=\"lagged\"}"), -1);
  ::kill(slow.child->pid(), SIGCONT);

  // The server gave up on the slow edge: it delivers what it had in hand, reconnects, and
  // goes on with what comes next, in order.
  ASSERT_TRUE(slow.wait_for_records("NATS reconnected", 1, 15s));
  ASSERT_TRUE(healthy(slow));
  publisher.send(events(7000, 3));
  int received = 0, last = -1;
  const std::regex id_pattern("\"id\":\"(\\d+)\"");
  while (last != 7002) {
    auto m = slow_client->read(10s);
    ASSERT_TRUE(m) << "slow edge: nothing after id " << last;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(m->data, id, id_pattern));
    const int n = std::stoi(id[1]);
    ASSERT_GT(n, last);
    ASSERT_TRUE(n < 6000 || n == last + 1 || (n == 7000 && last < 6000)) << n << " after " << last;
    if (n < 6000) ++received;
    last = n;
  }
  EXPECT_LT(received, 6000);
  expect_messages(*fast_client, events(7000, 3), "fast edge");
}

TEST(Nats, TlsWithClientCertificatesAndAToken) {
  SKIP_WITHOUT_NATS_SERVER();
  // A CA of the test's own signs the server's and the nodes' certificates.
  const auto dir = std::filesystem::temp_directory_path() / ("qw-nats-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "make.sh") << "set -e\nkey='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
                                    "openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj /CN=qw-test-ca\n"
                                    "echo subjectAltName=IP:127.0.0.1 > san.cnf\n"
                                    "for who in server node; do\n"
                                    "  openssl req $key -keyout $who.key -out $who.csr -subj /CN=127.0.0.1\n"
                                    "  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                                    "-extfile san.cnf -out $who.pem\n"
                                    "done\n";
  ASSERT_EQ(std::system(("cd '" + dir.string() + "' && bash make.sh >/dev/null 2>&1").c_str()), 0);
  const std::string files = (dir / "").string();
  NatsServer nats("tls {\n  cert_file: \"" + files + "server.pem\"\n  key_file: \"" + files +
                  "server.key\"\n  ca_file: \"" + files + "ca.pem\"\n  verify: true\n}\n"
                  "authorization { token: \"t0ken-42\" }\n");
  const std::string tls = "tls_ca_file = \"" + files + "ca.pem\"\ntls_cert_file = \"" + files +
                          "node.pem\"\ntls_key_file = \"" + files + "node.key\"\n";
  Publisher publisher(node("publish", nats.url(), tls, {"QUARRYWIND_NATS_TOKEN=t0ken-42"}));
  Service edge(node("edge", nats.url(), tls + "token = \"t0ken-42\"\n"));
  // Without the CA the server cannot be verified: the edge keeps trying and stays unhealthy.
  Service stranger(node("edge", nats.url(), "tls_required = true\ntoken = \"t0ken-42\"\n"));
  ASSERT_TRUE(healthy(edge));
  ASSERT_TRUE(eventually([&] { return publisher.svc.metric("quarrywind_server_nats_connected") == 1; }));
  auto client = subscribe(edge);
  publisher.send(events(0, 3));
  expect_messages(*client, events(0, 3), "edge");
  EXPECT_TRUE(stranger.wait_for_records("NATS connection given up; replacing it", 2));
  EXPECT_EQ(stranger.metrics_get("/health").status, 503);
  EXPECT_EQ(stranger.metric("quarrywind_server_nats_connected"), 0);
  EXPECT_EQ(edge.child->out().find("t0ken-42"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// A plain NATS client of the test's own, to put on the subject what no translator would write.
struct RawNatsClient {
  explicit RawNatsClient(const std::string& url) { EXPECT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK); }
  ~RawNatsClient() { natsConnection_Destroy(nc); }
  void publish(const std::string& bytes) {
    EXPECT_EQ(natsConnection_Publish(nc, kSubject, bytes.data(), static_cast<int>(bytes.size())), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc), NATS_OK);
  }
  natsConnection* nc = nullptr;
};

// Two users, "barred" and "allowed"; `denied` lists those that may not subscribe to the subject.
std::string users_config(const std::vector<std::string>& denied) {
  std::string config = "authorization {\n  users = [\n";
  for (const char* user : {"barred", "allowed"}) {
    config += std::string("    {user: ") + user + ", password: pw-" + user;
    if (std::find(denied.begin(), denied.end(), user) != denied.end()) {
      config += std::string(", permissions: {subscribe: {deny: [\"") + kSubject + "\"]}}";
    }
    config += "}\n";
  }
  return config + "  ]\n}\n";
}

std::string user_url(const NatsServer& nats, const std::string& user) {
  return "nats://" + user + ":pw-" + user + "@127.0.0.1:" + std::to_string(nats.port);
}

TEST(Nats, AnEdgeIsHealthyOnlyWhileTheServerLetsItSubscribe) {
  SKIP_WITHOUT_NATS_SERVER();
  NatsServer nats(users_config({"barred"}));
  Service barred(node("edge", user_url(nats, "barred"))), allowed(node("edge", user_url(nats, "allowed")));
  ASSERT_TRUE(healthy(allowed));

  // Connected but refused: unhealthy, and says why, once.
  ASSERT_TRUE(barred.wait_for_records("NATS subscribe refused"));
  EXPECT_FALSE(eventually([&] { return barred.metrics_get("/health").status != 503; }, 2s));
  EXPECT_EQ(barred.metrics_get("/health").body, "translator disconnected\n");
  EXPECT_LE(barred.metric("quarrywind_server_translator_connected"), 0);
  EXPECT_EQ(barred.metric("quarrywind_server_nats_connected"), 1);
  const auto refusals = barred.records("NATS subscribe refused");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(json_field(refusals[0], "level"), "ERROR");
  EXPECT_EQ(json_field(refusals[0], "target"), "quarrywind_server::nats");
  EXPECT_EQ(json_field(refusals[0], "subject"), kSubject);
  EXPECT_NE(json_field(refusals[0], "error").value_or("").find("Permissions Violation"), std::string::npos);
  EXPECT_TRUE(barred.records("NATS edge subscribed").empty());

  // Permissions withdrawn from a subscribed edge by a reload: the server drops the subscription.
  nats.configure(users_config({"barred", "allowed"}));
  ASSERT_TRUE(nats.reload());
  ASSERT_TRUE(eventually([&] { return allowed.metrics_get("/health").status == 503; }));
  EXPECT_EQ(allowed.metric("quarrywind_server_translator_connected"), 0);
  ASSERT_TRUE(allowed.wait_for_records("NATS subscribe refused"));
  EXPECT_EQ(json_field(allowed.records("NATS subscribe refused")[0], "subject"), kSubject);

  // Granted meanwhile, the subscriptions the client library renews on reconnecting are taken.
  nats.stop();
  nats.configure(users_config({}));
  ASSERT_TRUE(nats.start());
  for (Service* edge : {&barred, &allowed}) {
    ASSERT_TRUE(healthy(*edge));
    EXPECT_EQ(edge->metric("quarrywind_server_translator_connected"), 1);
  }
  for (Service* edge : {&barred, &allowed}) EXPECT_EQ(edge->records("NATS subscribe refused").size(), 1u);
  EXPECT_EQ(barred.records("NATS edge subscribed").size(), 1u);
  EXPECT_EQ(allowed.records("NATS edge subscribed").size(), 2u);
  auto from_barred = subscribe(barred), from_allowed = subscribe(allowed);
  RawNatsClient publisher(user_url(nats, "allowed"));
  publisher.publish(event_json(1));
  expect_messages(*from_barred, {event_json(1)}, "edge once barred");
  expect_messages(*from_allowed, {event_json(1)}, "edge refused at the reload");
}

TEST(NatsEdge, RecognisesTheServersRefusalOfItsSubscription) {
  const struct {
    const char* error;
    bool refuses;
  } cases[] = {
      {"Permissions Violation for Subscription to \"quarrywind.test\"", true},
      {"Permissions Violation for Subscription to \"quarrywind.test\" using queue \"q\"", true},
      {"Permissions Violation for Subscription to \"quarrywind.test\" (sid \"1\")", true},  // withdrawn at reload
      {"permissions violation for subscription to \"quarrywind.test\"", true},
      {"Permissions Violation for Subscription to \"quarrywind.test.more\"", false},
      {"Permissions Violation for Subscription to \"quarrywind\"", false},
      {"Permissions Violation for Subscription to \"Quarrywind.test\"", false},
      {"Permissions Violation for Publish to \"quarrywind.test\"", false},
      {"Authorization Violation", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refuses_subscription(c.error, kSubject), c.refuses) << c.error;
}

TEST(Nats, FrameLimitHoldsOnBothSides) {
  SKIP_WITHOUT_NATS_SERVER();
  {
    // An edge refuses what the translator link would refuse, even when NATS lets it through.
    NatsServer roomy("max_payload: 2MB\n");
    Service edge(node("edge", roomy.url()));
    ASSERT_TRUE(healthy(edge));
    auto client = subscribe(edge);
    RawNatsClient raw(roomy.url());
    std::string largest = event_json(1);
    largest.resize(ipc::MAX_FRAME_BYTES, ' ');
    raw.publish(std::string(ipc::MAX_FRAME_BYTES + 1, '{'));
    raw.publish("{\"kind\":\"create\"");
    raw.publish(largest);
    raw.publish(event_json(2));
    expect_messages(*client, {largest, event_json(2)}, "edge");
    EXPECT_EQ(edge.metric("quarrywind_server_nats_messages_dropped_total{reason=\"too_large\"}"), 1);
    EXPECT_EQ(edge.metric("quarrywind_server_nats_messages_received_total"), 3);
  }
  {
    // A publisher whose NATS takes less than a frame counts what it could not send, and goes on.
    NatsServer tight("max_payload: 65536\n");
    Publisher publisher(node("publish", tight.url()));
    ASSERT_TRUE(eventually([&] { return publisher.svc.metric("quarrywind_server_nats_connected") == 1; }));
    RawNatsClient raw(tight.url());
    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, raw.nc, kSubject), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(raw.nc), NATS_OK);
    std::string big = event_json(1);
    big.resize(100000, ' ');
    publisher.send({big, event_json(2)});
    natsMsg* msg = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&msg, sub, 10000), NATS_OK);
    EXPECT_EQ(std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))), event_json(2));
    natsMsg_Destroy(msg);
    natsSubscription_Destroy(sub);
    EXPECT_EQ(publisher.svc.metric("quarrywind_server_nats_messages_dropped_total{reason=\"too_large\"}"), 1);
    EXPECT_EQ(publisher.svc.metric("quarrywind_server_nats_messages_forwarded_total"), 1);
  }
}

TEST(EdgeIntake, AppliesTheFrameLimitAndPassesBytesUnchanged) {
  Ring ring(1024);
  std::uint64_t position = ring.subscribe();
  metrics::Registry registry;
  EdgeIntake intake(publishing_sink(ring), registry);
  const std::string at_limit(ipc::MAX_FRAME_BYTES, 'x');
  EXPECT_TRUE(intake.take(""));
  EXPECT_TRUE(intake.take(at_limit));
  EXPECT_FALSE(intake.take(at_limit + "y"));
  EXPECT_TRUE(intake.take(std::string("a\0b", 3)));
  std::vector<PayloadPtr> got;
  EXPECT_EQ(ring.take(position, got, 10, 1 << 30), 0u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->bytes(), "");
  EXPECT_EQ(got[1]->bytes(), at_limit);
  EXPECT_EQ(got[2]->bytes(), std::string_view("a\0b", 3));
  EXPECT_EQ(registry.nats_received.value(), 3u);
  EXPECT_EQ(registry.nats_drop(metrics::NatsDrop::too_large).value(), 1u);
}

}  // namespace
}  // namespace qw::test
