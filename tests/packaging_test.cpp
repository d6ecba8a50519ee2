// What is installed beside the binaries: the example configuration, the manual pages (in step
// with --help), and the alerting rules and dashboard (against the metrics the service exposes).
#include "config.hpp"
#include "error.hpp"
#include "metrics/metrics.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <unistd.h>

namespace qw::test {
namespace {

namespace fs = std::filesystem;

const std::string kSource = QW_SOURCE_DIR;
const std::string kBuild = fs::path(QW_BINARY_DIR).parent_path().string();
const std::string kMonitoring = kSource + "/packaging/monitoring/";

std::string contents(const std::string& path) {
  std::string out;
  Error error("");
  if (!read_whole_file(path, out, &error)) ADD_FAILURE() << path << ": " << error.message();
  return out;
}

std::set<std::string> all_matches(const std::string& text, const std::regex& pattern, int group = 0) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.insert((*it)[group]);
  return out;
}

TEST(Packaging, ExampleConfigurationLoadsAndPutsTheSocketInTheSocketDirectory) {
  auto config = load_config(kSource + "/config/example.toml");
  ASSERT_TRUE(config) << config.error().report();
  std::smatch entry;
  const std::string tmpfiles = contents(kSource + "/packaging/quarrywind.tmpfiles");
  ASSERT_TRUE(std::regex_search(tmpfiles, entry, std::regex(R"(\nd (/\S+) 2770 root quarrywind -\n)"))) << tmpfiles;
  EXPECT_EQ(fs::path(config->server.ipc_socket_path).parent_path().string(), entry[1].str());
}

// An operator learns the keys from the example configuration and the operator guide: every key
// the loader reads (as the loader spells it) is shown in both.
TEST(Packaging, ExampleConfigurationAndGuideShowEveryKeyTheLoaderReads) {
  const std::string loader = contents(kSource + "/server/config.cpp");
  const auto keys = all_matches(loader, std::regex(R"re((?:key == |\{)"([a-z_]+)"(?: \|\||\)|, &))re"), 1);
  ASSERT_GT(keys.size(), 20u);
  const std::string example = contents(kSource + "/config/example.toml");
  const std::string guide = contents(kSource + "/docs/operations.md");
  for (const std::string& key : keys) {
    const std::regex word("\\b" + key + "\\b");
    EXPECT_TRUE(std::regex_search(example, word)) << key << " is not shown in config/example.toml";
    EXPECT_TRUE(std::regex_search(guide, word)) << key << " is not in docs/operations.md";
  }
}

TEST(Packaging, SourceInstallNamesItsPrefixInTheUnitAndKeepsAnEditedConfiguration) {
  const fs::path dest = fs::temp_directory_path() / ("qw-install-" + std::to_string(::getpid()));
  fs::remove_all(dest);
  auto install = [&] {
    return run({QW_CMAKE_COMMAND, "--install", kBuild, "--prefix", "/usr/local"}, {"DESTDIR=" + dest.string()},
               std::chrono::seconds(60));
  };
  auto first = install();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const fs::path local = dest / "usr/local";
  const std::string unit = contents(local / "lib/systemd/system/quarrywind-server.service");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(unit, m, std::regex(R"(\nExecStart=(\S+) --config /etc/quarrywind/quarrywind.toml\n)")));
  EXPECT_EQ(m[1].str(), "/usr/local/bin/quarrywind-server");
  EXPECT_TRUE(fs::exists(dest / m[1].str().substr(1)));
  ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"(\nDocumentation=man:quarrywind-server\(1\) file://(\S+)\n)")));
  EXPECT_TRUE(fs::exists(dest / m[1].str().substr(1))) << m[1];
  EXPECT_TRUE(fs::exists(local / "lib/sysusers.d/quarrywind.conf"));
  EXPECT_TRUE(fs::exists(local / "lib/tmpfiles.d/quarrywind.conf"));

  const fs::path config = dest / "etc/quarrywind/quarrywind.toml";
  EXPECT_EQ(contents(config.string()), contents(kSource + "/config/example.toml"));
  std::ofstream(config, std::ios::app) << "# edited by the operator\n";
  ASSERT_EQ(install().status, 0);
  EXPECT_NE(contents(config.string()).find("# edited by the operator"), std::string::npos);
  fs::remove_all(dest);
}

// ---- Manual pages ---------------------------------------------------------------------

struct Page {
  std::string binary;  // relative to the build tree
  std::string name;
};
const Page kPages[] = {{"server/quarrywind-server", "quarrywind-server.1"},
                       {"tools/quarrywind-feed", "quarrywind-feed.1"},
                       {"tools/quarrywind-tail", "quarrywind-tail.1"},
                       {"tools/quarrywind-config-check", "quarrywind-config-check.1"}};

Outcome render(const Page& page, int width = 80) {
  const std::string path = kBuild + "/docs/man/" + page.name;
  if (!fs::exists(path)) return {-1, "", path + " was not built (is scdoc installed?)"};
  return run({"/usr/bin/man", "--warnings", "-l", path}, {"MANWIDTH=" + std::to_string(width)});
}

// Option names at the start of option lines: "  -s,--socket TEXT ..." in --help, "       -s,
// --socket PATH" in a rendered page (descriptions are indented further).
std::set<std::string> option_names(const std::string& lines) {
  static const std::regex names(R"(^(?:  |       )(-[\w-]+)(?:,\s*(--[\w-]+))?)");
  std::set<std::string> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, names, std::regex_constants::match_continuous)) continue;
    out.insert(m[1]);
    if (m[2].matched) out.insert(m[2]);
  }
  return out;
}

// The body of one section of a rendered page: up to the next heading at the left margin.
std::string section(const std::string& page, const std::string& heading) {
  auto start = page.find("\n" + heading + "\n");
  if (start == std::string::npos) return "";
  start += heading.size() + 2;
  static const std::regex next_heading(R"(\n[A-Z])");
  std::smatch m;
  const std::string rest = page.substr(start);
  return std::regex_search(rest, m, next_heading) ? rest.substr(0, m.position(0)) : rest;
}

TEST(ManPages, RenderWithoutWarnings) {
  for (const auto& page : kPages) {
    auto r = render(page);
    EXPECT_EQ(r.status, 0) << page.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << page.name;
    EXPECT_NE(r.out.find("NAME\n       " + page.name.substr(0, page.name.size() - 2) + " - "), std::string::npos)
        << r.out;
  }
}

TEST(ManPages, ListExactlyTheOptionsOfHelp) {
  for (const auto& page : kPages) {
    auto help = run({kBuild + "/" + page.binary, "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    auto rendered = render(page);
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    const auto documented = option_names(section(rendered.out, "OPTIONS"));
    EXPECT_FALSE(documented.empty()) << page.name;
    EXPECT_EQ(documented, option_names(help.out)) << page.name << " against " << page.binary << " --help";
  }
}

// The dotted name of every key config/example.toml shows, commented out or not.
std::set<std::string> example_keys() {
  static const std::regex table(R"(#? ?\[([a-z_.]+)\])");
  static const std::regex key(R"(#? ?([a-z_]+) = .*)");
  std::set<std::string> out;
  std::string current;
  std::istringstream in(contents(kSource + "/config/example.toml"));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, table)) current = m[1];
    else if (std::regex_match(line, m, key)) out.insert(current + "." + m[1].str());
  }
  return out;
}

// Where the manual is all an operator has: every key of the example configuration is in the
// server page's CONFIGURATION section, by its full name.
TEST(ManPages, ServerPageNamesEveryKeyOfTheExampleConfiguration) {
  const auto keys = example_keys();
  ASSERT_GT(keys.size(), 30u);
  ASSERT_TRUE(keys.count("history.path") && keys.count("server.send.backend")) << "the example's layout changed";
  auto rendered = render(kPages[0], 1000);  // wide enough that no name is hyphenated
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  const std::string configuration = section(rendered.out, "CONFIGURATION");
  for (const auto& key : keys) EXPECT_NE(configuration.find(key), std::string::npos) << key;
}

// ---- Alerting rules and dashboard -----------------------------------------------------

// Every metric name and label value the service can expose, taken from its registry: with
// `optional_too`, every cell in use; without, those of a node without optional settings.
struct Exposed {
  std::set<std::string> names;
  std::map<std::string, std::set<std::string>> label_values;
  // Each series as name and, for a labelled family, label name and value.
  std::vector<std::array<std::string, 3>> series;
};

Exposed exposed(bool optional_too) {
  metrics::Registry registry;
  registry.subscribers_connected.add(1);
  registry.subscribers_total.add(1);
  for (auto& cell : registry.events_sent.cells) cell.add(1);
  for (auto& cell : registry.dropouts.cells) cell.add(1);
  registry.translator_connected.set(1);
  registry.bytes_sent.add(1);
  if (optional_too) {
    for (auto& cell : registry.accept_failures.cells) cell.add(1);
    for (auto* counter : {&registry.payloads_received, &registry.payloads_undecodable, &registry.nats_forwarded,
                          &registry.nats_received, &registry.history_lost, &registry.history_write_errors,
                          &registry.history_damaged, &registry.replayed_payloads}) {
      counter->add(1);
    }
    for (auto& cell : registry.nats_dropped.cells) cell.add(1);
    for (auto* gauge : {&registry.nats_connected, &registry.history_bytes, &registry.history_payloads,
                        &registry.history_oldest_time_us, &registry.replay_sessions}) {
      gauge->set(1);
    }
  }
  Exposed out;
  static const std::regex sample(R"re((\w+)(?:\{(\w+)="([^"]*)"\})? \d+)re");
  std::istringstream in(registry.expose());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.starts_with("#") || !std::regex_match(line, m, sample)) continue;
    out.names.insert(m[1]);
    if (m[2].matched) out.label_values[m[2]].insert(m[3]);
    out.series.push_back({m[1], m[2], m[3]});
  }
  return out;
}

std::vector<std::string> dashboard_queries() {
  auto r = run(
      {"/usr/bin/python3", kMonitoring + "check_dashboard.py", kMonitoring + "quarrywind-server.dashboard.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> queries;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) queries.push_back(line);
  return queries;
}

TEST(Monitoring, RulesPassPromtoolChecksAndTheirUnitTests) {
  auto check = run({"/usr/bin/promtool", "check", "rules", kMonitoring + "quarrywind-server.rules.yml"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  auto test = run({"/usr/bin/promtool", "test", "rules", kMonitoring + "quarrywind-server.rules.test.yml"}, {},
                  std::chrono::seconds(60));
  EXPECT_EQ(test.status, 0) << test.out << test.err;
}

const std::regex kMetric(R"(quarrywind_server_[a-z_]+)");

// The counters the alerts watch: every one named in the rules.
std::set<std::string> alerted_counters() {
  std::set<std::string> out;
  for (const auto& name : all_matches(contents(kMonitoring + "quarrywind-server.rules.yml"), kMetric)) {
    if (name.ends_with("_total")) out.insert(name);
  }
  return out;
}

TEST(Monitoring, RulesAndDashboardNameOnlyExposedMetricsAndLabels) {
  const Exposed always = exposed(false);
  ASSERT_EQ(always.names.size(), 6u);
  const Exposed real = exposed(true);
  std::string dashboard;
  for (const auto& q : dashboard_queries()) dashboard += q + "\n";
  const std::string rules = contents(kMonitoring + "quarrywind-server.rules.yml");
  static const std::regex label(R"re(\b(compressed|reason|listener)=~?"([^"]*)")re");
  for (const std::string& text : {rules, dashboard}) {
    for (const auto& name : all_matches(text, kMetric)) EXPECT_TRUE(real.names.count(name)) << name;
    for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it) {
      EXPECT_TRUE(real.label_values.at((*it)[1]).count((*it)[2])) << (*it)[0];
    }
  }
  const auto shown = all_matches(dashboard, kMetric);
  for (const auto& name : always.names) EXPECT_TRUE(shown.count(name)) << name << " is not on the dashboard";
  for (const auto& name : alerted_counters()) {
    EXPECT_TRUE(shown.count(name)) << name << " alerts but is not on the dashboard";
  }
}

// A dashboard query as Grafana sends it, with its variables filled in.
std::string filled(std::string q) {
  q = std::regex_replace(q, std::regex(R"(\$job)"), "quarrywind-server");
  q = std::regex_replace(q, std::regex(R"(\$instance)"), ".*");
  return std::regex_replace(q, std::regex(R"(\$__rate_interval)"), "1m");
}

// A YAML single-quoted scalar: quotes inside are doubled.
std::string yaml_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out.append(c == '\'' ? 2 : 1, c);
  return out += '\'';
}

// Runs `promtool <command> rules` on a file holding `text`.
Outcome promtool_on(const std::string& command, const std::string& text) {
  const auto path = fs::temp_directory_path() / ("qw-promtool-" + std::to_string(::getpid()) + ".yml");
  std::ofstream(path) << text;
  auto result = run({"/usr/bin/promtool", command, "rules", path.string()}, {}, std::chrono::seconds(60));
  fs::remove(path);
  return result;
}

// Counters appear already holding their first increment. Every dashboard query on a counter
// the alerts watch shows that first step (1 at the minute it appears, where increase() alone
// shows nothing), and 0 once the counter has been flat for its window.
TEST(Monitoring, DashboardCountsAlertedCountersFromTheirFirstAppearance) {
  const auto watched = alerted_counters();
  ASSERT_FALSE(watched.empty());
  std::string tests = "rule_files: []\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n";
  int instance = 0;
  for (const auto& [name, label, value] : exposed(true).series) {
    if (!watched.count(name)) continue;
    // Each series on an instance of its own, scraped from minute 0; the series from minute 10.
    const std::string target = "job=\"quarrywind-server\", instance=\"relay-" + std::to_string(instance++) + "\"";
    tests += "      - series: " + yaml_quoted("up{" + target + "}") + "\n        values: '1x20'\n";
    const std::string labels = label.empty() ? target : target + ", " + label + "=\"" + value + "\"";
    tests += "      - series: " + yaml_quoted(name + "{" + labels + "}") + "\n        values: '_x10 1x10'\n";
  }
  tests += "    promql_expr_test:\n";
  int checked = 0;
  for (const auto& q : dashboard_queries()) {
    const auto names = all_matches(q, kMetric);
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return watched.count(n) > 0; })) continue;
    ++checked;
    for (const auto& [aggregate, minute, value] : {std::tuple{"min", 10, 1}, std::tuple{"max", 17, 0}}) {
      tests += "      - expr: " + yaml_quoted(std::string(aggregate) + "(" + filled(q) + ")") + "\n";
      tests += "        eval_time: " + std::to_string(minute) + "m\n";
      tests += "        exp_samples:\n          - labels: '{}'\n            value: " + std::to_string(value) + "\n";
    }
  }
  ASSERT_GT(checked, 0);
  auto result = promtool_on("test", tests);
  EXPECT_EQ(result.status, 0) << result.out << result.err << tests;
}

TEST(Monitoring, DashboardQueriesAreValidPromQL) {
  // promtool checks expressions only inside rule files: each query becomes a recording rule,
  // with the dashboard's variables filled in as Grafana would.
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  for (const std::string& q : dashboard_queries()) {
    rules += "      - record: dashboard:query\n        expr: " + yaml_quoted(filled(q)) + "\n";
  }
  auto check = promtool_on("check", rules);
  EXPECT_EQ(check.status, 0) << check.out << check.err << rules;
}

}  // namespace
}  // namespace qw::test
