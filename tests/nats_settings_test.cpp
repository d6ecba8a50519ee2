// The [nats] table: defaults, every key, refusals, credentials from the environment, and
// the helpers that keep credentials out of log records.
#include "config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qw {
namespace {

const std::string kServer =
    "[server]\nipc_socket_path = \"/tmp/t.sock\"\nws_bind = \"127.0.0.1:9000\"\n"
    "[server.metrics]\nbind = \"127.0.0.1:9001\"\n";

TEST(NatsSettings, AbsentTableMeansNoLink) {
  auto c = parse_config(kServer);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->nats.has_value());
}

TEST(NatsSettings, OnlyTheModeIsRequired) {
  auto c = parse_config(kServer + "[nats]\nmode = \"edge\"\n");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->nats.has_value());
  const NatsSection& n = *c->nats;
  EXPECT_EQ(n.mode, NatsMode::edge);
  EXPECT_EQ(n.servers, std::vector<std::string>{"nats://127.0.0.1:4222"});
  EXPECT_EQ(n.subject, "quarrywind.events");
  EXPECT_FALSE(n.user || n.password || n.token || n.tls_ca_file || n.tls_cert_file || n.tls_key_file);
  EXPECT_FALSE(n.tls_required);
  EXPECT_EQ(n.reconnect_buffer_bytes, 8u * 1024 * 1024);
}

TEST(NatsSettings, EveryKeyReadAndUnknownKeysIgnored) {
  auto c = parse_config(
      "[nats]\nmode = \"publish\"\nservers = [\"nats://10.0.0.5:4222\", \"tls://10.0.0.6:4222\"]\n"
      "subject = \"fedi.events-1\"\nuser = \"relay\"\npassword = \"pw\"\ntls_ca_file = \"/ca.pem\"\n"
      "tls_cert_file = \"/c.pem\"\ntls_key_file = \"/k.pem\"\ntls_required = true\nreconnect_buffer_bytes = 0\n"
      "future_key = 1\n" +
      kServer);
  ASSERT_TRUE(c) << c.error().message();
  const NatsSection& n = *c->nats;
  EXPECT_EQ(n.mode, NatsMode::publish);
  EXPECT_EQ(n.servers, (std::vector<std::string>{"nats://10.0.0.5:4222", "tls://10.0.0.6:4222"}));
  EXPECT_EQ(n.subject, "fedi.events-1");
  EXPECT_EQ(n.user, "relay");
  EXPECT_EQ(n.password, "pw");
  EXPECT_EQ(n.tls_ca_file, "/ca.pem");
  EXPECT_EQ(n.tls_cert_file, "/c.pem");
  EXPECT_EQ(n.tls_key_file, "/k.pem");
  EXPECT_TRUE(n.tls_required);
  EXPECT_EQ(n.reconnect_buffer_bytes, 0u);
}

std::string last_line(const std::string& s) { return s.substr(s.rfind('\n') + 1); }

TEST(NatsSettings, RefusalsNameTheProblem) {
  const std::string edge = "[nats]\nmode = \"edge\"\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nats = 1\n", "invalid type: integer `1`, expected struct Nats"},
      {"[nats]\nsubject = \"a\"\n", "missing field `mode`"},
      {"[nats]\nmode = \"both\"\n", "unknown variant \"both\", expected `publish` or `edge`"},
      {"[nats]\nmode = 1\n", "invalid type: integer `1`, expected `publish` or `edge`"},
      {edge + "servers = \"nats://h:1\"\n", "invalid type: string \"nats://h:1\", expected a sequence of server URLs"},
      {edge + "servers = []\n", "invalid length 0, expected at least one server URL"},
      {edge + "servers = [1]\n", "invalid type: integer `1`, expected a server URL"},
      {edge + "servers = [\"\"]\n", "invalid value: empty string, expected a server URL"},
      {edge + "subject = \"a.*\"\n", "invalid NATS subject"},
      {edge + "subject = \"a..b\"\n", "invalid NATS subject"},
      {edge + "subject = \"a b\"\n", "invalid NATS subject"},
      {edge + "subject = \"\"\n", "invalid NATS subject"},
      {edge + "subject = \">\"\n", "invalid NATS subject"},
      {edge + "token = 5\n", "invalid type: integer `5`, expected a string"},
      {edge + "tls_required = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {edge + "tls_cert_file = \"/c.pem\"\n", "`tls_cert_file` and `tls_key_file` must be given together"},
      {edge + "reconnect_buffer_bytes = -1\n", "invalid value: integer `-1`, expected usize"},
      {edge + "reconnect_buffer_bytes = 1073741825\n",
       "invalid value: integer `1073741825`, expected at most 1073741824"},
  };
  for (const auto& [text, reason] : cases) {
    auto r = parse_config(text + kServer);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(last_line(r.error().message()), reason) << text;
  }
}

TEST(NatsSettings, EnvironmentCredentialsOverrideTheFile) {
  struct Case {
    const char* name;
    NatsSection file;
    std::map<std::string, std::string> env;
    std::optional<std::string> user, password, token, error;
  };
  NatsSection with_user;
  with_user.user = "file-user";
  with_user.password = "file-pw";
  NatsSection with_token;
  with_token.token = "file-token";
  const std::vector<Case> cases = {
      {"file only", with_user, {}, "file-user", "file-pw", {}, {}},
      {"password from the environment", with_user, {{"QUARRYWIND_NATS_PASSWORD", "env-pw"}}, "file-user", "env-pw", {},
       {}},
      {"empty variable changes nothing", with_token, {{"QUARRYWIND_NATS_TOKEN", ""}}, {}, {}, "file-token", {}},
      {"token from the environment", NatsSection{}, {{"QUARRYWIND_NATS_TOKEN", "t"}}, {}, {}, "t", {}},
      {"token and user", with_token, {{"QUARRYWIND_NATS_USER", "u"}}, {}, {}, {},
       "a token and a user name cannot both be given"},
      {"password alone", NatsSection{}, {{"QUARRYWIND_NATS_PASSWORD", "p"}}, {}, {}, {}, "a password needs a user name"},
  };
  for (const auto& c : cases) {
    NatsSection n = c.file;
    auto result = apply_nats_environment(n, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().chain(), (std::vector<std::string>{"checking the NATS credentials", *c.error})) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(n.user, c.user) << c.name;
    EXPECT_EQ(n.password, c.password) << c.name;
    EXPECT_EQ(n.token, c.token) << c.name;
  }
}

TEST(NatsSettings, LoggedUrlsCarryNoCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nats://user:secret@10.0.0.5:4222", "nats://10.0.0.5:4222"},
      {"tls://s3cr3t-token@[::1]:4222/", "tls://[::1]:4222/"},
      {"user:p@ss@host:4222", "host:4222"},
      {"nats://10.0.0.5:4222", "nats://10.0.0.5:4222"},
      // The client library reads user information up to the last '@', '/' included.
      {"nats://tok/en+k3y==@10.0.0.5:4222", "nats://10.0.0.5:4222"},
      {"nats://user:pa/ss?w#rd@host:4222", "nats://host:4222"},
      {"nats://host:4222/path@x", "nats://x"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(without_userinfo(url), shown) << url;
}

TEST(NatsSettings, ReconnectDelayDoublesUpToFiveSeconds) {
  const std::vector<std::pair<int, std::int64_t>> rounds = {{1, 500}, {2, 1000}, {3, 2000}, {4, 4000}, {5, 5000},
                                                            {100, 5000}};
  for (const auto& [round, ms] : rounds) {
    EXPECT_EQ(nats_reconnect_delay_ms(round, 0.0), ms) << round;
    EXPECT_EQ(nats_reconnect_delay_ms(round, 1.0), ms + ms / 4) << round;
  }
}

}  // namespace
}  // namespace qw
