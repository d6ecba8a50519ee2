// The tools and the client examples against the real service: feed → service → subscribers.
#include "error.hpp"
#include "event_summary.hpp"
#include "message_decoder.hpp"
#include "subscribe_url.hpp"
#include "support/events.hpp"
#include "support/scripted_service.hpp"
#include "support/service.hpp"
#include "utf8.hpp"

#include <gtest/gtest.h>
#include <zdict.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qw::test {
namespace {

using namespace std::chrono_literals;

const std::string kSource = QW_SOURCE_DIR;
// Built from kSource, which is initialised first because it is defined above in the same file.
const std::string kCorpus = kSource + "/examples/sample-events.jsonl";

// Returns fewer than n lines when the corpus is shorter, and none when it cannot be opened. Line
// ends are stripped, so callers add them back where needed.
std::vector<std::string> corpus_lines(std::size_t n) {
  std::ifstream in(kCorpus);
  std::vector<std::string> out;
  for (std::string line; out.size() < n && std::getline(in, line);) out.push_back(line);
  return out;
}

std::string tool(const std::string& name) { return std::string(QW_BINARY_DIR) + "/../tools/" + name; }

// One zstd frame of `text` as the service makes it (or, for hostile cases, without its size).
std::string compress(std::string_view text, const std::string& dictionary = "", bool with_size = true) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // Without the flag the header carries no content size, and a reader learns the size only by
  // decompressing.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  // Zero bytes of dictionary means no dictionary to zstd, so the default argument gives a plain
  // frame.
  ZSTD_CCtx_loadDictionary(c, dictionary.data(), dictionary.size());
  std::string out(ZSTD_compressBound(text.size()), '\0');
  // The buffer starts at the worst-case size and is then cut to the bytes actually written.
  out.resize(ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size()));
  ZSTD_freeCCtx(c);
  return out;
}

// A dictionary trained on every other corpus event, starting at `first` (so 0 and 1 differ).
std::string train(std::size_t first) {
  std::string samples;
  std::vector<std::size_t> sizes;
  auto lines = corpus_lines(300);
  for (std::size_t i = first; i < lines.size(); i += 2) {
    samples += lines[i];
    sizes.push_back(lines[i].size());
  }
  // 8192 bytes is the capacity; the trained dictionary may be smaller, and n tells its real size.
  std::string dict(8192, '\0');
  std::size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(),
                                        static_cast<unsigned>(sizes.size()));
  EXPECT_FALSE(ZDICT_isError(n)) << ZDICT_getErrorName(n);
  // A failed training is recorded as a test failure and yields an empty string, so the error code
  // is never used as a length.
  dict.resize(ZDICT_isError(n) ? 0 : n);
  return dict;
}

// A frame that declares 2^40 bytes of content and holds one raw block of one byte.
std::string frame_declaring_a_terabyte() {
  // The explicit lengths matter: the literals contain zero bytes, at which a plain C-string
  // constructor would stop. The size field is little-endian with a 1 in its sixth byte, so it
  // reads 256^5 = 1099511627776, the number the tests look for in the error texts.
  return std::string("\x28\xB5\x2F\xFD\xC0\x00", 6) + std::string("\x00\x00\x00\x00\x00\x01\x00\x00", 8) +
         std::string("\x09\x00\x00x", 4);
}

// Reads what a Unix-socket server sends until it closes.
std::string read_unix(const std::string& path, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The server process may still be starting and its socket file may not exist yet, so connect is
  // tried again every 20 ms until the deadline; after that the result is an empty string.
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(20ms);
  }
  // Bounds each recv, not the whole transfer, and takes whole seconds: 10s becomes 10.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[65536];
  // Ends on the server's close as well as on an error or time-out, so the caller gets whatever
  // arrived and finds a shortfall by comparing.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

// Compares the whole byte stream with the expected frames joined together, so a missing, extra or
// reordered event fails as surely as a wrong header.
TEST(Feed, ReplaysTheCorpusAsExactFrames) {
  auto dir = std::filesystem::temp_directory_path() / ("qw-feed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string socket = (dir / "feed.sock").string();
  Child feed({tool("quarrywind-feed"), "--socket", socket, "--corpus", kCorpus, "--count", "12", "--rate", "0"});
  std::string got = read_unix(socket, 10s);
  std::string expected;
  for (const auto& line : corpus_lines(12)) expected += frame(line);
  EXPECT_EQ(got, expected);
  // The feed has to stop by itself after its 12 events; no signal is sent.
  EXPECT_EQ(feed.wait(10s), 0);
  std::filesystem::remove_all(dir);
}

// The service runs in the socket directory's group: it must be able to connect, whatever the
// umask the feed was started with.
TEST(Feed, SocketIsReachableByItsGroup) {
  auto dir = std::filesystem::temp_directory_path() / ("qw-feed-mode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string socket = (dir / "feed.sock").string();
  // The child inherits this mask, which strips the group and other permissions from new files. A
  // mode of 0770 can then appear only if the feed sets it itself. The mask belongs to the whole
  // process, so it is put back right after the start.
  const mode_t old_mask = ::umask(0077);
  Child feed({tool("quarrywind-feed"), "--socket", socket, "--progress", "0"});
  ::umask(old_mask);
  struct stat st {};
  // The socket appears some time after the process starts, so stat is polled; st then holds the
  // result of the successful call.
  ASSERT_TRUE(eventually([&] { return ::stat(socket.c_str(), &st) == 0; })) << feed.err();
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0770u) << std::oct << (st.st_mode & 07777);
  // SIGTERM counts as a normal end: the feed must exit with 0, not die of the signal.
  feed.kill(SIGTERM);
  EXPECT_EQ(feed.wait(10s), 0) << feed.err();
  std::filesystem::remove_all(dir);
}

TEST(Feed, SyntheticEventsAreDeterministicAndDecode) {
  auto a = run({tool("quarrywind-feed"), "--generate", "50", "--seed", "3"});
  auto b = run({tool("quarrywind-feed"), "--generate", "50", "--seed", "3"});
  ASSERT_EQ(a.status, 0);
  // Event times differ between two runs, so they are removed before comparing; what remains must
  // depend on the seed alone.
  auto strip_times = [](std::string s) { return std::regex_replace(s, std::regex("\"time_us\":\\d+"), ""); };
  EXPECT_EQ(strip_times(a.out), strip_times(b.out));
  // One event per line, the last one ended by a newline too.
  EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n'), 50);
}

// Gives each test its own service, with a dictionary freshly trained from the corpus and served
// over HTTP. Tests start their clients, wait until the service counts them as connected, and only
// then start a feed, so that the clients see the stream from its first event.
class EndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qw-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    dict = (dir / "events.dict").string();
    // The dictionary must exist before the service starts, because its configuration names the
    // path. A failed assertion in SetUp makes GoogleTest skip the test body.
    ASSERT_EQ(std::system((kSource + "/scripts/train-dictionary.sh " + kCorpus + " " + dict + " 2>/dev/null").c_str()), 0);
    ServiceOptions options;
    options.extra_server_toml = "zstd_dict_path = \"" + dict + "\"\nserve_zstd_dict = true\n";
    svc = std::make_unique<Service>(options);
    // Client URLs are useful only once the listener has reported itself, so this waits for its log
    // record.
    ASSERT_TRUE(svc->wait_for_records("WS server listening on /subscribe"));
  }
  void TearDown() override {
    // The service goes first, since its dictionary lies in the folder removed next.
    svc.reset();
    std::filesystem::remove_all(dir);
  }
  std::string url(const std::string& query = "") {
    return "ws://127.0.0.1:" + std::to_string(svc->ws_port) + "/subscribe" + query;
  }
  // Polls the metrics page until the gauge reads exactly n. The newline in the search text ends
  // the number: without it, waiting for 1 would also be satisfied by 12.
  bool wait_subscribers(int n) {
    return eventually([&] {
      return svc->metrics_get("/metrics").body.find("quarrywind_server_subscribers_connected " + std::to_string(n) +
                                                    "\n") != std::string::npos;
    });
  }
  // Sends the first count corpus events to the service's socket at a rate of 200. The caller has
  // to keep the returned pointer while clients still wait for events, because it owns the process.
  std::unique_ptr<Child> feed(int count) {
    return std::make_unique<Child>(std::vector<std::string>{tool("quarrywind-feed"), "--socket", svc->ipc_path,
                                                            "--corpus", kCorpus, "--count", std::to_string(count),
                                                            "--rate", "200", "--progress", "0"});
  }
  std::filesystem::path dir;
  std::string dict;
  std::unique_ptr<Service> svc;
};

// Ends each line with a newline, the last included, which is how the clients print events.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Three tails share one stream: plain and compressed output must be identical to the corpus lines,
// and the third shows a filtered summary.
TEST_F(EndToEnd, TailPrintsEventsPlainAndCompressed) {
  Child plain({tool("quarrywind-tail"), "--url", url(), "--count", "5", "--stats", "0"});
  Child packed({tool("quarrywind-tail"), "--url", url(), "--compress", "--dict", dict, "--count", "5", "--stats", "0"});
  Child brief({tool("quarrywind-tail"), "--url", url(), "--kinds", "create", "--summary", "--count", "1", "--stats",
               "0"});
  // Started earlier, the feed could send events before a client is connected, and the first five
  // received would not be the first five of the corpus.
  ASSERT_TRUE(wait_subscribers(3));
  // 30 events are more than the five that two of the clients need, leaving room for the third to
  // meet a create event.
  auto f = feed(30);
  EXPECT_EQ(plain.wait(20s), 0) << plain.err();
  EXPECT_EQ(packed.wait(20s), 0) << packed.err();
  EXPECT_EQ(brief.wait(20s), 0) << brief.err();
  EXPECT_EQ(plain.out(), joined(corpus_lines(5)));
  EXPECT_EQ(packed.out(), joined(corpus_lines(5)));
  EXPECT_TRUE(brief.out().starts_with("create ")) << brief.out();
  EXPECT_NE(plain.err().find("tail: 5 events"), std::string::npos) << plain.err();
}

TEST_F(EndToEnd, TailFetchesTheDictionaryAndCombinesTheUrlQueryWithOptions) {
  // One filter comes from the URL and the compression from an option; --dict auto makes the tail
  // fetch the dictionary from the service itself.
  Child fetched({tool("quarrywind-tail"), "--url", url("?wantedKinds=create"), "--compress", "--dict", "auto",
                 "--count", "3", "--stats", "0"});
  // Asks for compression through the URL alone and names no dictionary, so the frames it receives
  // cannot be decoded.
  Child blind({tool("quarrywind-tail"), "--url", url("?compress=1"), "--count", "3", "--stats", "0"});
  ASSERT_TRUE(wait_subscribers(2)) << fetched.err() << blind.err();
  auto f = feed(60);
  EXPECT_EQ(fetched.wait(20s), 0) << fetched.err();
  EXPECT_EQ(blind.wait(20s), 1) << blind.err();
  // The expected output is worked out from the corpus: the first three create events among the 60
  // lines that are fed, in file order.
  std::vector<std::string> creates;
  for (const auto& line : corpus_lines(60)) {
    if (creates.size() < 3 && line.find("\"kind\":\"create\"") != std::string::npos) creates.push_back(line);
  }
  EXPECT_EQ(fetched.out(), joined(creates));
  // The URL's own query comes first and the option's key is appended. The newline in the search
  // text proves that nothing follows.
  EXPECT_NE(fetched.err().find("subscribed to ws://127.0.0.1:" + std::to_string(svc->ws_port) +
                               "/subscribe?wantedKinds=create&compress=1\n"),
            std::string::npos)
      << fetched.err();
  // Without a dictionary nothing decodes: the first message ends the run.
  EXPECT_EQ(blind.out(), "");
  EXPECT_NE(blind.err().find("tail: cannot decode: messages name dictionary "), std::string::npos) << blind.err();
  EXPECT_NE(blind.err().find("but this tail holds no trained dictionary (give --dict FILE or --dict auto)\n"),
            std::string::npos)
      << blind.err();

  // The same key from both sources is a usage error, with status 2 and a single line as the
  // complete error output.
  auto twice = run({tool("quarrywind-tail"), "--url", url("?compress=1"), "--compress"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "tail: compress is given both in the URL and by --compress\n");
}

// Checks the route against the file on disk: ID, body, headers, HEAD, conditional requests, a
// refused method, and a service that has no dictionary to serve.
TEST_F(EndToEnd, DictionaryRouteServesTheLoadedFile) {
  std::string file;
  Error failure("");
  ASSERT_TRUE(read_whole_file(dict, file, &failure)) << failure.message();
  // The ID is read from the file with zstd itself, independently of the service. Zero would mean
  // the file is no trained dictionary, and the comparisons below would prove little.
  const std::string id = std::to_string(ZSTD_getDictID_fromDict(file.data(), file.size()));
  ASSERT_NE(id, "0");
  ASSERT_TRUE(svc->wait_for_records("serving zstd dict on /dictionary"));
  EXPECT_EQ(json_field(svc->records("serving zstd dict on /dictionary")[0], "dict_id"), id);

  auto got = http_request(svc->ws_port, "GET", "/dictionary");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, file);
  EXPECT_EQ(got.headers["zstd-dictionary-id"], id);
  EXPECT_EQ(got.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(got.headers["cache-control"], "no-cache");
  const std::string etag = got.headers["etag"];
  // The tag is 64 lower-case hex digits inside quotes. A second request must give the same tag, or
  // clients could never reuse their copy.
  EXPECT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{64}\""))) << etag;
  EXPECT_EQ(http_request(svc->ws_port, "GET", "/dictionary").headers["etag"], etag);

  // HEAD has to announce the length and tag that GET would, but send no body.
  auto head = http_request(svc->ws_port, "HEAD", "/dictionary");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], std::to_string(file.size()));
  EXPECT_EQ(head.headers["etag"], etag);

  // Sending back the current tag gives 304 without a body; a tag that does not match gives the
  // file again with 200.
  auto cached = http_request(svc->ws_port, "GET", "/dictionary", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  EXPECT_EQ(cached.headers["etag"], etag);
  EXPECT_EQ(http_request(svc->ws_port, "GET", "/dictionary", "If-None-Match: \"stale\"\r\n").status, 200);
  EXPECT_EQ(http_request(svc->ws_port, "POST", "/dictionary").status, 405);
  EXPECT_EQ(svc->metrics_get("/dictionary").status, 404);  // not on the metrics listener

  // Switched on without a dictionary in use: nothing to serve.
  ServiceOptions options;
  options.extra_server_toml = "serve_zstd_dict = true\n";
  // Runs beside the fixture's service, with its own options and without a dictionary path.
  Service bare(options);
  ASSERT_TRUE(bare.wait_for_records("WS server listening on /subscribe"));
  EXPECT_EQ(bare.records("no zstd dict in use; /dictionary answers 404").size(), 1u);
  EXPECT_EQ(http_request(bare.ws_port, "GET", "/dictionary").status, 404);
}

TEST_F(EndToEnd, TailReportsRefusals) {
  // No option adds to the query, so the doubled cursor reaches the service, whose own refusal must
  // appear in the tail's error output. The status is 1, not 2: the command line itself was
  // acceptable.
  auto r = run({tool("quarrywind-tail"), "--url", url("?cursor=a&cursor=b")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refused: HTTP 400 Bad Request: Failed to deserialize query string: duplicate field `cursor`"),
            std::string::npos)
      << r.err;
}

// Debian's python3 is the one the set-up script installs the example's packages for.
TEST_F(EndToEnd, ClientExamplesInPythonAndJavaScript) {
  // The example scripts take the URL, a dictionary and an event count. The dictionary argument is
  // a file, "auto" to fetch it from the service, or empty for none. The two spellings compress=1
  // and compress=true are both exercised.
  Child python({"/usr/bin/python3", kSource + "/docs/examples/python/subscribe.py", url("?compress=1"), dict, "4"});
  Child node({"/usr/bin/env", "node", kSource + "/docs/examples/node/subscribe.mjs", url("?compress=true"), dict, "4"});
  Child text({"/usr/bin/python3", kSource + "/docs/examples/python/subscribe.py", url(), "", "4"});
  Child python_auto({"/usr/bin/python3", kSource + "/docs/examples/python/subscribe.py", url("?compress=1"), "auto", "4"});
  Child node_auto({"/usr/bin/env", "node", kSource + "/docs/examples/node/subscribe.mjs", url("?compress=1"), "auto", "4"});
  // Five clients are running, and the feed waits for the last of them so that each one sees the
  // same first four events.
  ASSERT_TRUE(wait_subscribers(5)) << python.err() << node.err() << python_auto.err() << node_auto.err();
  auto f = feed(20);
  const std::string expected = joined(corpus_lines(4));
  // Child objects are reached by pointer, so one loop can wait for all five and compare them with
  // the same text.
  for (Child* client : {&python, &node, &text, &python_auto, &node_auto}) {
    EXPECT_EQ(client->wait(20s), 0) << client->err();
    EXPECT_EQ(client->out(), expected);
  }
}

// Compressed without a dictionary, with one message the service could not compress: plain
// zstd frames and the bare event, which every client decodes.
TEST(ClientExamples, CompressedWithoutADictionary) {
  const std::vector<std::string> events = corpus_lines(2);
  // The empty first list means that no dictionary is served. The first event goes out as a zstd
  // frame and the second as bare JSON, so a client must tell the two apart message by message.
  ScriptedService dictless({}, {compress(events[0]), events[1]});
  const std::vector<std::vector<std::string>> clients = {
      {tool("quarrywind-tail"), "--url", dictless.url(), "--compress", "--count", "2", "--stats", "0"},
      {"/usr/bin/python3", kSource + "/docs/examples/python/subscribe.py", dictless.url("?compress=1"), "", "2"},
      {"/usr/bin/env", "node", kSource + "/docs/examples/node/subscribe.mjs", dictless.url("?compress=1"), "", "2"},
  };
  for (const auto& argv : clients) {
    // The scripted service outlives the loop and serves the three clients one after another.
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << argv[1] << ": " << r.err;
    EXPECT_EQ(r.out, joined(events)) << argv[1];
  }
}

// Checks how the tail builds its request target from a URL and command-line options, and which
// combinations it refuses, without opening a connection.
TEST(TailQuery, UrlAndOptionsCombineWithoutSendingAKeyTwice) {
  struct Case {
    std::string url;
    // Each option is a query key, its value, and the command-line name used in a refusal.
    std::vector<tail::QueryOption> options;
    std::string target;  // path and query sent; "" when the URL is refused
    std::string refusal = "";
  };
  // The URL's query is kept as written, so x=%20 stays, while option values are escaped: a space
  // becomes %20, & becomes %26 and = becomes %3D, but commas stay. An option with an empty value
  // is left out. Keys are compared decoded and whole: wanted%4Canguages clashes with
  // wantedLanguages, compressed does not clash with compress.
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8080/subscribe", {}, "/subscribe"},
      {"ws://h:1", {}, "/subscribe"},
      {"ws://h:1?cursor=x", {}, "/subscribe?cursor=x"},
      {"ws://h:1/subscribe?", {{"compress", "1", "--compress"}}, "/subscribe?compress=1"},
      {"ws://h:1/subscribe?wantedLanguages=de", {{"compress", "1", "--compress"}},
       "/subscribe?wantedLanguages=de&compress=1"},
      {"ws://h:1/subscribe?cursor=a&x=%20",
       {{"wantedKinds", "create,boost", "--kinds"}, {"wantedLanguages", "", "--languages"},
        {"wantedInstances", "caf\u00e9.example &x=1", "--instances"}},
       "/subscribe?cursor=a&x=%20&wantedKinds=create,boost&wantedInstances=caf%C3%A9.example%20%26x%3D1"},
      {"ws://h:1/subscribe?wantedLanguages=de", {{"wantedLanguages", "en", "--languages"}}, "",
       "wantedLanguages is given both in the URL and by --languages"},
      {"ws://h:1/subscribe?wanted%4Canguages=de", {{"wantedLanguages", "en", "--languages"}}, "",
       "wantedLanguages is given both in the URL and by --languages"},
      {"ws://h:1/subscribe?compress=true", {{"compress", "1", "--compress"}}, "",
       "compress is given both in the URL and by --compress"},
      {"ws://h:1/subscribe?compressed=1", {{"compress", "1", "--compress"}}, "/subscribe?compressed=1&compress=1"},
      {"ws://h:1/subscribe?wantedKinds=create", {{"cursor", "1700000000123456", "--cursor"}},
       "/subscribe?wantedKinds=create&cursor=1700000000123456"},
      {"ws://h:1/subscribe?cursor=1", {{"cursor", "2", "--cursor"}}, "", "cursor is given both in the URL and by --cursor"},
  };
  for (const auto& c : cases) {
    auto url = tail::parse_subscribe_url(c.url);
    ASSERT_TRUE(url) << c.url;
    // Merging is a separate step from parsing, so a refused combination still has a valid URL
    // behind it.
    auto query = tail::merge_query(url->query, c.options);
    if (c.refusal.empty()) {
      ASSERT_TRUE(query) << c.url << ": " << query.error().message();
      // The question mark appears only before a non-empty query: "/subscribe?" without options is
      // sent as "/subscribe".
      EXPECT_EQ(url->path + (query->empty() ? "" : "?" + *query), c.target) << c.url;
    } else {
      ASSERT_FALSE(query) << c.url;
      EXPECT_EQ(query.error().message(), c.refusal);
    }
  }
  // The brackets of an IPv6 address belong to the authority but not to the host, which is what a
  // resolver or connect call needs.
  auto v6 = tail::parse_subscribe_url("ws://[::1]:9/s?q");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "9");
  EXPECT_EQ(v6->authority, "[::1]:9");
  // A URL without a port gets 80, the default for ws.
  EXPECT_EQ(tail::parse_subscribe_url("ws://h")->port, "80");
  // Refused in turn: a scheme other than ws, an empty host, a port that is not a number, an
  // unclosed bracket, and a fragment.
  for (const char* bad : {"http://h:1/subscribe", "ws://:1/", "ws://h:x/", "ws://[::1/", "ws://h:1/s#frag"}) {
    EXPECT_FALSE(tail::parse_subscribe_url(bad)) << bad;
  }
}

// Reads the request target back from the "subscribed to" line on standard error: the cursor must
// follow the URL's own filter.
TEST(Tail, CursorIsSentInTheSubscribeQuery) {
  ScriptedService service({}, {corpus_lines(1)[0]});
  auto r = run({tool("quarrywind-tail"), "--url", service.url("?wantedKinds=create"), "--cursor", "1700000000123456",
                "--count", "1", "--stats", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("tail: subscribed to ws://127.0.0.1:" + std::to_string(service.port()) +
                       "/subscribe?wantedKinds=create&cursor=1700000000123456\n"),
            std::string::npos)
      << r.err;
}

// The summary cuts long texts between characters, never inside one, whatever their length.
TEST(TailSummary, CutsTextOnACharacterBoundary) {
  struct Case {
    std::string html;
    std::string text;  // with a limit of 10 bytes
  };
  // The limit counts bytes, and a character that begins before it is kept whole: nine digits and a
  // two-byte é give 11 bytes, nine digits and a four-byte character give 13. Six é take 12 bytes,
  // so the cut falls cleanly after five. The dots appear only when text was dropped, which is why
  // the empty paragraph after "exactly10!" adds none. A line break becomes a space.
  const std::vector<Case> cases = {
      {"<p>short</p>", "short"},
      {"<p>exactly10!</p><p></p>", "exactly10!"},
      {"0123456789more", "0123456789..."},
      {"<a href=\"x\">link</a>\nand text", "link and t..."},
      {"012345678\u00e9 rest", "012345678\u00e9..."},       // two bytes across the limit
      {"01234567\u20ac\u20ac", "01234567\u20ac..."},        // three
      {"012345678\U0001F600x", "012345678\U0001F600..."},  // four
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9..."},
  };
  for (const auto& c : cases) EXPECT_EQ(tail::strip_tags(c.html, 10), c.text) << c.html;

  // A stream in many languages and scripts: every line stays UTF-8.
  for (const std::string& line : corpus_lines(300)) {
    // Real events put the cut at many different places, which the few cases above cannot. The
    // prefix check makes sure the lines were parsed as events and not just echoed with a notice.
    const std::string summary = tail::summary(line);
    EXPECT_TRUE(utf8::valid(summary)) << summary;
    EXPECT_FALSE(summary.starts_with("(not an event")) << summary;
  }
}

// Text from the network reaches the reader's terminal without its control characters: no
// escape sequence (title, clear screen, cursor moves) survives, and the rest is kept.
TEST(TailSummary, KeepsTerminalControlsOutOfTheOutput) {
  std::string event = test::event_json(1, "create", "public", "a.example", "[\"en\"]",
                                       "hi\\u001b]0;owned\\u0007\\u001b[2J\\r\\u001b[1Afake\\u009b31m \u00e9 end");
  const std::string summary = tail::summary(event);
  ASSERT_FALSE(summary.starts_with("(not an event")) << summary;
  // Unsigned, so that the bytes of é count as values above 0x7F; as signed chars they would be
  // negative and fail the comparison.
  for (unsigned char c : summary) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << summary;
  // U+009B is a control character too, but its UTF-8 bytes C2 9B both pass the loop above, so it
  // is searched for separately.
  EXPECT_EQ(summary.find("\xC2\x9B"), std::string::npos) << summary;
  EXPECT_NE(summary.find("fake"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\u00e9 end"), std::string::npos) << summary;
}

// Feeds one decoder a series of good and bad messages, then replaces its dictionary. The decoder
// is shared by the cases, so a failed message must not spoil the ones after it.
TEST(TailDecoder, DecodesWithinTheLargestEventOrSaysWhy) {
  const std::string event = corpus_lines(1)[0];
  const std::string ours = train(0), theirs = train(1);
  const unsigned our_id = ZSTD_getDictID_fromDict(ours.data(), ours.size());
  const unsigned their_id = ZSTD_getDictID_fromDict(theirs.data(), theirs.size());
  // If both dictionaries had the same ID, a frame made with the other one could not be recognised
  // as a mismatch.
  ASSERT_NE(our_id, their_id);
  tail::MessageDecoder decoder;
  ASSERT_TRUE(decoder.use_dictionary(ours));
  EXPECT_EQ(decoder.dictionary_id(), our_id);

  using Kind = tail::MessageDecoder::Outcome::Kind;
  // Exactly as large as an event may be; one more byte is the smallest size that must be refused.
  const std::string largest(tail::kMaxEventBytes, ' ');
  const std::string framed = compress(event, ours);
  struct Case {
    const char* name;
    std::string message;
    Kind kind;
    std::string text_or_error;  // the text, or a part of the error
  };
  // The limit is checked in two ways. A declared size is refused by its number, 1048577 being one
  // byte over 1048576; a frame without a size is refused for what it decompresses to. A bare
  // message has the same limit: "{" plus the largest event is one byte over. An empty error text
  // matches any error, so the truncated frame only has to fail.
  const std::vector<Case> cases = {
      {"with our dictionary", framed, Kind::text, event},
      {"without a dictionary", compress(event), Kind::text, event},
      {"left uncompressed", event, Kind::text, event},
      {"the largest event", compress(largest, ours), Kind::text, largest},
      {"another dictionary", compress(event, theirs), Kind::dictionary_mismatch, ""},
      {"a declared terabyte", frame_declaring_a_terabyte(), Kind::failed, "declares 1099511627776 bytes"},
      {"a byte too many, declared", compress(largest + " "), Kind::failed, "declares 1048577 bytes"},
      {"a byte too many, undeclared", compress(largest + " ", "", false), Kind::failed, "decompresses to more than"},
      {"cut short", framed.substr(0, framed.size() - 3), Kind::failed, ""},
      {"uncompressed and too large", "{" + largest, Kind::failed, "larger than any event"},
  };
  for (const auto& c : cases) {
    auto out = decoder.decode(c.message);
    // Stops at a wrong kind, because the switch below reads the field that belongs to the expected
    // one.
    ASSERT_EQ(out.kind, c.kind) << c.name << ": " << out.error;
    switch (c.kind) {
      case Kind::text: EXPECT_EQ(out.text, c.text_or_error) << c.name; break;
      case Kind::failed: EXPECT_NE(out.error.find(c.text_or_error), std::string::npos) << c.name << ": " << out.error; break;
      case Kind::dictionary_mismatch: EXPECT_EQ(out.frame_dictionary_id, their_id) << c.name; break;
    }
  }

  // A dictionary that zstd refuses leaves the one in use; raw content is a dictionary too.
  EXPECT_FALSE(decoder.use_dictionary(ours.substr(0, 40)));
  // The earlier frame still decodes, which shows that the refused dictionary did not replace or
  // clear the old one.
  EXPECT_EQ(decoder.decode(framed).text, event);
  // A plain event line used as dictionary content. It has no header and so no ID, which is why the
  // decoder reports 0.
  const std::string raw = corpus_lines(2)[1];
  ASSERT_TRUE(decoder.use_dictionary(raw));
  EXPECT_EQ(decoder.dictionary_id(), 0u);
  EXPECT_EQ(decoder.decode(compress(event, raw)).text, event);
  // The frame names the trained dictionary's ID, which the raw content now in use cannot satisfy.
  EXPECT_EQ(decoder.decode(framed).kind, Kind::dictionary_mismatch);
}

// Against a stand-in that sends what no healthy service sends: nothing but the good messages
// is printed, each bad one is reported, and the run fails.
TEST(Tail, HostileMessagesAreReportedAndCountedApart) {
  const std::vector<std::string> events = corpus_lines(2);
  // Three bad messages come before the two good ones: a huge declared size, an undeclared size of
  // twice the limit, and a frame cut to 20 bytes. The good ones are a compressed and a bare event.
  ScriptedService hostile({}, {frame_declaring_a_terabyte(), compress(std::string(2 * tail::kMaxEventBytes, 'a'), "", false),
                               compress(events[0]).substr(0, 20), compress(events[0]), events[1]});
  // The count of 2 is reached only by the two printed events, so the run has to go through the bad
  // messages first.
  auto r = run({tool("quarrywind-tail"), "--url", hostile.url(), "--compress", "--count", "2", "--stats", "0"});
  // The run reached its count, yet the status is 1: undecodable messages make it a failure.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, joined(events));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;  // subscribed, three failures, totals
  EXPECT_NE(r.err.find("tail: cannot decompress a message: the frame declares 1099511627776 bytes"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(", 3 messages not decompressed\n"), std::string::npos) << r.err;
}

TEST(Tail, DictionaryThatCannotBeLoadedEndsTheRunBeforeSubscribing) {
  // Offers no dictionary, so a fetch is answered with 404, which the "auto" case below relies on.
  ScriptedService service({}, {});
  auto dir = std::filesystem::temp_directory_path() / ("qw-tail-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the 40 bytes are on disk before a
  // tail opens the file.
  std::ofstream(dir / "broken.dict", std::ios::binary) << train(0).substr(0, 40);
  // One case each for a file that is missing, a file that zstd refuses, and a download that fails;
  // each message names the path or address and the cause.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir / "missing.dict").string(), "tail: cannot read the dictionary " + (dir / "missing.dict").string() +
                                             ": No such file or directory (os error 2)"},
      {(dir / "broken.dict").string(), "tail: cannot load the dictionary " + (dir / "broken.dict").string() +
                                            ": zstd cannot load it as a dictionary"},
      {"auto", "tail: cannot fetch the dictionary from http://127.0.0.1:" + std::to_string(service.port()) +
                   "/dictionary: HTTP 404 Not Found"},
  };
  for (const auto& [dict, message] : cases) {
    auto r = run({tool("quarrywind-tail"), "--url", service.url(), "--compress", "--dict", dict});
    EXPECT_EQ(r.status, 1) << dict;
    EXPECT_TRUE(r.err.starts_with(message)) << r.err;
    // The usual "subscribed" line must be absent, so the dictionary is settled before the
    // WebSocket request.
    EXPECT_EQ(r.err.find("subscribed"), std::string::npos) << r.err;
  }
  std::filesystem::remove_all(dir);
}

// The service restarted with a retrained dictionary after the client fetched the old one.
TEST(Tail, MessagesNamingAnotherDictionaryFetchItAgainOnce) {
  const std::string event = corpus_lines(1)[0];
  // Trained on different halves of the corpus, so their IDs differ. The only message is compressed
  // with the new one.
  const std::string old_dict = train(0), new_dict = train(1);
  const std::vector<std::string> messages = {compress(event, new_dict)};
  struct Client {
    const char* name;
    // A function rather than a fixed list, because the URL depends on the port of the service made
    // inside the loop.
    std::function<std::vector<std::string>(const ScriptedService&)> argv;
  };
  const std::vector<Client> clients = {
      {"tail", [](const ScriptedService& s) {
         return std::vector<std::string>{tool("quarrywind-tail"), "--url", s.url(), "--compress", "--dict", "auto",
                                         "--count", "1", "--stats", "0"};
       }},
      {"python", [](const ScriptedService& s) {
         return std::vector<std::string>{"/usr/bin/python3", kSource + "/docs/examples/python/subscribe.py",
                                         s.url("?compress=1"), "auto", "1"};
       }},
      {"node", [](const ScriptedService& s) {
         return std::vector<std::string>{"/usr/bin/env", "node", kSource + "/docs/examples/node/subscribe.mjs",
                                         s.url("?compress=1"), "auto", "1"};
       }},
  };
  for (const auto& client : clients) {
    // The client starts with old_dict, meets a message that names another ID, fetches again and
    // gets new_dict. That makes two requests, and the event must still be printed, not lost to the
    // retry.
    ScriptedService retrained({old_dict, new_dict}, messages);
    auto r = run(client.argv(retrained));
    EXPECT_EQ(r.status, 0) << client.name << ": " << r.err;
    EXPECT_EQ(r.out, event + "\n") << client.name;
    EXPECT_EQ(retrained.dictionary_requests(), 2) << client.name;

    // Without a way to fetch it, nothing can be decoded: the run ends at once.
    ScriptedService stale({old_dict}, messages);
    // Only old_dict is on offer here, so the second fetch cannot help. The request count must stay
    // at 2: the client gives up instead of fetching in a loop.
    r = run(client.argv(stale));
    EXPECT_EQ(r.status, 1) << client.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << client.name;
    EXPECT_NE(r.err.find("cannot decode: messages name"), std::string::npos) << client.name << ": " << r.err;
    EXPECT_EQ(stale.dictionary_requests(), 2) << client.name;
  }
}

TEST(Tools, HelpExplainsEveryOption) {
  auto feed = run({tool("quarrywind-feed"), "--help"});
  EXPECT_EQ(feed.status, 0);
  // Searches for the names alone, so the wording of the help can change freely while a dropped
  // option is noticed.
  for (const char* option : {"--socket", "--corpus", "--seed", "--rate", "--count", "--restamp", "--progress",
                             "--generate"}) {
    EXPECT_NE(feed.out.find(option), std::string::npos) << option;
  }
  auto tail = run({tool("quarrywind-tail"), "--help"});
  EXPECT_EQ(tail.status, 0);
  for (const char* option : {"--url", "--kinds", "--languages", "--instances", "--exclude", "--visibilities",
                             "--cursor", "--compress", "--dict", "--summary", "--count", "--stats", "--quiet"}) {
    EXPECT_NE(tail.out.find(option), std::string::npos) << option;
  }
}

// Every program prints its version the way the service does, with the service's version.
TEST(Tools, VersionLikeTheService) {
  auto server = run({binary("quarrywind-server"), "--version"});
  ASSERT_EQ(server.status, 0);
  const std::string prefix = "quarrywind-server ";
  ASSERT_TRUE(server.out.starts_with(prefix)) << server.out;
  // Keeps whatever follows the program name, line end included, so the comparison below covers the
  // complete output of each tool.
  const std::string version = server.out.substr(prefix.size());
  for (const char* name : {"quarrywind-feed", "quarrywind-tail", "quarrywind-config-check"}) {
    for (const char* flag : {"--version", "-V"}) {
      auto r = run({tool(name), flag});
      EXPECT_EQ(r.status, 0) << name << " " << flag << ": " << r.err;
      EXPECT_EQ(r.out, std::string(name) + " " + version) << flag;
      EXPECT_EQ(r.err, "") << name;
    }
  }
}

// A command line the program cannot run is a usage error: status 2, the reason on standard
// error, nothing on standard output and nothing done.
TEST(Tools, UsageErrorsExitTwo) {
  // Covers unknown options, values that do not parse, an unreadable corpus, a feed told nothing to
  // do, stray positional arguments and a URL with the wrong scheme.
  const std::vector<std::vector<std::string>> cases = {
      {"quarrywind-feed", "--bogus"},
      {"quarrywind-feed", "--rate", "fast"},
      {"quarrywind-feed", "--corpus", "/nonexistent/events.jsonl"},
      {"quarrywind-feed"},
      {"quarrywind-tail", "--bogus"},
      {"quarrywind-tail", "ws://127.0.0.1:1/subscribe"},
      {"quarrywind-tail", "--count", "many"},
      {"quarrywind-tail", "--cursor", "yesterday"},
      {"quarrywind-tail", "--url", "http://127.0.0.1:1/subscribe"},
      {"quarrywind-config-check", "--bogus"},
      {"quarrywind-config-check", "a.toml", "b.toml"},
  };
  // Copied, because the short program name is replaced by its path below.
  for (auto argv : cases) {
    // Joined before that replacement, so failure messages show the command as it stands in the
    // table.
    const std::string shown = [&] {
      std::string out;
      for (const auto& a : argv) out += a + " ";
      return out;
    }();
    argv[0] = tool(argv[0]);
    auto r = run(argv);
    EXPECT_EQ(r.status, 2) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err, "") << shown;
  }
  // Reads like a number in scientific notation, but a cursor accepts plain digits only, and the
  // message has to say so.
  auto cursor = run({tool("quarrywind-tail"), "--cursor", "17e14"});
  EXPECT_NE(cursor.err.find("--cursor: must be a time_us in decimal digits"), std::string::npos) << cursor.err;
}

// The help names the configuration's environment variable once, with its value.
TEST(Tools, ServerHelpNamesTheEnvironmentVariableOnce) {
  auto r = run({binary("quarrywind-server"), "--help"}, {"QUARRYWIND_CONFIG=/some/where.toml"});
  ASSERT_EQ(r.status, 0);
  std::size_t count = 0;
  // Each search starts one character after the last match, so the loop moves on and ends at npos.
  // The single occurrence it finds must be the one inside the [env: ...] note checked below.
  for (auto at = r.out.find("QUARRYWIND_CONFIG"); at != std::string::npos; at = r.out.find("QUARRYWIND_CONFIG", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << r.out;
  EXPECT_NE(r.out.find("--config <CONFIG>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[env: QUARRYWIND_CONFIG=/some/where.toml]"), std::string::npos) << r.out;
}

// A statistics interval the timer cannot hold (or NaN) is refused before anything runs.
TEST(Tools, TailRefusesAnIntervalItCannotKeep) {
  // -1 lies below the range, 1e300 and inf lie above it, and nan compares false with both limits,
  // so a check that only looks for values outside them would let it through.
  for (const char* value : {"nan", "-1", "1e300", "inf"}) {
    auto r = run({tool("quarrywind-tail"), "--stats", value});
    EXPECT_NE(r.status, 0) << value;
    EXPECT_NE(r.err.find("--stats: must be seconds from 0 to 86400"), std::string::npos) << value << ": " << r.err;
  }
}

}  // namespace
}  // namespace qw::test
