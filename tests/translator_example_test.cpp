// The translator author's guide's Python example against the real service: subscribers
// receive exactly the records it wrote, and the filters see their fields.
#include "support/service.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace qw::test {
namespace {

using namespace std::chrono_literals;

const std::string kSource = QW_SOURCE_DIR;

std::string tool(const std::string& name) { return std::string(QW_BINARY_DIR) + "/../tools/" + name; }

TEST(TranslatorExample, SubscribersReceiveExactlyWhatItWrote) {
  Service svc;
  ASSERT_TRUE(svc.wait_for_records("WS server listening on /subscribe"));
  const std::string url = "ws://127.0.0.1:" + std::to_string(svc.ws_port) + "/subscribe";
  // The example writes kinds in turn: create, boost, edit, delete.
  Child all({tool("quarrywind-tail"), "--url", url, "--count", "12", "--stats", "0"});
  Child boosts({tool("quarrywind-tail"), "--url", url, "--kinds", "boost", "--languages", "DE", "--count", "3",
                "--stats", "0"});
  ASSERT_TRUE(eventually([&] {
    return svc.metrics_get("/metrics").body.find("quarrywind_server_subscribers_connected 2\n") != std::string::npos;
  })) << all.err() << boosts.err();

  Child translator({"/usr/bin/python3", kSource + "/docs/examples/python/translator.py", svc.ipc_path, "12"});
  ASSERT_EQ(translator.wait(30s), 0) << translator.err();
  ASSERT_EQ(all.wait(30s), 0) << all.err();
  ASSERT_EQ(boosts.wait(30s), 0) << boosts.err();

  const std::string written = translator.out();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 12);
  EXPECT_EQ(all.out(), written);
  std::string written_boosts;
  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"kind\":\"boost\"") != std::string::npos) written_boosts += line + "\n";
  }
  EXPECT_EQ(boosts.out(), written_boosts);
}

}  // namespace
}  // namespace qw::test
