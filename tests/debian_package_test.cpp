// The Debian package built from this tree (by the Package.Build test, with CPack): its
// metadata and files, and what dpkg does with it in a scratch root. Maintainer scripts run
// there with DPKG_ROOT set, so nothing outside the scratch root changes.
#include "error.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSource = QW_SOURCE_DIR;

std::string contents(const fs::path& path) {
  std::string out;
  Error error("");
  if (!read_whole_file(path.string(), out, &error)) ADD_FAILURE() << path << ": " << error.message();
  return out;
}

// Runs a command that must succeed; its standard output without the final newline.
std::string must(std::vector<std::string> argv) {
  const std::string shown = argv[0];
  auto r = run(std::move(argv), {}, 60s);
  EXPECT_EQ(r.status, 0) << shown << ": " << r.err;
  if (r.out.ends_with('\n')) r.out.pop_back();
  return r.out;
}

// Text to be matched literally inside a regular expression.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.+*?^$()\[\]{}|\\])"), R"(\$&)");
}

// The package that installed a library, looked up under both names of a merged /usr.
std::string owner(const std::string& path) {
  const std::string alias = path.starts_with("/usr/") ? path.substr(4) : "/usr" + path;
  for (const auto& candidate : {path, alias}) {
    auto r = run({"/usr/bin/dpkg", "--search", candidate});
    if (r.status == 0) return r.out.substr(0, r.out.find_first_of(":,"));
  }
  ADD_FAILURE() << "no package holds " << path;
  return "";
}

class Package : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(QW_PACKAGE_DIR)) {
      if (entry.path().extension() == ".deb") deb = entry.path().string();
    }
    ASSERT_FALSE(deb.empty()) << "no package in " << QW_PACKAGE_DIR << " (the Package.Build test makes it)";
    scratch = fs::temp_directory_path() / ("qw-package-" + std::to_string(::getpid()));
    root = scratch / "root";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
  }
  void TearDown() override { fs::remove_all(scratch); }

  // Unpacks the files, or with `control` the control files, into a folder of the scratch area.
  fs::path unpack(bool control = false) {
    const fs::path dir = scratch / (control ? "control" : "files");
    must({"/usr/bin/dpkg-deb", control ? "--control" : "--extract", deb, dir.string()});
    return dir;
  }

  // Runs dpkg on an empty root in the scratch area. The root holds none of the dependencies;
  // the maintainer scripts use the host's tools, and they honour DPKG_ROOT.
  std::string dpkg(std::vector<std::string> action) {
    if (!fs::exists(root / "var/lib/dpkg/status")) {
      fs::create_directories(root / "var/lib/dpkg/info");
      fs::create_directories(root / "var/lib/dpkg/updates");
      std::ofstream(root / "var/lib/dpkg/status");
    }
    std::vector<std::string> argv = {"/usr/bin/dpkg", "--root=" + root.string(),
                                     "--log=" + (scratch / "dpkg.log").string(), "--force-script-chrootless",
                                     "--force-depends"};
    argv.insert(argv.end(), action.begin(), action.end());
    return must(argv);
  }

  // The numeric user and group of a user of the scratch root.
  std::pair<unsigned, unsigned> ids(const std::string& user) {
    const std::string passwd = contents(root / "etc/passwd");
    std::smatch m;
    if (!std::regex_search(passwd, m, std::regex("(^|\\n)" + literal(user) + R"(:x:(\d+):(\d+):)"))) {
      ADD_FAILURE() << "no user " << user << " in " << passwd;
      return {};
    }
    return {std::stoul(m[2]), std::stoul(m[3])};
  }

  std::string deb;
  fs::path scratch;
  fs::path root;
};

// Owner, group and permission bits of a file.
struct Owned {
  unsigned uid, gid, mode;
  bool operator==(const Owned&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Owned& o) {
  return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}
Owned owned(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) ADD_FAILURE() << path << " is missing";
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// The first value of a unit's setting.
std::string unit_setting(const std::string& unit, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(unit, m, std::regex("\\n" + name + "=([^\\n]*)\\n"))) ADD_FAILURE() << "no " << name << "=";
  return m[1];
}

TEST_F(Package, MetadataNamesTheLibrariesTheBinariesNeed) {
  std::map<std::string, std::string> field;
  for (const char* name : {"Package", "Version", "Architecture", "Section", "Depends", "Maintainer", "Description"}) {
    field[name] = must({"/usr/bin/dpkg-deb", "--field", deb, name});
  }
  EXPECT_EQ(field["Package"], "quarrywind-server");
  EXPECT_EQ(field["Version"],
            must({"/usr/bin/dpkg-parsechangelog", "-l", kSource + "/packaging/debian/changelog", "-S", "Version"}));
  EXPECT_EQ(field["Architecture"], must({"/usr/bin/dpkg", "--print-architecture"}));
  EXPECT_EQ(field["Section"], "net");
  EXPECT_FALSE(field["Maintainer"].empty());
  EXPECT_NE(field["Description"].find('\n'), std::string::npos) << "a synopsis and a long description";

  // Every library a binary links against directly comes from a package named in Depends.
  const fs::path files = unpack();
  std::set<std::string> needed_packages;
  for (const char* binary : {"quarrywind-server", "quarrywind-feed", "quarrywind-tail", "quarrywind-config-check"}) {
    const std::string path = (files / "usr/bin" / binary).string();
    const std::string headers = must({"/usr/bin/objdump", "-p", path});
    const std::string resolved = must({"/usr/bin/ldd", path});
    static const std::regex needed_line(R"(NEEDED\s+(\S+))");
    for (std::sregex_iterator it(headers.begin(), headers.end(), needed_line), end; it != end; ++it) {
      std::smatch where;
      const std::regex mapping(literal((*it)[1]) + R"( => (\S+))");
      ASSERT_TRUE(std::regex_search(resolved, where, mapping)) << (*it)[1] << " in " << resolved;
      needed_packages.insert(owner(where[1]));
    }
  }
  EXPECT_GE(needed_packages.size(), 4u);
  for (const auto& package : needed_packages) {
    EXPECT_TRUE(std::regex_search(field["Depends"], std::regex("(^|, )" + literal(package) + " \\(>= ")))
        << package << " missing from Depends: " << field["Depends"];
  }
  EXPECT_EQ(field["Depends"].find("-dev"), std::string::npos) << field["Depends"];
}

TEST_F(Package, HoldsEachFileWhereDebianExpectsIt) {
  const fs::path files = unpack();
  const std::pair<const char*, unsigned> expected[] = {
      {"usr/bin/quarrywind-server", 0755},
      {"usr/bin/quarrywind-feed", 0755},
      {"usr/bin/quarrywind-tail", 0755},
      {"usr/bin/quarrywind-config-check", 0755},
      {"lib/systemd/system/quarrywind-server.service", 0644},
      {"usr/lib/sysusers.d/quarrywind.conf", 0644},
      {"usr/lib/tmpfiles.d/quarrywind.conf", 0644},
      {"etc/quarrywind/quarrywind.toml", 0644},
      {"usr/share/man/man1/quarrywind-server.1.gz", 0644},
      {"usr/share/man/man1/quarrywind-feed.1.gz", 0644},
      {"usr/share/man/man1/quarrywind-tail.1.gz", 0644},
      {"usr/share/man/man1/quarrywind-config-check.1.gz", 0644},
      {"usr/share/doc/quarrywind-server/copyright", 0644},
      {"usr/share/doc/quarrywind-server/changelog.Debian.gz", 0644},
      {"usr/share/doc/quarrywind-server/operations.md", 0644},
      {"usr/share/doc/quarrywind-server/clients.md", 0644},
      {"usr/share/doc/quarrywind-server/translators.md", 0644},
      {"usr/share/doc/quarrywind-server/examples/python/translator.py", 0644},
      {"usr/share/quarrywind-server/monitoring/quarrywind-server.rules.yml", 0644},
      {"usr/share/quarrywind-server/monitoring/quarrywind-server.dashboard.json", 0644},
      {"usr/share/quarrywind-server/sample-events.jsonl", 0644},
      {"usr/share/quarrywind-server/train-dictionary.sh", 0755},
  };
  for (const auto& [path, mode] : expected) {
    struct stat st {};
    ASSERT_EQ(::stat((files / path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  EXPECT_EQ(contents(files / "etc/quarrywind/quarrywind.toml"), contents(kSource + "/config/example.toml"));

  // The unit points at what the package installs.
  const std::string unit = contents(files / "lib/systemd/system/quarrywind-server.service");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"(\nExecStart=(\S+) --config (\S+)\n)"))) << unit;
  EXPECT_EQ(m[1].str(), "/usr/bin/quarrywind-server");
  EXPECT_TRUE(fs::exists(files / m[2].str().substr(1))) << m[2];
  ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"(\nDocumentation=man:quarrywind-server\(1\) file://(\S+)\n)")));
  EXPECT_TRUE(fs::exists(files / m[1].str().substr(1))) << m[1];

  const fs::path control = unpack(true);
  EXPECT_EQ(contents(control / "conffiles"), "/etc/quarrywind/quarrywind.toml\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((control / script).c_str(), &st), 0) << script;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << script;
    must({"/bin/sh", "-n", (control / script).string()});
  }
}

// The manual pages and the client guide train a dictionary from the sample events: the
// package holds both, and the zstd the script runs is suggested.
TEST_F(Package, TrainsADictionaryFromTheSampleEventsItShips) {
  const fs::path share = unpack() / "usr/share/quarrywind-server";
  const fs::path dict = scratch / "events.dict";
  auto r = run({(share / "train-dictionary.sh").string(), (share / "sample-events.jsonl").string(), dict.string()},
               {}, 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(contents(dict).substr(0, 4), "\x37\xa4\x30\xec") << "a zstd dictionary";
  const std::string suggests = must({"/usr/bin/dpkg-deb", "--field", deb, "Suggests"});
  EXPECT_TRUE(std::regex_search(suggests, std::regex("(^|, )zstd(,|$)"))) << suggests;
}

TEST_F(Package, InstallsUpgradesAndPurgesInAScratchRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root";
  dpkg({"--install", deb});

  std::smatch user;
  const std::string passwd = contents(root / "etc/passwd");
  static const std::regex entry(R"((^|\n)quarrywind:x:(\d+):(\d+):quarrywind-server:/nonexistent:/usr/sbin/nologin\n)");
  ASSERT_TRUE(std::regex_search(passwd, user, entry)) << passwd;
  const unsigned uid = std::stoul(user[2]), gid = std::stoul(user[3]);
  EXPECT_NE(contents(root / "etc/group").find("quarrywind:x:" + user[3].str() + ":"), std::string::npos);

  // The translator's socket directory, the service's state directory (as the unit's
  // StateDirectory= would make it), and a configuration that may hold credentials.
  const fs::path config = root / "etc/quarrywind/quarrywind.toml";
  const fs::path state = root / "var/lib/quarrywind";
  EXPECT_TRUE(fs::is_directory(root / "run/quarrywind"));
  EXPECT_EQ(owned(root / "run/quarrywind"), (Owned{0, gid, 02770}));
  EXPECT_TRUE(fs::is_directory(state));
  EXPECT_EQ(owned(state), (Owned{uid, gid, 0700}));
  EXPECT_EQ(owned(config), (Owned{0, gid, 0640}));
  // The installed checker knows every key of the installed configuration.
  auto check = run({(root / "usr/bin/quarrywind-config-check").string(), config.string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  const fs::path wanted = root / "etc/systemd/system/multi-user.target.wants/quarrywind-server.service";
  ASSERT_TRUE(fs::is_symlink(wanted));
  EXPECT_EQ(fs::read_symlink(wanted), "/lib/systemd/system/quarrywind-server.service");

  // An upgrade keeps the operator's configuration, the owner and mode the operator set for it
  // with dpkg-statoverride, and a unit the operator disabled.
  std::ofstream(config, std::ios::app) << "# edited by the operator\n";
  must({"/usr/bin/dpkg-statoverride", "--root=" + root.string(), "--update", "--add", "root", "root", "0600",
        "/etc/quarrywind/quarrywind.toml"});
  must({"/usr/bin/systemctl", "--root=" + root.string(), "--quiet", "disable", "quarrywind-server.service"});
  ASSERT_FALSE(fs::exists(fs::symlink_status(wanted)));
  std::ofstream(state / "kept") << "history\n";
  dpkg({"--install", deb});
  EXPECT_NE(contents(config).find("# edited by the operator"), std::string::npos);
  EXPECT_EQ(owned(config), (Owned{0, 0, 0600}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted)));

  // Removing keeps the configuration and the state; purging takes both.
  dpkg({"--remove", "quarrywind-server"});
  EXPECT_FALSE(fs::exists(root / "usr/bin/quarrywind-server"));
  EXPECT_TRUE(fs::exists(config));
  EXPECT_TRUE(fs::exists(state / "kept"));
  dpkg({"--purge", "quarrywind-server"});
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(root / "var/lib/systemd/deb-systemd-helper-enabled/quarrywind-server.service.dsh-also"));
}

// The installed service, run as the unit's user, reads the installed configuration through its
// group and keeps the history where the configuration suggests, in the unit's state directory.
TEST_F(Package, InstalledServiceKeepsItsHistoryInTheStateDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg --root and changing user need root";
  dpkg({"--install", deb});
  const std::string unit = contents(root / "lib/systemd/system/quarrywind-server.service");
  const auto [uid, gid] = ids(unit_setting(unit, "User"));
  const std::string state_dir = "/var/lib/" + unit_setting(unit, "StateDirectory");
  EXPECT_EQ(owned(root / state_dir.substr(1)),
            (Owned{uid, gid, static_cast<unsigned>(std::stoul(unit_setting(unit, "StateDirectoryMode"), nullptr, 8))}));

  const fs::path config = root / "etc/quarrywind/quarrywind.toml";
  std::string text = contents(config);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re(\n# \[history\]\n# path = "([^"]+)"\n)re"))) << text;
  const std::string history = m[1];
  EXPECT_TRUE(history.starts_with(state_dir + "/")) << history;

  // A copy of the installed configuration with the history on, its listeners on free ports
  // and its socket in the scratch root, owned and protected as the installed one.
  const std::uint16_t ws_port = free_port(), metrics_port = free_port();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re(\nipc_socket_path = "(/[^"]+)"\n)re"))) << text;
  const std::string socket = root.string() + m[1].str();
  text = std::regex_replace(text, std::regex(R"(\nipc_socket_path = "[^"]+")"),
                            "\nipc_socket_path = \"" + socket + "\"");
  text = std::regex_replace(text, std::regex(R"(\nws_bind = "[^"]+")"),
                            "\nws_bind = \"127.0.0.1:" + std::to_string(ws_port) + "\"");
  text = std::regex_replace(text, std::regex(R"(\nbind = "[^"]+")"),
                            "\nbind = \"127.0.0.1:" + std::to_string(metrics_port) + "\"");
  text += "\n[history]\npath = \"" + root.string() + history + "\"\n";
  const fs::path copy = config.parent_path() / "with-history.toml";
  std::ofstream(copy) << text;
  const Owned installed = owned(config);
  ASSERT_EQ(::chown(copy.c_str(), installed.uid, installed.gid), 0);
  fs::permissions(copy, static_cast<fs::perms>(installed.mode));

  // A translator that made its socket group-writable, as the socket directory asks.
  FakeTranslator translator(socket);
  fs::permissions(socket, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write);
  Child service({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                 "--clear-groups", "--", (root / "usr/bin/quarrywind-server").string(), "--config", copy.string()});
  EXPECT_TRUE(translator.accept());
  EXPECT_TRUE(eventually([&] { return http_request(metrics_port, "GET", "/health").status == 200; }))
      << service.out() << service.err();
  EXPECT_EQ(owned(root / history.substr(1)).uid, uid) << service.out() << service.err();
  // The history opened there (its lock is on the directory itself: no file to look for).
  EXPECT_TRUE(service.wait_for_stdout(
      [](const std::string& line) { return line.find("\"history open\"") != std::string::npos; },
      std::chrono::seconds(10)))
      << service.out() << service.err();
}

}  // namespace
}  // namespace qw::test
