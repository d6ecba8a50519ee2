// The tools and the client examples against the real service: feed → service → subscribers.
#include "support/service.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qw::test {
namespace {

using namespace std::chrono_literals;

const std::string kSource = QW_SOURCE_DIR;
const std::string kCorpus = kSource + "/examples/sample-events.jsonl";

std::vector<std::string> corpus_lines(std::size_t n) {
  std::ifstream in(kCorpus);
  std::vector<std::string> out;
  for (std::string line; out.size() < n && std::getline(in, line);) out.push_back(line);
  return out;
}

std::string tool(const std::string& name) { return std::string(QW_BINARY_DIR) + "/../tools/" + name; }

// Reads what a Unix-socket server sends until it closes.
std::string read_unix(const std::string& path, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(20ms);
  }
  timeval tv{static_cast<time_t>(timeout.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

TEST(Feed, ReplaysTheCorpusAsExactFrames) {
  auto dir = std::filesystem::temp_directory_path() / ("qw-feed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string socket = (dir / "feed.sock").string();
  Child feed({tool("quarrywind-feed"), "--socket", socket, "--corpus", kCorpus, "--count", "12", "--rate", "0"});
  std::string got = read_unix(socket, 10s);
  std::string expected;
  for (const auto& line : corpus_lines(12)) expected += frame(line);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(feed.wait(10s), 0);
  std::filesystem::remove_all(dir);
}

TEST(Feed, SyntheticEventsAreDeterministicAndDecode) {
  auto a = run({tool("quarrywind-feed"), "--generate", "50", "--seed", "3"});
  auto b = run({tool("quarrywind-feed"), "--generate", "50", "--seed", "3"});
  ASSERT_EQ(a.status, 0);
  auto strip_times = [](std::string s) { return std::regex_replace(s, std::regex("\"time_us\":\\d+"), ""); };
  EXPECT_EQ(strip_times(a.out), strip_times(b.out));
  EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n'), 50);
}

class EndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qw-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    dict = (dir / "events.dict").string();
    ASSERT_EQ(std::system((kSource + "/scripts/train-dictionary.sh " + kCorpus + " " + dict + " 2>/dev/null").c_str()), 0);
    ServiceOptions options;
    options.extra_server_toml = "zstd_dict_path = \"" + dict + "\"\n";
    svc = std::make_unique<Service>(options);
    ASSERT_TRUE(svc->wait_for_records("WS server listening on /subscribe"));
  }
  void TearDown() override {
    svc.reset();
    std::filesystem::remove_all(dir);
  }
  std::string url(const std::string& query = "") {
    return "ws://127.0.0.1:" + std::to_string(svc->ws_port) + "/subscribe" + query;
  }
  bool wait_subscribers(int n) {
    return eventually([&] {
      return svc->metrics_get("/metrics").body.find("quarrywind_server_subscribers_connected " + std::to_string(n) +
                                                    "\n") != std::string::npos;
    });
  }
  std::unique_ptr<Child> feed(int count) {
    return std::make_unique<Child>(std::vector<std::string>{tool("quarrywind-feed"), "--socket", svc->ipc_path,
                                                            "--corpus", kCorpus, "--count", std::to_string(count),
                                                            "--rate", "200", "--progress", "0"});
  }
  std::filesystem::path dir;
  std::string dict;
  std::unique_ptr<Service> svc;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(EndToEnd, TailPrintsEventsPlainAndCompressed) {
  Child plain({tool("quarrywind-tail"), "--url", url(), "--count", "5", "--stats", "0"});
  Child packed({tool("quarrywind-tail"), "--url", url(), "--compress", "--dict", dict, "--count", "5", "--stats", "0"});
  Child brief({tool("quarrywind-tail"), "--url", url(), "--kinds", "create", "--summary", "--count", "1", "--stats",
               "0"});
  ASSERT_TRUE(wait_subscribers(3));
  auto f = feed(30);
  EXPECT_EQ(plain.wait(20s), 0) << plain.err();
  EXPECT_EQ(packed.wait(20s), 0) << packed.err();
  EXPECT_EQ(brief.wait(20s), 0) << brief.err();
  EXPECT_EQ(plain.out(), joined(corpus_lines(5)));
  EXPECT_EQ(packed.out(), joined(corpus_lines(5)));
  EXPECT_TRUE(brief.out().starts_with("create ")) << brief.out();
  EXPECT_NE(plain.err().find("tail: 5 events"), std::string::npos) << plain.err();
}

TEST_F(EndToEnd, TailReportsRefusals) {
  auto r = run({tool("quarrywind-tail"), "--url", url("?cursor=a&cursor=b")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refused: HTTP 400 Bad Request: Failed to deserialize query string: duplicate field `cursor`"),
            std::string::npos)
      << r.err;
}

// Debian's python3 is the one the set-up script installs the example's packages for.
TEST_F(EndToEnd, ClientExamplesInPythonAndJavaScript) {
  Child python({"/usr/bin/python3", kSource + "/docs/examples/python/subscribe.py", url("?compress=1"), dict, "4"});
  Child node({"/usr/bin/env", "node", kSource + "/docs/examples/node/subscribe.mjs", url("?compress=true"), dict, "4"});
  Child text({"/usr/bin/python3", kSource + "/docs/examples/python/subscribe.py", url(), "", "4"});
  ASSERT_TRUE(wait_subscribers(3)) << python.err() << node.err();
  auto f = feed(20);
  EXPECT_EQ(python.wait(20s), 0) << python.err();
  EXPECT_EQ(node.wait(20s), 0) << node.err();
  EXPECT_EQ(text.wait(20s), 0) << text.err();
  const std::string expected = joined(corpus_lines(4));
  EXPECT_EQ(python.out(), expected);
  EXPECT_EQ(node.out(), expected);
  EXPECT_EQ(text.out(), expected);
}

TEST(Tools, HelpExplainsEveryOption) {
  auto feed = run({tool("quarrywind-feed"), "--help"});
  EXPECT_EQ(feed.status, 0);
  for (const char* option : {"--socket", "--corpus", "--seed", "--rate", "--count", "--restamp", "--progress",
                             "--generate"}) {
    EXPECT_NE(feed.out.find(option), std::string::npos) << option;
  }
  auto tail = run({tool("quarrywind-tail"), "--help"});
  EXPECT_EQ(tail.status, 0);
  for (const char* option : {"--url", "--kinds", "--languages", "--instances", "--exclude", "--visibilities",
                             "--compress", "--dict", "--summary", "--count", "--stats", "--quiet"}) {
    EXPECT_NE(tail.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace qw::test
