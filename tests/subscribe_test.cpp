// Subscribers end to end: fake translator → real service → independent WebSocket clients.
#include "support/events.hpp"
#include "support/service.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <zdict.h>
#include <zstd.h>

#include <fstream>
#include <random>
#include <regex>
#include <thread>

namespace qw::test {
namespace {

using namespace std::chrono_literals;

// Drives the real service from both ends: frames enter through a fake translator's socket, and
// what WebSocket clients, HTTP answers, metrics and log records show is compared with exact
// expected values. Apart from the bind-failure test, tests start from a Rig, whose translator link
// and listener are up once it is built. Tests that publish first open their clients, then wait
// until the connected gauge shows them, and only then send, because a subscriber gets nothing
// published before it was registered. The same gauge, polled after a client goes, shows that the
// service noticed the departure.
std::int64_t metric(Service& svc, const std::string& sample) { return svc.metric(sample); }

// Polls for exactly n, so an unexpected extra connection fails as well as a missing one. A
// client's finished handshake does not prove that the service has registered it yet; the gauge
// does.
bool wait_subscribers(Service& svc, std::int64_t n) {
  return eventually([&] { return metric(svc, "quarrywind_server_subscribers_connected") == n; });
}

// A service with a connected fake translator.
struct Rig {
  // Returns only after the link is accepted and both log records are seen, so a test can subscribe
  // and send at once. EXPECT is used because ASSERT returns from its function, which a constructor
  // does not allow.
  explicit Rig(ServiceOptions options = {}) : svc(options), translator(svc.ipc_path) {
    EXPECT_TRUE(translator.accept(10s));
    EXPECT_TRUE(svc.wait_for_records("UDS client connected"));
    EXPECT_TRUE(svc.wait_for_records("WS server listening on /subscribe"));
  }
  // The query carries its own leading "?". A failed connect is recorded as a test failure, but the
  // client is still returned, so the result is never null.
  std::unique_ptr<WsClient> subscribe(const std::string& query = "") {
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->connect(svc.ws_port, "/subscribe" + query));
    return c;
  }
  // Must stay declared before translator, whose construction reads svc.ipc_path; destruction runs
  // in reverse, so the translator goes first.
  Service svc;
  FakeTranslator translator;
};

TEST(Subscribe, TextSubscriberReceivesExactBytesAndNothingInvalid) {
  Rig rig;
  auto early = rig.subscribe();
  ASSERT_TRUE(wait_subscribers(rig.svc, 1));

  // The author's text mixes a JSON escape (six plain characters) with the raw UTF-8 bytes of the
  // same letter. Parsing and writing the event anew would probably unify them, so equality below
  // shows that the payload passes through verbatim.
  const std::string first = event_json(1, "create", "public", "node-a.example", "[\"en\"]", "caf\\u00e9 \xC3\xA9");
  const std::string with_newline = event_json(2) + "\n";
  rig.translator.send_frame(first);
  rig.translator.send_frame(with_newline);
  rig.translator.send_frame("{\"time_us\":1}");               // missing fields
  rig.translator.send_frame(event_json(3) + " x");            // trailing text
  rig.translator.send_frame("");                              // empty payload
  rig.translator.send_frame(event_json(4, "create", "public", "n", "[]", "\xff"));  // invalid UTF-8
  auto a = early->read();
  auto b = early->read();
  // ASSERT, because the lines below dereference both results and a timed-out read gives an empty
  // one.
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->binary);
  EXPECT_EQ(a->data, first);
  EXPECT_EQ(b->data, with_newline);

  // A late subscriber gets only what is published after it subscribed.
  auto late = rig.subscribe();
  // Without this wait event 5 could be published before the late client is registered, and its
  // read would time out.
  ASSERT_TRUE(wait_subscribers(rig.svc, 2));
  rig.translator.send_frame(event_json(5));
  // This is the early client's next message after the newline event, so it also proves that the
  // four bad frames in between were dropped.
  EXPECT_EQ(early->read()->data, event_json(5));
  EXPECT_EQ(late->read()->data, event_json(5));
  // A short time-out is the expected result here: nothing may follow event 5.
  EXPECT_FALSE(early->read(300ms));
}

// Trains a zstd dictionary on made-up events, writes it to events.dict in dir, which must exist,
// and returns the same bytes, so a test can check the service's output against the dictionary the
// service loaded.
std::string train_dictionary(const std::filesystem::path& dir) {
  std::string samples;
  std::vector<std::size_t> sizes;
  // A fixed seed, so repeated runs of one build train on the same samples.
  std::mt19937 rng(7);
  const char* kinds[] = {"create", "boost", "edit", "delete"};
  for (int i = 0; i < 2000; ++i) {
    auto e = event_json(i, kinds[rng() % 4], "public", "node-" + std::to_string(rng() % 20) + ".example",
                        "[\"en\"]", "sample text number " + std::to_string(rng()));
    // The trainer wants all samples back to back in one buffer, with their lengths in a parallel
    // array; both must grow together.
    samples += e;
    sizes.push_back(e.size());
  }
  // 16 KiB is only the capacity. The trainer returns the length it really used, and the string is
  // cut to that below.
  std::string dict(16 * 1024, '\0');
  std::size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(),
                                        static_cast<unsigned>(sizes.size()));
  EXPECT_FALSE(ZDICT_isError(n)) << ZDICT_getErrorName(n);
  dict.resize(n);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before a service opens it.
  std::ofstream(dir / "events.dict", std::ios::binary) << dict;
  return dict;
}

TEST(Subscribe, LargestFramesAndFramesInSingleBytesArriveExactly) {
  Rig rig;
  auto client = rig.subscribe();
  ASSERT_TRUE(wait_subscribers(rig.svc, 1));
  // A valid event padded with white space to exactly the frame limit.
  std::string big = event_json(1);
  // 1048576 bytes is 1 MiB, JSON text and padding together. White space after the object keeps it
  // valid JSON, so only the size is tested.
  big.resize(1048576, ' ');
  ASSERT_TRUE(rig.translator.send_frame(big));
  const std::string small = event_json(2, "edit", "unlisted", "n\u00e9", "[]", "byte by byte");
  // The bytes produced by frame() go out one per send, so the service has to put a frame together
  // from partial reads, its framing bytes included.
  for (char c : frame(small)) ASSERT_TRUE(rig.translator.send(std::string(1, c)));
  auto a = client->read(10s);
  auto b = client->read(10s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, big);
  EXPECT_EQ(b->data, small);
}

TEST(Subscribe, BindFailureEndsStartupAfterTheMetricsListener) {
  // Must live to the end of the test: while it runs, its port is the one the second process fails
  // to bind.
  Service holder;  // holds its own ws port
  ServiceOptions options;
  // This instance only supplies a directory and a metrics port. Its own process is dropped next,
  // so that the one started by hand below can bind that port.
  options.wait_until_listening = false;
  Service svc(options);
  svc.child.reset();
  std::string config = "[server]\nipc_socket_path = \"" + (svc.dir / "t.sock").string() +
                       "\"\nws_bind = \"127.0.0.1:" + std::to_string(holder.ws_port) +
                       "\"\n[server.metrics]\nbind = \"127.0.0.1:" + std::to_string(svc.metrics_port) + "\"\n";
  // Opening an output file does not create missing directories; this call does, and it does
  // nothing if the directory is already there.
  std::filesystem::create_directories(svc.dir);
  std::ofstream(svc.dir / "busy.toml") << config;
  auto r = run({binary("quarrywind-server"), "--config", (svc.dir / "busy.toml").string()});
  EXPECT_EQ(r.status, 1);
  // 98 is EADDRINUSE on Linux, so the exact text ties this test to that platform.
  EXPECT_EQ(r.err, "Error: Address already in use (os error 98)\n");
  // The metrics record shows that startup got past that listener before the WebSocket bind failed,
  // so the exit status comes from the intended step.
  EXPECT_NE(r.out.find("server metrics + health listening"), std::string::npos) << r.out;
  // The metrics port is free again once the process has exited.
  EXPECT_TRUE(port_is_free(svc.metrics_port));
}

TEST(Subscribe, CompressedSubscribersGetIdenticalZstdFramesMadeWithTheDictionary) {
  // The process ID keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qw-dict-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string dict = train_dictionary(dir);
  ServiceOptions options;
  options.extra_server_toml = "zstd_dict_path = \"" + (dir / "events.dict").string() + "\"\n";
  Rig rig(options);
  EXPECT_EQ(rig.svc.records("loaded zstd dict from path").size(), 1u);
  EXPECT_EQ(http_request(rig.svc.ws_port, "GET", "/dictionary").status, 404);  // served only when switched on
  auto one = rig.subscribe("?compress=1");
  // Uses the other spelling of the switch and adds a filter that the event passes, so the equality
  // below shows that neither changes the compressed bytes.
  auto two = rig.subscribe("?compress=true&wantedKinds=create");
  auto plain = rig.subscribe();
  ASSERT_TRUE(wait_subscribers(rig.svc, 3));

  const std::string payload = event_json(42, "create", "public", "node-7.example", "[\"en\",\"de\"]", "compress me");
  rig.translator.send_frame(payload);
  auto a = one->read();
  auto b = two->read();
  auto p = plain->read();
  ASSERT_TRUE(a && b && p);
  EXPECT_TRUE(a->binary);
  EXPECT_EQ(a->data, b->data);
  EXPECT_FALSE(p->binary);

  // One zstd frame: magic, content size, no checksum, the dictionary's ID.
  ASSERT_GE(a->data.size(), 6u);
  EXPECT_EQ(a->data.substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
  EXPECT_EQ(ZSTD_getFrameContentSize(a->data.data(), a->data.size()), payload.size());
  // Byte 4, right after the four-byte magic, is the frame header descriptor, and its bit 2 tells
  // whether a checksum follows the data.
  EXPECT_EQ(static_cast<unsigned char>(a->data[4]) & 0x04, 0);  // checksum flag
  EXPECT_EQ(ZSTD_getDictID_fromFrame(a->data.data(), a->data.size()), ZDICT_getDictID(dict.data(), dict.size()));

  std::string restored(payload.size(), '\0');
  ZSTD_DCtx* d = ZSTD_createDCtx();
  // The output buffer has exactly the payload's size, so a frame that decodes to more gives an
  // error instead of a truncated match.
  std::size_t n = ZSTD_decompress_usingDict(d, restored.data(), restored.size(), a->data.data(), a->data.size(),
                                            dict.data(), dict.size());
  ZSTD_freeDCtx(d);
  ASSERT_FALSE(ZSTD_isError(n));
  EXPECT_EQ(restored, payload);

  // Byte-identical to one context at the default level with the dictionary loaded.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_loadDictionary(c, dict.data(), dict.size());
  // compressBound is the worst case for this input, so compression cannot run out of room; the
  // string is then cut to the length actually written.
  std::string reference(ZSTD_compressBound(payload.size()), '\0');
  reference.resize(ZSTD_compress2(c, reference.data(), reference.size(), payload.data(), payload.size()));
  ZSTD_freeCCtx(c);
  EXPECT_EQ(a->data, reference);

  auto metrics = rig.svc.metrics_get("/metrics").body;
  // The counter may rise just after the client has its message, so it is polled. Two compressed
  // sends are expected, from clients one and two.
  EXPECT_TRUE(eventually([&] { return metric(rig.svc, "quarrywind_server_events_sent_total{compressed=\"true\"}") == 2; }));
  EXPECT_EQ(metric(rig.svc, "quarrywind_server_events_sent_total{compressed=\"false\"}"), 1);
  // Bytes are counted as sent, not as published: two copies of the compressed frame plus one
  // uncompressed payload.
  EXPECT_EQ(metric(rig.svc, "quarrywind_server_bytes_sent_total"),
            static_cast<std::int64_t>(2 * a->data.size() + payload.size()));
  std::filesystem::remove_all(dir);
}

TEST(Subscribe, NoDictionaryMeansPlainZstdFrames) {
  Rig rig;
  EXPECT_EQ(rig.svc.records("no zstd dict available; using dictless compression").size(), 1u);
  auto c = rig.subscribe("?compress=1");
  ASSERT_TRUE(wait_subscribers(rig.svc, 1));
  rig.translator.send_frame(event_json(1));
  auto m = c->read();
  ASSERT_TRUE(m);
  // Zero is what zstd reports when a frame names no dictionary.
  EXPECT_EQ(ZSTD_getDictID_fromFrame(m->data.data(), m->data.size()), 0u);
  std::string restored(event_json(1).size(), '\0');
  // Comparing with the expected length also catches failure, since zstd error codes are huge
  // values that cannot equal it.
  EXPECT_EQ(ZSTD_decompress(restored.data(), restored.size(), m->data.data(), m->data.size()), restored.size());
  EXPECT_EQ(restored, event_json(1));
}

TEST(Subscribe, FiltersApplyEndToEnd) {
  Rig rig;
  struct Sub {
    std::string query;
    std::vector<int> expect;  // ids of the stream below
  };
  // id: kind, visibility, author, languages
  const std::vector<std::tuple<int, std::string, std::string, std::string, std::string>> stream = {
      {1, "create", "public", "node-a.example", "[\"en\"]"},
      {2, "boost", "unlisted", "NODE-A.example", "[\"de\"]"},
      {3, "edit", "other", "spam.example", "[\"EN\"]"},
      {4, "delete", "public", "node-b.example", "[]"},
      {5, "create", "unlisted", "Spam.Example", "[\"fr\",\"es\"]"},
  };
  // Expected ids follow from the stream above. Hosts and languages match without regard to case:
  // excluding spam.example drops 3 and 5, and wanting EN keeps 1 and 3. Event 4 has no languages,
  // so it fails both language filters. Several filters in one query must all pass, which leaves
  // only event 5 for the last row.
  std::vector<Sub> subs = {
      {"", {1, 2, 3, 4, 5}},
      {"?wantedKinds=create,boost", {1, 2, 5}},
      {"?wantedVisibilities=public", {1, 4}},
      {"?wantedInstances=Node-A.example", {1, 2}},
      {"?excludeInstances=spam.example", {1, 2, 4}},
      {"?wantedLanguages=EN", {1, 3}},
      {"?wantedLanguages=es&wantedKinds=create&wantedVisibilities=unlisted", {5}},
  };
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& s : subs) clients.push_back(rig.subscribe(s.query));
  ASSERT_TRUE(wait_subscribers(rig.svc, static_cast<std::int64_t>(subs.size())));
  for (const auto& [id, kind, vis, author, langs] : stream) {
    rig.translator.send_frame(event_json(id, kind, vis, author, langs));
  }
  // An end marker that spares waiting for a time-out. It passes five of the seven filters; the
  // wanted instance and the unlisted visibility reject it, so those two clients leave the loop
  // below through the one-second read time-out instead.
  rig.translator.send_frame(event_json(99, "create", "public", "end.example", "[\"en\",\"de\",\"es\"]"));
  for (std::size_t i = 0; i < subs.size(); ++i) {
    std::vector<int> got;
    for (;;) {
      auto m = clients[i]->read(1s);
      if (!m) break;
      std::smatch id;
      ASSERT_TRUE(std::regex_search(m->data, id, std::regex("\"id\":\"(\\d+)\"")));
      int n = std::stoi(id[1]);
      if (n == 99) break;
      got.push_back(n);
    }
    EXPECT_EQ(got, subs[i].expect) << subs[i].query;
  }
}

TEST(Subscribe, RefusalsInOrder) {
  Rig rig;
  // Connection is a list and the Upgrade value is in mixed case. The duplicate-field row shows
  // that both are accepted, because that request gets as far as the query check.
  const std::string ok = "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string method, target, headers;
    int status;
    std::string body;
  };
  // The 400 rows add one header at a time, so the message moves on to the next check: Connection,
  // Upgrade, version, key, and finally the query. Reordering the checks in the service would
  // change which message a row gets.
  const std::vector<Case> cases = {
      {"GET", "/subscribe", "", 400, "Connection header did not include 'upgrade'"},
      {"POST", "/subscribe", ok, 405, ""},
      {"HEAD", "/subscribe", ok, 405, ""},
      {"GET", "/subscribe", "Connection: Upgrade\r\n", 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", "/subscribe", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n", 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", "/subscribe", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", 400,
       "`Sec-WebSocket-Key` header missing"},
      {"GET", "/subscribe?wantedKinds=create&wantedKinds=boost", ok, 400,
       "Failed to deserialize query string: duplicate field `wantedKinds`"},
      // The header checks come first.
      {"GET", "/subscribe?wantedKinds=create&wantedKinds=boost", "Connection: Upgrade\r\n", 400,
       "`Upgrade` header did not include 'websocket'"},
      {"GET", "/", ok, 404, ""},
      {"GET", "/subscribe/", ok, 404, ""},
  };
  for (const auto& c : cases) {
    auto r = http_request(rig.svc.ws_port, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.headers;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target << " " << c.headers;
    if (c.status == 405 && c.method == "POST") {
      EXPECT_EQ(r.headers["allow"], "GET,HEAD");
    }
    if (c.status == 400) {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  // HEAD reaches the handler's method check: its answer without the body.
  auto head = http_request(rig.svc.ws_port, "HEAD", "/subscribe", ok);
  EXPECT_EQ(head.headers["content-length"], "28");

  {
    int status = 0;
    std::string body;
    WsClient client;
    ASSERT_TRUE(client.connect(rig.svc.ws_port, "/subscribe", &status, &body, "chat, superchat"));
    EXPECT_EQ(client.negotiated_protocol(), "");  // no subprotocol is ever chosen
  }
  // Checked after a successful upgrade, so an upgrade did take place that could have been logged.
  EXPECT_TRUE(rig.svc.records("subscribe upgrade").empty());  // DEBUG is off by default
}

TEST(Subscribe, UpgradeIsLoggedAtDebug) {
  ServiceOptions options;
  // Raises one logging target to debug and leaves the rest at info.
  options.env = {"QUARRYWIND_LOG=quarrywind_server::ws_server=debug,info"};
  Rig rig(options);
  auto c = rig.subscribe("?wantedKinds=edit&compress=1");
  ASSERT_TRUE(rig.svc.wait_for_records("subscribe upgrade"));
  // Parameters left out of the query must show as None, not as empty sets, and compress is kept
  // beside the filters.
  EXPECT_EQ(json_field(rig.svc.records("subscribe upgrade")[0], "filters"),
            "Filters { kinds: Some({Edit}), languages: None, include_instances: None, exclude_instances: None, "
            "visibilities: None, compress: true }");
}

TEST(Subscribe, SlowSubscriberLagsAloneAndResumes) {
  ServiceOptions options;
  options.extra_server_toml = "per_subscriber_buffer = 1024\n";
  Rig rig(options);
  WsClient slow;
  // Set before connecting, so that the connection starts with the small buffer and little unread
  // data can collect on the client's side.
  slow.set_receive_buffer(4096);
  ASSERT_TRUE(slow.connect(rig.svc.ws_port, "/subscribe"));
  auto fast = rig.subscribe();
  ASSERT_TRUE(wait_subscribers(rig.svc, 2));

  constexpr int kEvents = 6000;
  // 6000 events of over 2000 bytes come to more than 12 MB, so that what the slow client leaves
  // unread backs up into the service instead of fitting into socket buffers.
  const std::string padding(2000, 'p');
  // Publish in steps the fast reader keeps up with; the slow one reads nothing meanwhile.
  for (int sent = 0; sent < kEvents;) {
    // Steps of 500 stay below the buffer setting of 1024, and the fast client empties each step
    // before the next is sent, so it should never lag.
    for (int i = 0; i < 500; ++i, ++sent) {
      rig.translator.send_frame(event_json(sent, "create", "public", "node-a.example", "[\"en\"]", padding));
    }
    // sent has already moved on by 500, so the first step checks ids 0 to 499, in order and
    // without gaps.
    for (int i = sent - 500; i < sent; ++i) {
      auto m = fast->read();
      ASSERT_TRUE(m) << "fast subscriber stalled at " << i;
      ASSERT_NE(m->data.find("\"id\":\"" + std::to_string(i) + "\""), std::string::npos);
    }
  }
  // The slow one now reads everything it still gets, up to the last event.
  int received = 0;
  int last = -1;
  for (;;) {
    auto m = slow.read(5s);
    ASSERT_TRUE(m) << "slow subscriber lost its connection after " << received;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(m->data, id, std::regex("\"id\":\"(\\d+)\"")));
    int n = std::stoi(id[1]);
    // Strictly greater allows the gaps left by lagging but no repeats and no reordering.
    EXPECT_GT(n, last);  // in order
    last = n;
    ++received;
    // Event 5999 is the newest, so it must still arrive however many older ones were skipped.
    if (n == kEvents - 1) break;
  }
  // At least one event must have been missed; otherwise the comparison below would only be 0 with
  // 0.
  EXPECT_LT(received, kEvents);
  // The counter goes up by one for each missed event, not once per lag: with 4000 received it has
  // to reach 2000.
  EXPECT_TRUE(eventually(
      [&] { return metric(rig.svc, "quarrywind_server_subscriber_dropouts_total{reason=\"lagged\"}") == kEvents - received; }))
      << "received " << received;
  // Lagging costs events, not the connection.
  EXPECT_EQ(metric(rig.svc, "quarrywind_server_subscribers_connected"), 2);
}

TEST(Subscribe, ClientFramesPingsClosesAndVanishing) {
  Rig rig;
  auto chatty = rig.subscribe();
  auto closer = rig.subscribe();
  auto vanisher = rig.subscribe();
  ASSERT_TRUE(wait_subscribers(rig.svc, 3));

  // Text is ignored; a ping is answered (Beast handles the pong inside read).
  ASSERT_TRUE(chatty->send_text("hello server"));
  ASSERT_TRUE(chatty->ping("are you there"));
  // Sent after the text and the ping, so its arrival shows that neither ended the connection or
  // put a reply in front of the event.
  rig.translator.send_frame(event_json(1));
  auto m = chatty->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, event_json(1));

  // One client leaves with a close and one without; the gauge must come down for both.
  closer->close();
  vanisher->drop();
  ASSERT_TRUE(wait_subscribers(rig.svc, 1));
  chatty->close();
  ASSERT_TRUE(wait_subscribers(rig.svc, 0));
  // Unlike the gauge, this counter does not fall when clients leave.
  EXPECT_EQ(metric(rig.svc, "quarrywind_server_subscribers_total"), 3);
  // -1 stands for a series that does not exist: clients that leave by themselves are counted under
  // neither dropout reason.
  EXPECT_EQ(metric(rig.svc, "quarrywind_server_subscriber_dropouts_total{reason=\"send_failed\"}"), -1);
  EXPECT_EQ(metric(rig.svc, "quarrywind_server_subscriber_dropouts_total{reason=\"lagged\"}"), -1);
}

TEST(Subscribe, ProtocolViolationsEndTheConnection) {
  Rig rig;
  // The lengths are spelled out because the frames contain zero bytes, at which a plain C string
  // would end. The first byte holds the final flag, reserved bits and opcode, the second the mask
  // bit and length. In the oversized case the length field is 0x01000001, that is 16777217, and no
  // payload follows, so the service has to refuse on the announced length alone.
  const std::vector<std::string> bad = {
      std::string("\x81\x05hello", 7),                            // unmasked
      std::string("\xC1\x80\0\0\0\0", 6),                         // reserved bit
      std::string("\x83\x80\0\0\0\0", 6),                         // unknown opcode
      std::string("\x09\x80\0\0\0\0", 6),                         // fragmented ping
      std::string("\x80\x80\0\0\0\0", 6),                         // continuation without a message
      std::string("\x81\xFF\0\0\0\0\x01\0\0\x01\0\0\0\0", 14),    // 16 MiB + 1 frame
      std::string("\x81\x82\0\0\0\0\xC3\x28", 8),                 // invalid UTF-8 text
  };
  // One connection at a time, with the gauge back at 0 before the next, so each 1 and each 0
  // belongs to the frame under test.
  for (const auto& bytes : bad) {
    RawWsClient c;
    ASSERT_TRUE(c.connect(rig.svc.ws_port, "/subscribe"));
    ASSERT_TRUE(wait_subscribers(rig.svc, 1));
    c.send_raw(bytes);
    // The cast keeps the byte positive where char is signed: 0x81 prints as 129, not -127.
    EXPECT_TRUE(wait_subscribers(rig.svc, 0)) << "frame starting " << int(static_cast<unsigned char>(bytes[0]));
  }
}

TEST(Subscribe, ThousandSubscribersAllReceiveABurst) {
  Rig rig;
  constexpr int kClients = 1000;
  constexpr int kEvents = 20;
  std::vector<std::unique_ptr<RawWsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawWsClient>());
    ASSERT_TRUE(clients.back()->connect(rig.svc.ws_port, "/subscribe")) << i;
  }
  ASSERT_TRUE(wait_subscribers(rig.svc, kClients));
  for (int i = 0; i < kEvents; ++i) rig.translator.send_frame(event_json(i));
  EXPECT_TRUE(eventually(
      [&] {
        bool all = true;
        // The compound assignment calls poll_frames on each client in every round; a
        // short-circuiting && would stop at the first one still behind and leave the rest unread.
        for (auto& c : clients) all &= c->poll_frames() == kEvents;
        return all;
      },
      30s));
  // 1000 clients times 20 events is 20000 sends, with none lost and none doubled.
  EXPECT_EQ(metric(rig.svc, "quarrywind_server_events_sent_total{compressed=\"false\"}"), kClients * kEvents);
  // Destroys the clients, which must bring the gauge down to 0.
  clients.clear();
  EXPECT_TRUE(wait_subscribers(rig.svc, 0));
}

}  // namespace
}  // namespace qw::test
