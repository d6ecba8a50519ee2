// What is installed beside the binaries: the example configuration, the manual pages (in step
// with --help), and the alerting rules and dashboard (against the metrics the service exposes).
#include "config.hpp"
#include "error.hpp"
#include "metrics.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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
                       {"tools/quarrywind-tail", "quarrywind-tail.1"}};

Outcome render(const Page& page) {
  const std::string path = kBuild + "/docs/man/" + page.name;
  if (!fs::exists(path)) return {-1, "", path + " was not built (is scdoc installed?)"};
  return run({"/usr/bin/man", "--warnings", "-l", path}, {"MANWIDTH=80"});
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

// ---- Alerting rules and dashboard -----------------------------------------------------

// Every metric name and label value the service can expose, taken from its registry with
// every cell in use.
struct Exposed {
  std::set<std::string> names;
  std::map<std::string, std::set<std::string>> label_values;
};

Exposed exposed() {
  metrics::Registry registry;
  registry.subscribers_connected.add(1);
  registry.subscribers_total.add(1);
  for (auto& cell : registry.events_sent.cells) cell.add(1);
  for (auto& cell : registry.dropouts.cells) cell.add(1);
  registry.translator_connected.set(1);
  registry.bytes_sent.add(1);
  Exposed out;
  static const std::regex sample(R"re((\w+)(?:\{(\w+)="([^"]*)"\})? \d+)re");
  std::istringstream in(registry.expose());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.starts_with("#") || !std::regex_match(line, m, sample)) continue;
    out.names.insert(m[1]);
    if (m[2].matched) out.label_values[m[2]].insert(m[3]);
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

TEST(Monitoring, RulesAndDashboardNameOnlyExposedMetricsAndLabels) {
  const Exposed real = exposed();
  ASSERT_EQ(real.names.size(), 6u);
  std::string dashboard;
  for (const auto& q : dashboard_queries()) dashboard += q + "\n";
  const std::string rules = contents(kMonitoring + "quarrywind-server.rules.yml");
  static const std::regex metric(R"(quarrywind_server_[a-z_]+)");
  static const std::regex label(R"re(\b(compressed|reason)=~?"([^"]*)")re");
  for (const std::string& text : {rules, dashboard}) {
    for (const auto& name : all_matches(text, metric)) EXPECT_TRUE(real.names.count(name)) << name;
    for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it) {
      EXPECT_TRUE(real.label_values.at((*it)[1]).count((*it)[2])) << (*it)[0];
    }
  }
  EXPECT_EQ(all_matches(dashboard, metric), real.names) << "the dashboard shows every metric";
}

TEST(Monitoring, DashboardQueriesAreValidPromQL) {
  // promtool checks expressions only inside rule files: each query becomes a recording rule,
  // with the dashboard's variables filled in as Grafana would.
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  for (std::string q : dashboard_queries()) {
    q = std::regex_replace(q, std::regex(R"(\$job)"), "quarrywind-server");
    q = std::regex_replace(q, std::regex(R"(\$instance)"), ".*");
    q = std::regex_replace(q, std::regex(R"(\$__rate_interval)"), "1m");
    rules += "      - record: dashboard:query\n        expr: '" + std::regex_replace(q, std::regex("'"), "''") + "'\n";
  }
  const auto path = fs::temp_directory_path() / ("qw-dashboard-" + std::to_string(::getpid()) + ".yml");
  std::ofstream(path) << rules;
  auto check = run({"/usr/bin/promtool", "check", "rules", path.string()});
  fs::remove(path);
  EXPECT_EQ(check.status, 0) << check.out << check.err << rules;
}

}  // namespace
}  // namespace qw::test
