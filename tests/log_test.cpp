#include "log.hpp"

#include <gtest/gtest.h>

namespace qw::log {
namespace {

using L = Level;
constexpr std::string_view ws = target::ws_server;
constexpr std::string_view ipc = target::ipc_client;

TEST(LogFilter, Directives) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::tuple<L, std::string_view, bool>> expect;
  };
  const std::vector<Case> cases = {
      {nullptr, {{L::Info, ws, true}, {L::Error, ipc, true}, {L::Debug, ws, false}}},
      {"debug", {{L::Debug, ws, true}, {L::Debug, "beast", true}, {L::Trace, ws, false}}},
      {"", {{L::Error, ws, false}, {L::Info, ipc, false}}},  // set but empty: nothing
      {"warn,quarrywind_server::ws_server=debug",
       {{L::Debug, ws, true}, {L::Info, ipc, false}, {L::Warn, ipc, true}}},
      {"quarrywind_server=error,quarrywind_server::ipc_client=trace",
       {{L::Trace, ipc, true}, {L::Warn, ws, false}, {L::Error, ws, true}}},
      {"quarrywind_server::ws_server", {{L::Trace, ws, true}, {L::Error, ipc, false}}},  // bare target
      {"info,foo=notalevel", {{L::Info, ws, true}, {L::Debug, ws, false}}},             // malformed
      {"[span]", {{L::Info, ws, true}, {L::Debug, ws, false}}},
      {"OFF", {{L::Error, ws, false}}},
      {"debug,,", {{L::Debug, ipc, true}}},
      {"\xff", {{L::Info, ws, true}, {L::Debug, ws, false}}},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    Filter f = Filter::from_env(c.value);
    for (const auto& [level, target, want] : c.expect) {
      EXPECT_EQ(f.enabled(level, target), want)
          << (c.value ? c.value : "(unset)") << " level " << int(level) << " " << target;
    }
  }
}

const Record kRecord{Level::Warn, target::ipc_client, "UDS connect failed; backing off", "server/ipc_client.cpp", 42,
                     {{"path", "/run/q.sock"}, {"error", "No such file or directory (os error 2)"},
                      {"backoff_ms", std::uint64_t{500}}}};

TEST(LogFormat, JsonShape) {
  std::string out;
  format_json(out, kRecord, "2024-03-01T12:34:56.123456Z");
  EXPECT_EQ(out,
            "{\"timestamp\":\"2024-03-01T12:34:56.123456Z\",\"level\":\"WARN\",\"fields\":{\"message\":\"UDS "
            "connect failed; backing off\",\"path\":\"/run/q.sock\",\"error\":\"No such file or directory (os "
            "error 2)\",\"backoff_ms\":500},\"target\":\"quarrywind_server::ipc_client\"}\n");
}

TEST(LogFormat, JsonEscapesAndRepairsText) {
  std::string out;
  Record r{Level::Info, "t", "m", "f", 1, {{"path", "a\"b\\c\n\x01\xff"}}};
  format_json(out, r, "ts");
  EXPECT_NE(out.find(R"("path":"a\"b\\c\n\u0001)" "\xEF\xBF\xBD" "\""), std::string::npos) << out;
}

TEST(LogFormat, PrettyWithAndWithoutColour) {
  std::string plain;
  format_pretty(plain, kRecord, "2024-03-01T12:34:56.123456Z", false);
  EXPECT_EQ(plain,
            "  2024-03-01T12:34:56.123456Z  WARN quarrywind_server::ipc_client: UDS connect failed; backing off, "
            "path: /run/q.sock, error: No such file or directory (os error 2), backoff_ms: 500\n"
            "    at server/ipc_client.cpp:42\n\n");
  std::string coloured;
  format_pretty(coloured, kRecord, "2024-03-01T12:34:56.123456Z", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped.push_back(coloured[i]);
  }
  EXPECT_EQ(stripped, plain);
}

TEST(LogFormat, TimestampShape) {
  std::string ts = utc_timestamp();
  ASSERT_EQ(ts.size(), 27u) << ts;
  EXPECT_EQ(ts[4], '-');
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(ts[26], 'Z');
}

}  // namespace
}  // namespace qw::log
