// quarrywind-config-check against configurations an operator may write, and its list of known
// keys against what the service reads and what the example configuration documents.
#include "cli.hpp"
#include "config.hpp"
#include "config_keys.hpp"
#include "error.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace qw::test {
namespace {

namespace fs = std::filesystem;

const std::string kSource = QW_SOURCE_DIR;
const std::string kCheck = std::string(QW_BINARY_DIR) + "/../tools/quarrywind-config-check";

constexpr const char* kMinimal =
    "[server]\nipc_socket_path = \"/run/quarrywind/translator.sock\"\nws_bind = \"127.0.0.1:8080\"\n"
    "[server.metrics]\nbind = \"127.0.0.1:9090\"\n";

// Gives each test a scratch directory named after the process id, so test processes running at
// once don't share files, and removes it with its contents afterwards.
class ConfigCheck : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qw-config-check-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The stream is a temporary, closed at the end of its statement, so the file is complete before
  // its path is handed out.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir;
};

// What the service's own reader says about `text`, as the checker repeats it.
std::string refusal(const std::string& text) {
  auto parsed = parse_config(text);
  EXPECT_FALSE(parsed) << text;
  return parsed ? "" : parsed.error().message();
}

// Runs the checker on one document per case and compares the whole output and the exit status.
// Unknown keys come first, each with its line and a suggestion when a known key is close; a
// refusal by the service follows them.
TEST_F(ConfigCheck, ListsUnknownKeysWithTheKeyMeant) {
  struct Case {
    const char* name;
    std::string text;
    std::string out;  // each line after "{path}"
    int status;
  };
  const std::string minimal = kMinimal;
  const std::string bad_toml = minimal + "[history\npath = \"/var/lib/h\"\n";
  // `[server.metric]` is unknown and also leaves the required `metrics` table missing, so one file
  // gives both kinds of message.
  const std::string no_metrics = "[server]\nipc_socket_path = \"/s\"\nws_bind = \"127.0.0.1:1\"\n"
                                 "[server.metric]\nbind = \"127.0.0.1:2\"\n";
  const std::string wrong_type = minimal + "[history]\npath = \"/var/lib/h\"\nmax_bytes = \"1 GiB\"\n";
  const std::vector<Case> cases = {
      {"clean", minimal, ": every key is known and quarrywind-server accepts it\n", 0},
      {"anything under translator", "translator = { whatever = 1 }\n" + minimal,
       ": every key is known and quarrywind-server accepts it\n", 0},
      {"misspelt table", minimal + "[histroy]\npath = \"/var/lib/h\"\nmax_bytez = 1\n",
       ":6: unknown table `histroy` (did you mean `history`?)\n", 1},
      {"misspelt key",
       "[server]\nipc_socket_path = \"/s\"\nws_bind = \"127.0.0.1:1\"\nzstd_dictionary_path = \"/e.dict\"\n"
       "[server.metrics]\nbind = \"127.0.0.1:2\"\n",
       ":4: unknown key `server.zstd_dictionary_path` (did you mean `server.zstd_dict_path`?)\n", 1},
      {"nested unknown key", minimal + "[server.subscriber_socket]\nsend_buffer = 0\nkeepalive_idle = 30\n",
       ":8: unknown key `server.subscriber_socket.keepalive_idle` "
       "(did you mean `server.subscriber_socket.keepalive_idle_secs`?)\n",
       1},
      {"a key in the wrong table", minimal + "max_bytes = 65536\n",
       ":6: unknown key `server.metrics.max_bytes` (did you mean `history.max_bytes`?)\n", 1},
      {"nothing close, in document order", "wibble = 1\n" + minimal + "\"a b\" = 2\n",
       ":1: unknown key `wibble`\n:7: unknown key `server.metrics.\"a b\"`\n", 1},
      {"unknown and refused", no_metrics,
       ":4: unknown table `server.metric` (did you mean `server.metrics`?)\n: quarrywind-server refuses it: " +
           refusal(no_metrics) + "\n",
       1},
      {"wrong type", wrong_type, ": quarrywind-server refuses it: " + refusal(wrong_type) + "\n", 1},
      {"invalid TOML", bad_toml, ": not valid TOML: " + refusal(bad_toml) + "\n", 1},
  };
  for (const auto& c : cases) {
    const std::string path = write("quarrywind.toml", c.text);
    std::string expected;
    std::istringstream lines(c.out);
    // getline drops each newline and the loop adds it back. A line such as `: not valid TOML: ...`
    // gets the path in front, while the quoted source lines below it stay as they are.
    for (std::string line; std::getline(lines, line);) {
      // The service's messages run over several lines; only the checker's own lines name the file.
      expected += (line.starts_with(":") ? path : "") + line + "\n";
    }
    auto r = run({kCheck, path});
    EXPECT_EQ(r.out, expected) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  EXPECT_TRUE(refusal(bad_toml).starts_with("TOML parse error at line 6")) << refusal(bad_toml);
}

// The file is the one the service would read: the argument, else QUARRYWIND_CONFIG when it is
// not empty, else the default path.
TEST_F(ConfigCheck, ChecksTheFileTheServiceWouldRead) {
  const std::string given = write("given.toml", kMinimal);
  // The misspelt table marks this file: its message can appear only if the environment's file was
  // the one checked.
  const std::string from_env = write("env.toml", std::string(kMinimal) + "[histroy]\n");
  auto r = run({kCheck, given}, {"QUARRYWIND_CONFIG=" + from_env});
  EXPECT_EQ(r.out, given + ": every key is known and quarrywind-server accepts it\n");
  r = run({kCheck}, {"QUARRYWIND_CONFIG=" + from_env});
  EXPECT_EQ(r.out, from_env + ":6: unknown table `histroy` (did you mean `history`?)\n");

  const std::string absent = (dir / "absent.toml").string();
  r = run({kCheck, absent});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quarrywind-config-check: cannot read " + absent + ": No such file or directory (os error 2)\n");
  // Skipped where the default file exists, since the result would then depend on that machine's
  // own configuration. The variable set to nothing has to fall through to the default path.
  if (!fs::exists(kDefaultConfigPath)) {
    r = run({kCheck}, {"QUARRYWIND_CONFIG="});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("quarrywind-config-check: cannot read " + std::string(kDefaultConfigPath) + ": "))
        << r.err;
  }
}

// ---- The list of known keys against the service and the example -------------------------

// The example configuration with every commented key and table written out.
std::string example_with_every_key() {
  std::string text;
  Error error("");
  EXPECT_TRUE(read_whole_file(kSource + "/config/example.toml", text, &error)) << error.message();
  // Turns `# [history]` into `[history]` and `#max_bytes = 1` into `max_bytes = 1`. Prose stays a
  // comment as long as it doesn't begin with a single lower-case word followed by ` = `; a line of
  // that shape would become a key.
  static const std::regex commented(R"(^# ?(\[[a-z0-9_.]+\]|[a-z0-9_]+ = .*)$)");
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    out += (std::regex_match(line, m, commented) ? m[1].str() : line) + "\n";
  }
  return out;
}

// Adds tables as well as their members: `bind` under `[server.metrics]` gives `server`,
// `server.metrics` and `server.metrics.bind`. Arrays are not entered.
void collect_paths(const toml::table& table, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& [key, node] : table) {
    const std::string path = prefix + std::string(key.str());
    out.insert(path);
    if (const toml::table* inner = node.as_table()) collect_paths(*inner, path + ".", out);
  }
}

TEST(ConfigKeys, AreTheKeysTheExampleShows) {
  std::set<std::string> shown;
  collect_paths(toml::parse(example_with_every_key()), "", shown);
  std::set<std::string> known;
  for (const auto& key : config_keys::all()) {
    // A placeholder that holds nothing needs no example.
    if (key.kind != config_keys::Kind::opaque) known.insert(std::string(key.path));
  }
  // Both directions are needed: the first finds undocumented keys, the second finds keys the list
  // lacks. An opaque key written in the example would fail the second.
  for (const auto& path : known) EXPECT_TRUE(shown.count(path)) << path << " is not in config/example.toml";
  for (const auto& path : shown) EXPECT_TRUE(known.count(path)) << path << " is not a known key";
}

// Every key in the list is one the service reads: the example with every key set loads, and
// the same file with any one key's value of a type no key takes is refused at that key.
TEST(ConfigKeys, AreReadByTheService) {
  const std::string example = example_with_every_key();
  auto loaded = parse_config(example);
  ASSERT_TRUE(loaded) << loaded.error().message();

  const toml::table every = toml::parse(example);
  for (const auto& key : config_keys::all()) {
    if (key.kind == config_keys::Kind::opaque) continue;
    const std::string path(key.path);
    // `server.metrics.bind` splits at index 14 into the parent `server.metrics` and the name
    // `bind`. A top-level key has no dot, and its parent is the document itself.
    const auto dot = path.rfind('.');
    const std::string name = path.substr(dot == std::string::npos ? 0 : dot + 1);
    toml::table changed = every;
    toml::table* parent = dot == std::string::npos ? &changed : changed.at_path(path.substr(0, dot)).as_table();
    ASSERT_NE(parent, nullptr) << path;
    // Edits a fresh copy, so just one value is wrong in each round. For a key that is itself a
    // table, the whole table is replaced.
    parent->insert_or_assign(name, toml::array{toml::table{}});
    std::ostringstream text;
    text << changed;
    auto refused = parse_config(text.str());
    // The service ignores keys it doesn't know, so a load that succeeds here shows that nothing
    // reads this one.
    if (refused) {
      ADD_FAILURE() << path << " is not read by the service";
      continue;
    }
    const std::string message = refused.error().message();
    // A refusal for another reason, such as a missing field, doesn't count. The next check looks
    // for the last part of the key, not its full path.
    EXPECT_NE(message.find("invalid type"), std::string::npos) << path << ": " << message;
    EXPECT_NE(message.find(name), std::string::npos) << path << ": " << message;
  }
}

}  // namespace
}  // namespace qw::test
