/*
 * Feeds TOML text to parse_config and checks both sides of its contract: the values an accepted
 * document yields, defaults included, and the message a refused one gives. Many tests append one
 * table to a shared minimal document, so that only that table can change the result. The tests of
 * load_config write real files, because its errors carry an outer layer saying whether reading or
 * parsing failed. The last test checks how such a chain of causes is printed.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qw {
namespace {

// Holds just the required keys; leaving out one of them is a refusal. It ends inside
// `[server.metrics]`, so text appended to it has to open a table of its own, and a top-level key
// has to go in front.
constexpr const char* kMinimal =
    "[server]\nipc_socket_path = \"/tmp/t.sock\"\nws_bind = \"127.0.0.1:9000\"\n"
    "[server.metrics]\nbind = \"127.0.0.1:9001\"\n";

TEST(Config, MinimalFileTakesDefaults) {
  auto c = parse_config(kMinimal);
  // A refused document has no value to look into, so the test must end here rather than go on to
  // `c->`.
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server.ipc_socket_path, "/tmp/t.sock");
  EXPECT_EQ(c->server.ws_bind.to_string(), "127.0.0.1:9000");
  EXPECT_EQ(c->server.metrics.bind.to_string(), "127.0.0.1:9001");
  EXPECT_EQ(c->server.max_subscribers, 100u);
  EXPECT_EQ(c->server.per_subscriber_buffer, 4096u);
  EXPECT_FALSE(c->server.zstd_dict_path.has_value());
  EXPECT_FALSE(c->server.serve_zstd_dict);
  EXPECT_EQ(c->logging.level, "");  // no logging table: both empty
  // An absent `[server.subscriber_socket]` still gives a filled structure, here with a send buffer
  // of 256 KiB, unlike the history and event stream tables, whose absence leaves an empty
  // optional.
  EXPECT_EQ(c->server.subscriber_socket.send_buffer, 262144u);
  EXPECT_EQ(c->server.subscriber_socket.keepalive_idle_secs, 60u);
  EXPECT_EQ(c->server.subscriber_socket.keepalive_interval_secs, 15u);
  EXPECT_EQ(c->server.subscriber_socket.keepalive_count, 4u);
  EXPECT_EQ(c->server.send.backend, SendBackendSetting::automatic);
}

// Each accepted spelling maps to its own enumerator. `auto` is a C++ keyword, so that one is
// called `automatic`. An unknown spelling is refused rather than replaced by the default, as the
// `epoll` case further down shows.
TEST(Config, SendBackendTable) {
  const std::pair<const char*, SendBackendSetting> cases[] = {{"auto", SendBackendSetting::automatic},
                                                             {"io_uring", SendBackendSetting::io_uring},
                                                             {"sendmsg", SendBackendSetting::sendmsg}};
  for (const auto& [name, setting] : cases) {
    auto c = parse_config(std::string(kMinimal) + "[server.send]\nbackend = \"" + name + "\"\n");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->server.send.backend, setting) << name;
  }
}

// Takes values at the edges of what is accepted. Zero is allowed for the send buffer and the idle
// time although it lies below their ranges, which start at 4096 and 1; 32767 and 127 are the upper
// limits, and the refusal cases try 32768 and 128.
TEST(Config, SubscriberSocketTable) {
  auto c = parse_config(std::string(kMinimal) +
                        "[server.subscriber_socket]\nsend_buffer = 0\nkeepalive_idle_secs = 0\n"
                        "keepalive_interval_secs = 32767\nkeepalive_count = 127\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server.subscriber_socket.send_buffer, 0u);
  EXPECT_EQ(c->server.subscriber_socket.keepalive_idle_secs, 0u);
  EXPECT_EQ(c->server.subscriber_socket.keepalive_interval_secs, 32767u);
  EXPECT_EQ(c->server.subscriber_socket.keepalive_count, 127u);
}

// Puts unknown keys at the top level and inside the logging, server and metrics tables, since each
// level has to ignore them by itself. The known keys around them must still be read.
TEST(Config, EveryKeyReadAndUnknownKeysIgnored) {
  auto c = parse_config(
      "top_unknown = 1\n[translator]\nanything = [1, \"x\"]\n"
      "[logging]\nlevel = \"debug\"\nextra = true\n"
      "[server]\nipc_socket_path = \"\\u0000abstract\"\nws_bind = \"[::1]:0\"\nzstd_dict_path = \"/d\"\n"
      "serve_zstd_dict = true\nmax_subscribers = 0\nper_subscriber_buffer = 5000\nfoo = \"bar\"\n"
      "[server.metrics]\nbind = \"0.0.0.0:80\"\nother = 2\n");
  ASSERT_TRUE(c) << c.error().message();
  // The TOML escape for code point 0 becomes a real NUL byte. The length is given, one NUL plus
  // the eight letters of `abstract`, because a string built from the bare literal would end at the
  // NUL and be empty.
  EXPECT_EQ(c->server.ipc_socket_path, std::string("\0abstract", 9));
  // Port 0 is accepted, and an IPv6 address is written back with its brackets.
  EXPECT_EQ(c->server.ws_bind.to_string(), "[::1]:0");
  EXPECT_EQ(c->server.zstd_dict_path.value(), "/d");
  EXPECT_TRUE(c->server.serve_zstd_dict);
  // Zero is kept as written and not replaced by the default of 100.
  EXPECT_EQ(c->server.max_subscribers, 0u);
  EXPECT_EQ(c->server.per_subscriber_buffer, 5000u);
  EXPECT_EQ(c->logging.level, "debug");
  EXPECT_EQ(c->logging.format, "json");  // present table, absent key: default
}

// Without the table the optional stays empty. With it, `path` is the one key that must be given,
// and the others fall back to their defaults one by one.
TEST(Config, HistoryTableIsOptional) {
  EXPECT_FALSE(parse_config(kMinimal)->history.has_value());

  auto defaults = parse_config(std::string(kMinimal) + "[history]\npath = \"/var/lib/h\"\n");
  ASSERT_TRUE(defaults) << defaults.error().message();
  ASSERT_TRUE(defaults->history.has_value());
  EXPECT_EQ(defaults->history->path, "/var/lib/h");
  EXPECT_EQ(defaults->history->max_age_secs, 86400u);
  // 64 GiB, which is 2 to the power 36. The shift is done in 64 bits because the result doesn't
  // fit in a 32-bit int.
  EXPECT_EQ(defaults->history->max_bytes, std::uint64_t{64} << 30);
  EXPECT_EQ(defaults->history->fsync_interval_ms, 1000u);
  EXPECT_EQ(defaults->history->replay_bytes_per_sec, 0u);  // no cap

  // Three values sit on their lower limits: 65536 for `max_bytes`, 0 for `fsync_interval_ms` and
  // 1048576 for `write_backlog_bytes`. The unknown key at the end shows that this table ignores
  // such keys too.
  auto every = parse_config(std::string(kMinimal) +
                            "[history]\npath = \"h\"\nmax_age_secs = 60\nmax_bytes = 65536\n"
                            "replay_bytes_per_sec = 1048576\nfsync_interval_ms = 0\nwrite_backlog_bytes = 1048576\n"
                            "unknown = 1\n");
  ASSERT_TRUE(every) << every.error().message();
  EXPECT_EQ(every->history->max_age_secs, 60u);
  EXPECT_EQ(every->history->max_bytes, 65536u);
  EXPECT_EQ(every->history->replay_bytes_per_sec, 1048576u);
  EXPECT_EQ(every->history->fsync_interval_ms, 0u);
  EXPECT_EQ(every->history->write_backlog_bytes, 1u << 20);
}

// The bare table header is enough to fill the optional, since every key in it has a default,
// whereas `[history]` can't do without `path`. `allow_origin` stays empty unless it is given.
TEST(Config, EventStreamTableIsOptional) {
  EXPECT_FALSE(parse_config(kMinimal)->server.event_stream.has_value());
  const std::string minimal(kMinimal);
  auto defaults = parse_config(minimal + "[server.event_stream]\n");
  ASSERT_TRUE(defaults) << defaults.error().message();
  ASSERT_TRUE(defaults->server.event_stream.has_value());
  EXPECT_EQ(defaults->server.event_stream->path, "/events");
  EXPECT_EQ(defaults->server.event_stream->heartbeat_secs, 15u);
  EXPECT_FALSE(defaults->server.event_stream->allow_origin.has_value());

  auto every = parse_config(minimal + "[server.event_stream]\npath = \"/s/e\"\nheartbeat_secs = 3600\n"
                                      "allow_origin = \"https://example.org\"\n");
  ASSERT_TRUE(every) << every.error().message();
  EXPECT_EQ(every->server.event_stream->path, "/s/e");
  // 3600 is the upper limit of the heartbeat; the refusal cases cover 0, just below the lower
  // limit of 1.
  EXPECT_EQ(every->server.event_stream->heartbeat_secs, 3600u);
  // Comparing an optional with a plain value is true only when the optional holds something, so no
  // separate has_value() check is needed.
  EXPECT_EQ(every->server.event_stream->allow_origin, "https://example.org");
}

// The line goes in front of the minimal document, because behind it the key would belong to
// `[server.metrics]` and the test would pass as an ignored unknown key.
TEST(Config, TranslatorMayHoldAnyValue) {
  for (const char* t : {"translator = 5\n", "translator = \"x\"\n", "translator = [1]\n"}) {
    EXPECT_TRUE(parse_config(std::string(t) + kMinimal)) << t;
  }
}

// The three bytes are the UTF-8 form of the mark. They stand directly before `[server]`, so a
// reader that kept them would meet a stray character ahead of the first header.
TEST(Config, ByteOrderMarkIsSkipped) {
  EXPECT_TRUE(parse_config(std::string("\xEF\xBB\xBF") + kMinimal));
}

struct Refusal {
  const char* name;
  std::string text;
  std::string reason;  // the last line of the error message
};

// Without a newline rfind gives npos, and adding 1 wraps it to 0, so a message of one line is
// returned whole. An error with a position has the quoted source first and the reason last, as in
// `a\nb`, which gives `b`.
std::string last_line(const std::string& s) { return s.substr(s.rfind('\n') + 1); }

// Pins the exact wording for each kind of fault. A value of the wrong TOML type is an `invalid
// type`, while one of the right type but out of range, such as -1 for a count, is an `invalid
// value`. Bad addresses and missing fields have wordings of their own.
TEST(Config, RefusalsNameTheProblem) {
  // The document is kept in two halves so that a case can place a key in either table: text
  // between `srv` and `met` belongs to `[server]`, and text after `met` needs its own header or it
  // lands in `[server.metrics]`.
  const std::string srv = "[server]\nipc_socket_path = \"/s\"\nws_bind = \"127.0.0.1:1\"\n";
  const std::string met = "[server.metrics]\nbind = \"127.0.0.1:2\"\n";
  // Several numbers lie just outside a limit, such as 32768 against 32767 and 60001 against 60000,
  // so a limit moved by one shows up. The origin with a line break is decoded by TOML into real
  // control characters and escaped again in the message, which keeps the reason on one line for
  // last_line().
  const std::vector<Refusal> cases = {
      {"empty file", "", "missing field `server`"},
      {"no metrics", srv, "missing field `metrics`"},
      {"no ws_bind", "[server]\nipc_socket_path = \"/s\"\n" + met, "missing field `ws_bind`"},
      {"no ipc path", "[server]\nws_bind = \"127.0.0.1:1\"\n" + met, "missing field `ipc_socket_path`"},
      {"no bind", srv + "[server.metrics]\n", "missing field `bind`"},
      {"negative", srv + "max_subscribers = -1\n" + met, "invalid value: integer `-1`, expected usize"},
      {"string buffer", srv + "per_subscriber_buffer = \"big\"\n" + met,
       "invalid type: string \"big\", expected usize"},
      {"float buffer", srv + "per_subscriber_buffer = 1.5\n" + met,
       "invalid type: floating point `1.5`, expected usize"},
      {"bool buffer", srv + "max_subscribers = true\n" + met, "invalid type: boolean `true`, expected usize"},
      {"string switch", srv + "serve_zstd_dict = \"yes\"\n" + met, "invalid type: string \"yes\", expected a boolean"},
      {"host name", "[server]\nipc_socket_path = \"/s\"\nws_bind = \"localhost:80\"\n" + met,
       "invalid socket address syntax"},
      {"no port", "[server]\nipc_socket_path = \"/s\"\nws_bind = \"127.0.0.1\"\n" + met,
       "invalid socket address syntax"},
      {"port too large", "[server]\nipc_socket_path = \"/s\"\nws_bind = \"127.0.0.1:65536\"\n" + met,
       "invalid socket address syntax"},
      {"v6 without brackets", "[server]\nipc_socket_path = \"/s\"\nws_bind = \"::1:80\"\n" + met,
       "invalid socket address syntax"},
      {"address not a string", "[server]\nipc_socket_path = \"/s\"\nws_bind = 80\n" + met,
       "invalid type: integer `80`, expected socket address"},
      {"path not a string", "[server]\nipc_socket_path = 1\nws_bind = \"127.0.0.1:1\"\n" + met,
       "invalid type: integer `1`, expected path string"},
      {"logging level integer", "[logging]\nlevel = 3\n" + srv + met,
       "invalid type: integer `3`, expected a string"},
      {"server not a table", "server = 5\n", "invalid type: integer `5`, expected struct Server"},
      {"tiny send buffer", srv + met + "[server.subscriber_socket]\nsend_buffer = 100\n",
       "invalid value: integer `100`, expected 0 or an integer from 4096 to 1073741824"},
      {"keepalive idle too long", srv + met + "[server.subscriber_socket]\nkeepalive_idle_secs = 32768\n",
       "invalid value: integer `32768`, expected 0 or an integer from 1 to 32767"},
      {"no keepalive interval", srv + met + "[server.subscriber_socket]\nkeepalive_interval_secs = 0\n",
       "invalid value: integer `0`, expected an integer from 1 to 32767"},
      {"too many probes", srv + met + "[server.subscriber_socket]\nkeepalive_count = 128\n",
       "invalid value: integer `128`, expected an integer from 1 to 127"},
      {"socket table not a table", srv + "subscriber_socket = 1\n" + met,
       "invalid type: integer `1`, expected struct SubscriberSocket"},
      {"event stream on /subscribe", srv + met + "[server.event_stream]\npath = \"/subscribe\"\n",
       "invalid value: string \"/subscribe\", expected a path such as \"/events\", other than /subscribe and "
       "/dictionary"},
      {"event stream path with a query", srv + met + "[server.event_stream]\npath = \"/e?x=1\"\n",
       "invalid value: string \"/e?x=1\", expected a path such as \"/events\", other than /subscribe and "
       "/dictionary"},
      {"event stream origin with a line break", srv + met + "[server.event_stream]\nallow_origin = \"x\\r\\nset-cookie: a\"\n",
       "invalid value: string \"x\\r\\nset-cookie: a\", expected an origin such as \"https://example.org\", or \"*\""},
      {"event stream empty origin", srv + met + "[server.event_stream]\nallow_origin = \"\"\n",
       "invalid value: string \"\", expected an origin such as \"https://example.org\", or \"*\""},
      {"event stream without heartbeat", srv + met + "[server.event_stream]\nheartbeat_secs = 0\n",
       "invalid value: integer `0`, expected an integer from 1 to 3600"},
      {"event stream not a table", srv + "event_stream = true\n" + met,
       "invalid type: boolean `true`, expected struct EventStream"},
      {"history without path", srv + met + "[history]\nmax_age_secs = 60\n", "missing field `path`"},
      {"history empty path", srv + met + "[history]\npath = \"\"\n",
       "invalid value: empty string, expected path string"},
      {"history not a table", "history = 1\n" + srv + met, "invalid type: integer `1`, expected struct History"},
      {"history zero age", srv + met + "[history]\npath = \"/h\"\nmax_age_secs = 0\n",
       "invalid value: integer `0`, expected an integer from 1 to 1125899906842624"},
      {"history tiny size", srv + met + "[history]\npath = \"/h\"\nmax_bytes = 1000\n",
       "invalid value: integer `1000`, expected an integer from 65536 to 1125899906842624"},
      {"history slow replay", srv + met + "[history]\npath = \"/h\"\nreplay_bytes_per_sec = 10\n",
       "invalid value: integer `10`, expected 0 or an integer from 65536 to 1125899906842624"},
      {"history rare fsync", srv + met + "[history]\npath = \"/h\"\nfsync_interval_ms = 60001\n",
       "invalid value: integer `60001`, expected an integer from 0 to 60000"},
      {"history tiny backlog", srv + met + "[history]\npath = \"/h\"\nwrite_backlog_bytes = 4096\n",
       "invalid value: integer `4096`, expected an integer from 1048576 to 1125899906842624"},
      {"history age as text", srv + met + "[history]\npath = \"/h\"\nmax_age_secs = \"1d\"\n",
       "invalid type: string \"1d\", expected usize"},
      {"unknown send back-end", srv + met + "[server.send]\nbackend = \"epoll\"\n",
       "unknown variant \"epoll\", expected one of `auto`, `io_uring`, `sendmsg`"},
      {"send back-end not a string", srv + met + "[server.send]\nbackend = 1\n",
       "invalid type: integer `1`, expected one of `auto`, `io_uring`, `sendmsg`"},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    // An accepted document has no error to read, so the first one ends the whole test and the
    // cases after it don't run. A wrong reason only marks its own case and the loop goes on.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(last_line(r.error().message()), c.reason) << c.name;
  }
}

// `ws_bind = ` takes ten columns, so the value starts at column 11, and the six carets cover
// `"nope"` with its quotes. The document also lacks `[server.metrics]`, so this shows that the bad
// address is reported ahead of the missing table.
TEST(Config, PositionedErrorsShowTheLine) {
  auto r = parse_config(std::string("[server]\nipc_socket_path = \"/s\"\nws_bind = \"nope\"\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "TOML parse error at line 3, column 11\n  |\n3 | ws_bind = \"nope\"\n  |           ^^^^^^\n"
            "invalid socket address syntax");
}

// Only the start of the message is compared, which leaves the wording of the syntax fault open.
// The second document repeats the `[server]` header, which TOML forbids, so it fails although each
// of its lines is well formed.
TEST(Config, SyntaxErrorsComeFromTheReader) {
  auto r = parse_config("[server\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("TOML parse error at line 1")) << r.error().message();
  auto dup = parse_config(std::string(kMinimal) + "[server]\n");
  EXPECT_FALSE(dup);
}

// The process id in the directory name keeps test processes that run at once apart. SetUp must
// create the directory before write() is used, and TearDown removes it with all files in it.
class ConfigFile : public ::testing::Test {
protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qw-config-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The temporary stream closes at the end of its statement, so the content is on file before the
  // path is returned. Binary mode keeps bytes such as 0xff as they are.
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

// Follows one load through its stages: opening, reading, checking the encoding, then parsing. The
// chain lists the outermost context first and the root cause last, so back() gives the cause
// itself.
TEST_F(ConfigFile, LoadsAndWrapsErrors) {
  EXPECT_TRUE(load_config(write("ok.toml", kMinimal)));

  auto missing = load_config((dir / "absent.toml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{"reading " + (dir / "absent.toml").string(),
                                      "No such file or directory (os error 2)"}));

  // The path exists, so the cause must differ from the one for an absent file. Only the root cause
  // is compared here.
  auto is_dir = load_config(dir.string());
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().chain().back(), "Is a directory (os error 21)");

  // The byte 0xff can't occur in UTF-8. The expected cause speaks of the stream, not of TOML, so
  // the encoding fault has to be reported as such and not as a syntax error.
  auto bad_utf8 = load_config(write("bad.toml", std::string("x = \"\xff\"\n") + kMinimal));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().chain().back(), "stream did not contain valid UTF-8");

  // An empty file reads without trouble, so the outer layer is `parsing TOML` and not `reading`
  // with the path. The cause has no position, since there is no line to quote.
  auto bad = load_config(write("empty.toml", ""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), (std::vector<std::string>{"parsing TOML", "missing field `server`"}));
}

// The context added last is printed first. A single cause stands without a number, while two or
// more are numbered from 0 downwards to the root. The second line of a cause is indented by seven
// spaces, so it lines up with the text after `1: `.
TEST(ErrorReport, FormatsCauses) {
  EXPECT_EQ(Error("bind failed").report(), "Error: bind failed\n");
  EXPECT_EQ(Error("inner").context("outer").report(), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(Error("root\nsecond line").context("middle").context("outer").report(),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n       second line\n");
}

}  // namespace
}  // namespace qw
