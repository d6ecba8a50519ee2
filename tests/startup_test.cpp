// The real binary: command line, configuration errors, the first log record.
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qw::test {
namespace {

// Each test starts the built server as a separate process and judges it only from outside, by exit
// status, standard output and standard error. Configurations are written into the fixture's
// temporary directory, and the returned path is passed with --config. Runs that should end by
// themselves go through run, which hands back the status and both outputs. Runs that should stay
// up use Child, which waits for a log line with a time limit. The expected statuses tell the
// failures apart: 2 for usage errors, 1 for configuration or environment errors, 101 when the
// runtime cannot be built.
const std::string server = binary("quarrywind-server");

class Startup : public ::testing::Test {
protected:
  // The process id keeps test processes running at the same time out of each other's directory.
  // Within one process the tests run in turn and TearDown empties the path, so several can reuse
  // the name ok.toml.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qw-startup-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a server started with the returned path reads the whole text.
    std::ofstream(p) << text;
    return p.string();
  }
};

TEST_F(Startup, HelpAndVersion) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = run({server, flag}, {"QUARRYWIND_CONFIG=/some/where.toml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Reads normalized events from UDS, serves them over WebSocket with optional "
                         "zstd-dict compression."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("--config <CONFIG>"), std::string::npos) << r.out;
    // Help shows the variable's current value beside the built-in default path, so both must
    // appear even though the variable is set.
    EXPECT_NE(r.out.find("QUARRYWIND_CONFIG=/some/where.toml"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/etc/quarrywind/quarrywind.toml"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  for (const char* flag : {"--version", "-V"}) {
    auto r = run({server, flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quarrywind-server 0.1.0\n");
  }
}

TEST_F(Startup, UsageErrorsExitTwoWithNothingOnStdout) {
  // In order: an unknown option, a stray positional argument, an option without its value, and an
  // option given twice.
  const std::vector<std::vector<std::string>> cases = {
      {server, "--bogus"}, {server, "positional"}, {server, "--config"}, {server, "--config", "a", "--config", "b"}};
  for (const auto& argv : cases) {
    auto r = run(argv);
    EXPECT_EQ(r.status, 2) << argv.back();
    EXPECT_EQ(r.out, "") << argv.back();
    EXPECT_NE(r.err.find("Usage: quarrywind-server"), std::string::npos) << r.err;
  }
}

TEST_F(Startup, MissingConfigReportsFiveLines) {
  auto path = (dir / "absent.toml").string();
  auto r = run({server, "--config", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The whole text is compared, so an extra line or a reordered cause fails. Causes run from the
  // outer step to the system's own error, where 2 is ENOENT.
  EXPECT_EQ(r.err, "Error: loading config from " + path + "\n\nCaused by:\n    0: reading " + path +
                       "\n    1: No such file or directory (os error 2)\n");
}

TEST_F(Startup, ConfigPathPrecedence) {
  // Neither file can be loaded: a.toml is empty and b.toml is never created. Every run therefore
  // ends with an error naming the path that was chosen, which is what the checks look for.
  auto bad_a = write("a.toml", "");
  auto b = (dir / "b.toml").string();
  // The option wins over the environment variable.
  auto r = run({server, "--config", bad_a}, {"QUARRYWIND_CONFIG=" + b});
  EXPECT_NE(r.err.find("loading config from " + bad_a), std::string::npos) << r.err;
  // The environment variable is used without the option.
  r = run({server}, {"QUARRYWIND_CONFIG=" + b});
  EXPECT_NE(r.err.find("loading config from " + b), std::string::npos) << r.err;
  // Neither: the default path.
  if (!std::filesystem::exists("/etc/quarrywind/quarrywind.toml")) {
    // Skipped where a real configuration is installed, because the server could then load it and
    // stay up instead of reporting an error.
    r = run({server});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("loading config from /etc/quarrywind/quarrywind.toml"), std::string::npos) << r.err;
  }
}

TEST_F(Startup, InvalidConfigExitsOneWithTheReason) {
  auto path = write("neg.toml",
                    "[server]\nipc_socket_path = \"/s\"\nws_bind = \"127.0.0.1:1\"\nmax_subscribers = -1\n"
                    "[server.metrics]\nbind = \"127.0.0.1:2\"\n");
  auto r = run({server, "--config", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: loading config from " + path + "\n\nCaused by:\n    0: parsing TOML\n    1: "
                                "TOML parse error at line 4"))
      << r.err;
  EXPECT_NE(r.err.find("       invalid value: integer `-1`, expected usize\n"), std::string::npos) << r.err;

  // 999999999999 fits a 64-bit integer, so the file still parses. The refusal comes later, when
  // the buffer is created, hence a different first line in the report.
  auto huge = write("huge.toml",
                    "[server]\nipc_socket_path = \"/s\"\nws_bind = \"127.0.0.1:0\"\nper_subscriber_buffer = "
                    "999999999999\n[server.metrics]\nbind = \"127.0.0.1:0\"\n");
  r = run({server, "--config", huge});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: creating the event channel\n")) << r.err;
}

TEST_F(Startup, FirstRecordIsTheStartingLine) {
  auto path = write("ok.toml",
                    "[server]\nipc_socket_path = \"/nonexistent/t.sock\"\nws_bind = \"127.0.0.1:0\"\n"
                    "[server.metrics]\nbind = \"127.0.0.1:0\"\n");
  Child child({server, "--config", path});
  ASSERT_TRUE(child.wait_for_stdout([](const std::string& l) { return l.find("starting") != std::string::npos; },
                                    std::chrono::seconds(10)))
      << child.out() << child.err();
  // The wait above succeeded, so there is at least one line. Taking the front one, not the one
  // that matched, makes any earlier record fail the test.
  const std::string first = child.out_lines().front();
  EXPECT_TRUE(first.starts_with("{\"timestamp\":\"")) << first;
  // Port 0 lets the system pick a free port, so runs do not collide. The record shows the address
  // as configured, still with :0.
  EXPECT_NE(first.find("\",\"level\":\"INFO\",\"fields\":{\"message\":\"quarrywind-server starting\","
                       "\"ws_bind\":\"127.0.0.1:0\",\"ipc\":\"/nonexistent/t.sock\"},"
                       "\"target\":\"quarrywind_server\"}"),
            std::string::npos)
      << first;
  child.kill(SIGTERM);
  // SIGTERM is 15, so 143 is expected; an exit with status 0 would fail here.
  EXPECT_EQ(child.wait(std::chrono::seconds(5)), 128 + SIGTERM);
}

TEST_F(Startup, PrettyFormatAndEmptyFilter) {
  auto path = write("ok.toml",
                    "[logging]\nformat = \"json\"\n[server]\nipc_socket_path = \"/nonexistent/t.sock\"\n"
                    "ws_bind = \"127.0.0.1:0\"\n[server.metrics]\nbind = \"127.0.0.1:0\"\n");
  {
    // The file asks for json, so pretty output proves that the environment variable wins.
    Child child({server, "--config", path}, {"QUARRYWIND_LOG_FORMAT=pretty", "NO_COLOR=1"});
    // A pretty record spans several lines. Waiting for its "at" line ensures that the header
    // checked below has already arrived.
    ASSERT_TRUE(child.wait_for_stdout([](const std::string& l) { return l.starts_with("    at server/main.cpp:"); },
                                      std::chrono::seconds(10)))
        << child.out();
    auto lines = child.out_lines();
    EXPECT_NE(lines[0].find(" INFO quarrywind_server: quarrywind-server starting, ws_bind: 127.0.0.1:0, ipc: "
                            "/nonexistent/t.sock"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  }
  {
    // Set but empty: nothing is logged at all.
    Child child({server, "--config", path}, {"QUARRYWIND_LOG="});
    // The predicate accepts any line, so false means that nothing at all was printed within 1.5
    // seconds.
    EXPECT_FALSE(child.wait_for_stdout([](const std::string&) { return true; }, std::chrono::milliseconds(1500)));
  }
}

// Numbers from the environment that the service cannot honour end start-up with a report;
// the command line still works.
TEST_F(Startup, OutOfRangeEnvironmentNumbersEndStartup) {
  auto config = write("ok.toml",
                      "[server]\nipc_socket_path = \"/s\"\nws_bind = \"127.0.0.1:0\"\n"
                      "[server.metrics]\nbind = \"127.0.0.1:0\"\n");
  struct Case {
    // The range is the wording expected in the error message; the test does not compute with it.
    std::string variable, value, range;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it must be
  // refused and not wrap to a negative number. The upper limit of 86400000 ms is 24 hours.
  const std::vector<Case> cases = {
      {"QUARRYWIND_HTTP_REQUEST_TIMEOUT_MS", "9223372036854775808", "1 to 86400000"},
      {"QUARRYWIND_HTTP_REQUEST_TIMEOUT_MS", "0", "1 to 86400000"},
      {"QUARRYWIND_HTTP_REQUEST_TIMEOUT_MS", "-5", "1 to 86400000"},
      {"QUARRYWIND_HTTP_REQUEST_TIMEOUT_MS", "1.5", "1 to 86400000"},
      {"QUARRYWIND_WORKER_THREADS", "0", "1 to 4096"},
      {"QUARRYWIND_WORKER_THREADS", "100000", "1 to 4096"},
  };
  for (const auto& c : cases) {
    auto r = run({server, "--config", config}, {c.variable + "=" + c.value});
    EXPECT_EQ(r.status, 1) << c.variable << "=" << c.value;
    EXPECT_EQ(r.err, "Error: invalid environment variable " + c.variable +
                         "\n\nCaused by:\n    expected a whole number from " + c.range + ", found \"" + c.value +
                         "\"\n")
        << r.err;
  }
  // The loop above shows that this value stops a normal start, so status 0 means help is answered
  // regardless of it.
  auto help = run({server, "--help"}, {"QUARRYWIND_WORKER_THREADS=0"});
  EXPECT_EQ(help.status, 0);
}

// Each worker's event loop needs descriptors of its own: with too few for the workers asked
// for, building the runtime fails with its cause (not an abort later in start-up); with
// enough, the same workers start.
TEST_F(Startup, TooFewDescriptorsForTheWorkersFailBuildingTheRuntime) {
  auto config = write("ok.toml",
                      "[server]\nipc_socket_path = \"/s\"\nws_bind = \"127.0.0.1:0\"\n"
                      "[server.metrics]\nbind = \"127.0.0.1:0\"\n");
  // A sanitizer's own checks need descriptors too: out of them, it reports instead.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  auto r = run({"/usr/bin/prlimit", "--nofile=12:12", "--", server, "--config", config},
               {"QUARRYWIND_WORKER_THREADS=8"});
  // prlimit sets the limit and then becomes the server, so this status is the server's own. Error
  // 24 is EMFILE, the per-process limit.
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "Failed building the Runtime: Too many open files (os error 24)\n");
  EXPECT_EQ(r.out, "");
#endif

  // Only the limit differs from the run above, 64 descriptors instead of 12 for the same 8
  // workers. Waiting for the listening record shows that start-up got well past building the
  // runtime.
  Child child({"/usr/bin/prlimit", "--nofile=64:64", "--", server, "--config", config},
              {"QUARRYWIND_WORKER_THREADS=8"});
  EXPECT_TRUE(child.wait_for_stdout(
      [](const std::string& line) { return line.find("WS server listening on /subscribe") != std::string::npos; },
      std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qw::test
