// The event stream end to end: fake translator → real service with [server.event_stream] →
// a bare-socket client that reads the stream's bytes as they come.
#include "support/events.hpp"
#include "support/service.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <regex>
#include <thread>

namespace qw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One parsed event; id stays empty when the block carried no id line, and data holds the data
// lines joined by LF with their field names removed.
struct Event {
  std::string id;
  std::string data;
};

// One GET of an event stream; the answer's head, then its events (and comments) as they come.
class StreamClient {
public:
  // Connects, sends the request and reads up to the end of the answer's head before returning, so
  // a test can look at status and headers at once. Any failure on the way returns early and leaves
  // status at 0, which no test expects, so a dead service shows up as a failed status check rather
  // than an exception.
  StreamClient(std::uint16_t port, const std::string& target, const std::string& extra_headers = "",
               int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer size has to be set before connect, because the TCP window is negotiated during
    // the handshake. A small value makes the service's sends back up early when the test does not
    // read.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string request = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\naccept: text/event-stream\r\n" +
                                extra_headers + "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
    // The head may come in several pieces; each read gets its own 5 s, and the loop also ends when
    // the service closes or stays silent.
    while (raw_.find("\r\n\r\n") == std::string::npos && read_some(5s)) {
    }
    const auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the three digits at
    // offset 9 are the status.
    status = std::stoi(raw_.substr(9, 3));
    // Starts after the status line and stops at the blank line that ends the head. Names are
    // stored as they were sent, so lookups must match their case, and a repeated header keeps its
    // last value.
    for (std::size_t at = raw_.find("\r\n") + 2; at < end;) {
      const auto eol = raw_.find("\r\n", at);
      const std::string line = raw_.substr(at, eol - at);
      const auto colon = line.find(':');
      headers[line.substr(0, colon)] = line.substr(line.find_first_not_of(' ', colon + 1));
      at = eol + 2;
    }
    // Bytes after the head may have arrived in the same read; they stay in raw_ as the beginning
    // of the first block.
    raw_.erase(0, end + 4);
  }
  ~StreamClient() { ::close(fd_); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // The stream's bytes up to and including the next blank line (one event, or a comment).
  std::optional<std::string> next_block(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Each event's lines end with LF: the service never writes CR.
      const std::size_t end = raw_.find("\n\n");
      // The buffer is searched before the clock is looked at, so a block that has already arrived
      // is returned even when the timeout has run out. One read can bring several blocks; the rest
      // wait here for later calls.
      if (end != std::string::npos) {
        std::string block = raw_.substr(0, end + 2);
        raw_.erase(0, end + 2);
        return block;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The wait shrinks with each partial read, so a stream that trickles bytes without finishing
      // a block cannot hold the call past its deadline. A closed connection ends it at once,
      // without waiting for the timeout.
      if (left <= 0ms || !read_some(left)) return std::nullopt;
    }
  }
  // The next `n` events, or those that came before one took longer than `timeout`.
  std::vector<Event> next_events(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    // The timeout applies to each event, not to the whole batch, and a short result is no failure
    // here: callers compare the size themselves.
    std::vector<Event> out;
    while (out.size() < n) {
      auto e = next_event(timeout);
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
  // The next event, passing over comments.
  std::optional<Event> next_event(std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      // Each block gets the full timeout again, so on a stream with heartbeats this can wait
      // longer than the given timeout for a real event.
      auto block = next_block(timeout);
      if (!block) return std::nullopt;
      Event e;
      bool any_data = false;
      std::size_t at = 0;
      // Walks the block line by line and stops at the empty line that ends it, where eol equals
      // at. For example "id: r5\ndata: {a\ndata: b}\n\n" gives id "r5" and data "{a\nb}".
      for (std::size_t eol; (eol = block->find('\n', at)) != std::string::npos && eol > at; at = eol + 1) {
        const std::string line = block->substr(at, eol - at);
        if (line.starts_with("id: ")) e.id = line.substr(4);
        if (line.starts_with("data: ")) {
          // The LF goes between data lines, not after each one. The flag is used rather than a
          // test for empty data, so that an empty first data line still counts: "data: \ndata: x"
          // gives "\nx".
          if (any_data) e.data += '\n';
          e.data += line.substr(6);
          any_data = true;
        }
      }
      // A comment such as ":\n\n" has no data line, so the loop goes on to the next block.
      if (any_data) return e;
    }
  }
  // Whether the service ends the stream within `timeout`.
  bool closed_by_service(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!read_some(100ms) && eof_) return true;
    }
    return false;
  }

  int status = 0;
  std::map<std::string, std::string> headers;

private:
  // Waits for bytes and appends whatever one recv returns, up to 64 KiB. True means that raw_
  // grew; a timeout, a poll error and a closed connection all give false.
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    raw_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  // Bytes received but not yet handed out. Blocks are cut from its front and reads add to its end,
  // so the order of the stream is kept.
  std::string raw_;
  bool eof_ = false;
};

// Finds the first id in the payload whose value is a quoted run of digits: {"id":"12"} gives 12.
// Without one it returns -1, which equals no event number the tests use.
int event_number(const std::string& data) {
  std::smatch id;
  if (!std::regex_search(data, id, std::regex("\"id\":\"(\\d+)\""))) return -1;
  return std::stoi(id[1]);
}

// A service serving event streams, with a connected fake translator; a history in a folder
// that outlives restarts when asked for.
struct Rig {
  // Each initializer uses members set before it: the service is configured with the history
  // folder, and the translator needs the service's socket path. The process id and the counter
  // keep the folders of parallel test processes and of several rigs in one process apart.
  explicit Rig(const std::string& stream_keys = "", bool history = false, const std::string& extra_server = "")
      : history_dir(history ? fs::temp_directory_path() / ("qw-sse-" + std::to_string(::getpid()) + "-" +
                                                           std::to_string(counter++))
                            : fs::path()),
        svc(options(stream_keys, history_dir, extra_server)),
        translator(svc.ipc_path) {
    connected();
  }
  ~Rig() {
    if (!history_dir.empty()) fs::remove_all(history_dir);
  }
  // Static because it runs while the members are still being initialized, before the service
  // exists.
  static ServiceOptions options(const std::string& keys, const fs::path& history, const std::string& extra_server) {
    ServiceOptions o;
    o.extra_server_toml = extra_server;
    // The given keys must directly follow the table's header, since in TOML a later header such as
    // [history] would take them into its own table.
    o.extra_toml = "[server.event_stream]\n" + keys;
    if (!history.empty()) {
      // A folder left behind by an earlier process with the same id would otherwise be taken for
      // this test's history, and numbering would not begin at 0.
      fs::remove_all(history);
      o.extra_toml += "[history]\npath = \"" + history.string() + "\"\nfsync_interval_ms = 0\n";
    }
    return o;
  }
  // A void function of its own because ASSERT macros return from the function they are in and
  // cannot be used in a constructor. Tests call it again after a restart, since the new process
  // has to connect to the translator before frames can reach it.
  void connected() {
    ASSERT_TRUE(translator.accept(10s));
    ASSERT_TRUE(svc.wait_for_records("UDS client connected"));
    ASSERT_TRUE(svc.wait_for_records("serving event streams"));
  }
  // Returns a pointer because the client cannot be copied and so that a test can hang up early
  // with reset(). The status is checked with EXPECT, as ASSERT needs a function returning void.
  std::unique_ptr<StreamClient> stream(const std::string& query = "", const std::string& headers = "") {
    auto c = std::make_unique<StreamClient>(svc.ws_port, "/events" + query, headers);
    EXPECT_EQ(c->status, 200);
    return c;
  }
  // Polls the metric rather than reading it once. Tests wait here before sending frames, so that a
  // live stream is registered and does not miss the first events.
  bool connected_count(std::int64_t n) {
    return eventually([&] { return svc.metric("quarrywind_server_subscribers_connected") == n; });
  }
  // The first sequence number of this run of the service, as its history's start logged it.
  std::uint64_t next_seq() {
    EXPECT_TRUE(svc.wait_for_records("history open"));
    const auto records = svc.records("history open");
    // The last matching record is the one of the newest start, which matters once the service has
    // been restarted.
    return records.empty() ? 0 : std::stoull(json_field(records.back(), "next_seq").value_or("0"));
  }

  static inline int counter = 0;
  // The order of these three members is part of the design: C++ initializes them as declared here,
  // whatever the order of the constructor's list.
  fs::path history_dir;
  Service svc;
  FakeTranslator translator;
};

TEST(EventStreamService, EventsAreTheTranslatorsBytesFramedExactly) {
  Rig rig;
  auto c = rig.stream();
  EXPECT_EQ(c->headers["content-type"], "text/event-stream");
  EXPECT_EQ(c->headers["cache-control"], "no-cache");
  EXPECT_EQ(c->headers["x-accel-buffering"], "no");
  EXPECT_EQ(c->headers["connection"], "close") << "the stream ends with its connection";
  EXPECT_EQ(c->headers.count("content-length"), 0u);
  EXPECT_EQ(c->headers.count("access-control-allow-origin"), 0u) << "only when configured";
  ASSERT_TRUE(rig.connected_count(1));

  // Holds the same letter once as a JSON escape and once as raw UTF-8; neither form may be turned
  // into the other on the way.
  const std::string first = event_json(1, "create", "public", "node-a.example", "[\"en\"]", "caf\\u00e9 \xC3\xA9");
  // The trailing LF is part of the payload, so the stream must show it as a second, empty data
  // line.
  const std::string lines = event_json(2) + "\n";
  // Puts a member and a CRLF in front of event 3, whose own opening brace substr(1) drops. The
  // line break falls between two JSON tokens, so the payload stays valid JSON and arrives as two
  // data lines.
  const std::string crlf = "{\"pad\":1,\r\n" + event_json(3).substr(1);
  rig.translator.send_frame(first);
  rig.translator.send_frame(lines);
  rig.translator.send_frame("{\"time_us\":1}");  // not an event
  rig.translator.send_frame(event_json(4, "create", "public", "n", "[]", "\xff"));  // not UTF-8
  rig.translator.send_frame(crlf);

  auto a = c->next_block(), b = c->next_block(), d = c->next_block();
  ASSERT_TRUE(a && b && d);
  std::smatch id;
  // The first position is read from the stream, not assumed; the later ids are checked relative to
  // it. The class [^] matches line breaks too, which a dot would not.
  ASSERT_TRUE(std::regex_match(*a, id, std::regex("id: r(\\d+)\n[^]*"))) << *a;
  const std::uint64_t first_position = std::stoull(id[1]);
  EXPECT_EQ(*a, "id: r" + std::to_string(first_position) + "\ndata: " + first + "\n\n");
  EXPECT_EQ(*b, "id: r" + std::to_string(first_position + 1) + "\ndata: " + event_json(2) + "\ndata: \n\n");
  // With the first event at position p, the second takes p + 1, the two refused frames p + 2 and p
  // + 3, and this one p + 4.
  EXPECT_EQ(*d, "id: r" + std::to_string(first_position + 4) + "\ndata: {\"pad\":1,\ndata: " + event_json(3).substr(1) +
                    "\n\n")
      << "ids are ring positions: the refused payloads took theirs";
  EXPECT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_events_sent_total{compressed=\"false\"}") == 3; }));
}

TEST(EventStreamService, RefusalsAreThoseOfSubscribe) {
  Rig rig("allow_origin = \"*\"\n");
  const struct {
    std::string target;
    std::string method;
    int status;
    std::string body;
  } cases[] = {
      {"/events?wantedKinds=create&wantedKinds=edit", "GET", 400,
       "Failed to deserialize query string: duplicate field `wantedKinds`"},
      {"/events?compress=1", "GET", 400, "`compress` is not available on an event stream"},
      {"/events", "POST", 405, ""},
  };
  // The bodies are compared in full, so the wording of a refusal is part of what this test pins
  // down.
  for (const auto& c : cases) {
    const auto answer = http_request(rig.svc.ws_port, c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
  auto head = http_request(rig.svc.ws_port, "HEAD", "/events");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "text/event-stream");
  EXPECT_EQ(head.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(head.headers.count("content-length"), 0u) << "the stream it stands for has no length";
  EXPECT_LE(rig.svc.metric("quarrywind_server_subscribers_connected"), 0) << "a HEAD opens no stream";

  // Without the table there is no such route.
  Service plain;
  EXPECT_EQ(http_request(plain.ws_port, "GET", "/events").status, 404);
}

TEST(EventStreamService, FiltersAndTheConnectionCapsApply) {
  Rig rig("path = \"/stream\"\n");
  // A second service of its own, so that a limit of one connection does not get in the way of the
  // two filtered streams below.
  Service capped([] {
    ServiceOptions o;
    o.extra_toml = "[server.event_stream]\n[server.subscriber_limits]\nmax_total = 1\n";
    return o;
  }());
  // This comes before the first stream on purpose: if a HEAD took the only place, the stream
  // opened next would get 503.
  EXPECT_EQ(http_request(capped.ws_port, "HEAD", "/events").status, 200) << "a HEAD holds no place";
  // Must stay open until the end of the cap checks, since its destructor closes the connection and
  // frees the place.
  StreamClient held(capped.ws_port, "/events");
  EXPECT_EQ(held.status, 200);
  StreamClient over(capped.ws_port, "/events");
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.headers["retry-after"], "10");
  EXPECT_EQ(http_request(capped.ws_port, "HEAD", "/events").status, 503) << "a HEAD is answered as its GET";
  // Read before the WebSocket attempt below, so only the refused stream can have been counted
  // here.
  EXPECT_EQ(capped.metric("quarrywind_server_subscribers_refused_total{cap=\"total\"}"), 1)
      << "and, a probe, is not counted as a refused connection";
  WsClient ws;
  int status = 0;
  EXPECT_FALSE(ws.connect(capped.ws_port, "/subscribe", &status));
  EXPECT_EQ(status, 503) << "event streams and WebSocket subscribers count together";

  StreamClient edits(rig.svc.ws_port, "/stream?wantedKinds=edit");
  StreamClient en(rig.svc.ws_port, "/stream?wantedLanguages=en&wantedVisibilities=public");
  ASSERT_EQ(edits.status, 200);
  ASSERT_EQ(en.status, 200);
  ASSERT_TRUE(rig.connected_count(2));
  // Event 1 fails both filters: it is no edit, and its language is German. Event 2 is the edit,
  // but its visibility keeps it from the second stream; event 3 is English and public, but a
  // create.
  rig.translator.send_frame(event_json(1, "create", "public", "a.example", "[\"de\"]"));
  rig.translator.send_frame(event_json(2, "edit", "unlisted", "a.example", "[\"en\"]"));
  rig.translator.send_frame(event_json(3, "create", "public", "a.example", "[\"en\"]"));
  auto e = edits.next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(event_number(e->data), 2);
  auto l = en.next_event();
  ASSERT_TRUE(l);
  EXPECT_EQ(event_number(l->data), 3);
  // Each stream already had its one match, so another event would mean that a filter let through
  // too much.
  EXPECT_FALSE(edits.next_event(300ms));
  EXPECT_FALSE(en.next_event(300ms));
}

TEST(EventStreamService, AQuietStreamSendsAHeartbeatComment) {
  Rig rig("heartbeat_secs = 1\n");
  auto c = rig.stream();
  // The clock starts once the head has been read, a little after the service began its interval,
  // so the check below allows 900 ms instead of a full second.
  const auto opened = std::chrono::steady_clock::now();
  auto beat = c->next_block(5s);
  ASSERT_TRUE(beat);
  EXPECT_EQ(*beat, ":\n\n");
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 900ms) << "only after an interval of silence";
  // Events keep the stream busy: the next heartbeat follows the last event by an interval.
  for (int i = 0; i < 4; ++i) {
    rig.translator.send_frame(event_json(i));
    // Uses next_block, not next_event, because the latter would silently pass over the very
    // comment this loop must not see.
    auto e = c->next_block(2s);
    ASSERT_TRUE(e);
    EXPECT_NE(*e, ":\n\n") << "no heartbeat while events flow";
    // Four pauses of 400 ms add up to 1.6 s, longer than the heartbeat interval, while each alone
    // is shorter. A timer that events did not reset would therefore fire inside the loop.
    std::this_thread::sleep_for(400ms);
  }
  auto again = c->next_block(3s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ":\n\n");
}

TEST(EventStreamService, ASlowStreamLagsLikeAWebSocketSubscriber) {
  Rig rig("", false, "per_subscriber_buffer = 1024\n");
  StreamClient slow(rig.svc.ws_port, "/events", "", 4096);
  ASSERT_EQ(slow.status, 200);
  WsClient fast;
  ASSERT_TRUE(fast.connect(rig.svc.ws_port, "/subscribe"));
  ASSERT_TRUE(rig.connected_count(2));

  constexpr int kEvents = 6000;
  // With this padding the 6000 events come to more than 12 MB, sent while the slow client does not
  // read beyond its head.
  const std::string padding(2000, 'p');
  for (int sent = 0; sent < kEvents;) {
    // Batches of 500 stay below the buffer of 1024, and the fast client drains each one before the
    // next is sent, so only the slow stream can fall behind.
    for (int i = 0; i < 500; ++i, ++sent) {
      rig.translator.send_frame(event_json(sent, "create", "public", "node-a.example", "[\"en\"]", padding));
    }
    for (int i = sent - 500; i < sent; ++i) ASSERT_TRUE(fast.read()) << "fast subscriber stalled at " << i;
  }
  int received = 0;
  int last = -1;
  for (;;) {
    auto e = slow.next_event(5s);
    ASSERT_TRUE(e) << "the slow stream ended after " << received;
    const int n = event_number(e->data);
    // Gaps are allowed, but no repeats or reordering. Starting from -1 lets event 0 pass and makes
    // a payload without a number fail.
    EXPECT_GT(n, last);
    last = n;
    ++received;
    // The newest event must still arrive: lagging costs old events, not the end of the stream.
    if (n == kEvents - 1) break;
  }
  EXPECT_LT(received, kEvents);
  EXPECT_TRUE(eventually([&] {
    // Each missed event is counted once: a stream that received 2000 of the 6000 must account for
    // 4000.
    return rig.svc.metric("quarrywind_server_subscriber_dropouts_total{reason=\"lagged\"}") == kEvents - received;
  })) << "received " << received;
  // Both clients are still connected, so lagging did not cost the slow one its connection.
  EXPECT_EQ(rig.svc.metric("quarrywind_server_subscribers_connected"), 2);
}

TEST(EventStreamService, LastEventIdResumesRightAfterItAcrossARestart) {
  Rig rig("", true);
  auto c = rig.stream("?wantedKinds=create");
  ASSERT_TRUE(rig.connected_count(1));
  // Every fourth event is a boost, so 40 events hold 30 creates, which is the number read below.
  // The boosts take history numbers too, although the filter hides them.
  for (int i = 0; i < 40; ++i) rig.translator.send_frame(event_json(i, i % 4 == 3 ? "boost" : "create"));
  const std::vector<Event> seen = c->next_events(30);
  ASSERT_EQ(seen.size(), 30u);
  EXPECT_EQ(seen.front().id, "h0") << "a new history numbers from 0";
  // Creates come three in every four, so index 20 is event 26 (six full groups, then the third of
  // the next) with id h26. Resuming starts at 27, a boost, so the first event replayed is 28.
  const Event last = seen[20];
  // All 40 must be in the history before the kill, or the replay could lack some of them.
  ASSERT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_history_payloads") >= 40; }));
  c.reset();

  rig.svc.restart();  // kill -9: what was written survives
  rig.connected();
  const int resumed_from = event_number(last.data) + 1;
  for (int i = 40; i < 60; ++i) rig.translator.send_frame(event_json(i, i % 4 == 3 ? "boost" : "create"));
  ASSERT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_history_payloads") >= 60; }));
  // After the restart the numbers go on from the reservation the first run made.
  const std::uint64_t origin = rig.next_seq();
  ASSERT_GE(origin, 40u);
  // Maps an event to its id across the restart: events 0 to 39 have their own number, and later
  // ones count from origin. With an origin of 1000, event 45 would be h1005.
  const auto id = [&](int event) { return "h" + std::to_string(event < 40 ? event : origin + (event - 40)); };

  const struct {
    std::string name;
    std::string query;
    std::string last_event_id;
    int first;  // the first event expected
  } cases[] = {
      {"resumes after its id", "?wantedKinds=create", last.id, resumed_from},
      {"the id wins over a cursor", "?wantedKinds=create&cursor=0", last.id, resumed_from},
      {"a foreign id: the cursor decides", "?wantedKinds=create&cursor=0", "17", 0},
      {"an id beyond what was published, though reserved: the cursor decides", "?wantedKinds=create&cursor=0",
       id(60), 0},
      {"a ring position: the cursor decides", "?wantedKinds=create&cursor=0", "r3", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto again = rig.stream(k.query, "last-event-id: " + k.last_event_id + "\r\n");
    std::vector<int> got;
    std::vector<std::string> ids;
    for (;;) {
      auto e = again->next_event(3s);
      ASSERT_TRUE(e) << "after " << testing::PrintToString(got);
      got.push_back(event_number(e->data));
      ids.push_back(e->id);
      // Event 59 is a boost, so 58 is the last one this filter lets through.
      if (got.back() == 58) break;  // the last create
    }
    std::vector<int> expected;
    for (int i = k.first; i < 60; ++i) {
      if (i % 4 != 3) expected.push_back(i);
    }
    EXPECT_EQ(got, expected) << "every later event once, in order";
    EXPECT_EQ(ids.back(), id(58)) << "replayed and live events are numbered alike";
    EXPECT_EQ(ids.front(), id(expected.front()));
  }
  // Without a cursor, an id that is not ours means live only.
  auto live = rig.stream("", "last-event-id: nonsense\r\n");
  // The streams of the loop have been closed; waiting for exactly one makes sure that the new one
  // is what is counted.
  ASSERT_TRUE(rig.connected_count(1));
  rig.translator.send_frame(event_json(60));
  auto e = live->next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(event_number(e->data), 60);
  // The number refused above as not yet published is now given to event 60, the next after 59.
  EXPECT_EQ(e->id, id(60));
}

// The newest segment file of the history, cut where the record of the event with `id` starts:
// what a crash loses of what was sent live before it was written.
void lose_stored_from(const fs::path& history_dir, int id) {
  fs::path newest;
  // File names are compared as paths, so the greatest name counts as the newest; the empty path to
  // begin with is less than any of them.
  for (const auto& item : fs::directory_iterator(history_dir)) {
    if (item.path().extension() == ".seg" && item.path() > newest) newest = item.path();
  }
  std::ifstream in(newest, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Works because the history stores payloads byte for byte, so the event's JSON can be searched
  // for in the file.
  const auto at = bytes.find(event_json(id));
  ASSERT_NE(at, std::string::npos);
  // The 24 bytes before the payload belong to the same record. Cutting there leaves the file
  // ending on a whole record, with this event and all after it gone. The service must not be
  // running meanwhile.
  fs::resize_file(newest, at - 24);  // its record's header before it
}

// A crash loses events that were already sent live: their ids are never given to new events,
// so a client that resumes after any of them (or after the last one stored, or any number the
// restart skipped) receives every new event, once, in order.
TEST(EventStreamService, IdsACrashLostAreNotGivenToNewEvents) {
  Rig rig("", true);
  auto c = rig.stream();
  ASSERT_TRUE(rig.connected_count(1));
  for (int i = 0; i < 30; ++i) rig.translator.send_frame(event_json(i));
  const std::vector<Event> sent = c->next_events(30);
  ASSERT_EQ(sent.size(), 30u);
  ASSERT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_history_payloads") >= 30; }));
  c.reset();
  // The process must be gone before the file is cut, and it is started again only afterwards.
  rig.svc.child.reset();  // kill -9
  lose_stored_from(rig.history_dir, 20);
  rig.svc.restart();
  rig.connected();
  // Exactly 20, events 0 to 19, shows that the cut took effect; without it the rest of the test
  // would prove nothing.
  ASSERT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_history_payloads") == 20; }));
  const std::uint64_t origin = rig.next_seq();
  // Clients have seen ids up to h29, so the new run has to begin above that, although its history
  // now ends at h19.
  EXPECT_GT(origin, 29u) << "a number sent before the crash is handed out again";

  auto live = rig.stream();
  ASSERT_TRUE(rig.connected_count(1));
  for (int i = 30; i < 45; ++i) rig.translator.send_frame(event_json(i));
  const std::vector<Event> fresh = live->next_events(15);
  ASSERT_EQ(fresh.size(), 15u);
  std::vector<std::string> new_ids;
  for (const Event& e : fresh) {
    EXPECT_EQ(event_number(e.data), 30 + static_cast<int>(new_ids.size()));
    new_ids.push_back(e.id);
  }
  EXPECT_EQ(new_ids.front(), "h" + std::to_string(origin));
  // The 20 that survived plus the 15 new ones; the replays below need them all stored.
  ASSERT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_history_payloads") >= 35; }));

  const struct {
    const char* name;
    std::string last_event_id;
  } cases[] = {
      {"a lost event's", sent[25].id},
      {"the last lost event's", sent[29].id},
      {"the last stored event's", sent[19].id},
      {"a number the restart skipped", "h" + std::to_string(origin - 1)},
  };
  // All four ids lie before the first new event and at or after the last stored one, so each must
  // give the same answer: events 30 to 44 with the ids they had live.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto again = rig.stream("", "last-event-id: " + k.last_event_id + "\r\n");
    std::vector<int> got;
    std::vector<std::string> ids;
    for (const Event& e : again->next_events(15, 3s)) {
      got.push_back(event_number(e.data));
      ids.push_back(e.id);
    }
    std::vector<int> expected(15);
    std::iota(expected.begin(), expected.end(), 30);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ids, new_ids);
    EXPECT_FALSE(again->next_event(300ms)) << "an event twice";
  }
}

// Turns payload bytes into text that fits on one line, so payloads with line breaks can be
// compared with the browser's output. The loop variable is unsigned because a byte such as 0xC3
// would be negative in a signed char and index outside the digits; here it gives "c3".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A browser's own EventSource (Debian's Chromium, headless, driven from Node): it receives
// exactly what the translator wrote, loses its connection when the service is killed, and
// reconnects by itself with Last-Event-ID to the rest, with no gap and no duplicate.
TEST(EventStreamBrowser, EventSourceReceivesEverythingOnceAcrossARestart) {
  const std::string modules = std::string(QW_SOURCE_DIR) + "/docs/examples/node/node_modules";
  if (!fs::exists("/usr/bin/chromium") || !fs::exists(modules + "/playwright-core")) {
    GTEST_SKIP() << "needs Debian's chromium and the example's packages (scripts/setup.sh)";
  }
  Rig rig("allow_origin = \"*\"\n", true);
  constexpr int kEvents = 60;
  std::vector<std::string> sent;
  for (int i = 0; i < kEvents; ++i) {
    std::string e = event_json(i, "create", "public", "a.example", "[\"en\"]", "caf\\u00e9 \xC3\xA9");
    // Inserted after the opening brace, the line breaks sit between JSON tokens. Such a payload
    // goes out as three data lines, which EventSource joins with LF again, so the page should see
    // the original bytes.
    if (i % 10 == 3) e.insert(1, "\n\"pad\":\n1,");  // line breaks inside the payload
    sent.push_back(e);
  }
  Child browser({"/usr/bin/env", "node", std::string(QW_SOURCE_DIR) + "/tests/support/event_stream_browser.mjs", modules,
                 "http://127.0.0.1:" + std::to_string(rig.svc.ws_port) + "/events?wantedKinds=create",
                 std::to_string(kEvents)});
  // Counts the open lines since the browser started, so 2 means the first connection and one
  // reconnection. The generous 30 s cover the start of the browser.
  auto opened = [&](std::size_t n) {
    return eventually([&] {
      const auto lines = browser.out_lines();
      return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "open")) >= n;
    }, 30s);
  };
  auto events = [&] {
    std::vector<std::string> lines;
    for (const auto& line : browser.out_lines()) {
      if (line.starts_with("event ")) lines.push_back(line);
    }
    return lines;
  };
  ASSERT_TRUE(opened(1)) << browser.err();
  for (int i = 0; i < 30; ++i) rig.translator.send_frame(sent[i]);
  ASSERT_TRUE(eventually([&] { return events().size() == 30; }, 20s)) << browser.err();
  // The browser having an event does not mean it is stored; without this wait the kill could lose
  // events that the expected ids rely on.
  ASSERT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_history_payloads") >= 30; }));

  rig.svc.restart();  // kill -9: the browser's connection drops
  rig.connected();
  const std::uint64_t origin = rig.next_seq();  // where numbers go on after the restart
  // Published while the browser is away: its reconnection replays them.
  for (int i = 30; i < 45; ++i) rig.translator.send_frame(sent[i]);
  ASSERT_TRUE(opened(2)) << browser.err();
  // These follow the second open, so the reconnected stream has to pass from replayed events to
  // live ones without a seam.
  for (int i = 45; i < kEvents; ++i) rig.translator.send_frame(sent[i]);
  // The browser process has to finish by itself before its output is compared.
  ASSERT_EQ(browser.wait(30s), 0) << browser.err();

  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i) {
    // A new history numbers from 0, so the first 30 ids equal the event numbers; event 30 gets
    // origin itself, event 31 origin + 1.
    const std::uint64_t id = i < 30 ? i : origin + (i - 30);
    expected.push_back("event h" + std::to_string(id) + " " + hex(sent[i]));
  }
  EXPECT_EQ(events(), expected);
  const auto out = browser.out_lines();
  EXPECT_NE(std::find(out.begin(), out.end(), "error 0"), out.end()) << "the drop was seen, and reconnected from";
}

}  // namespace
}  // namespace qw::test
