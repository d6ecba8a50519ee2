// The Debian package built from this tree (by the Package.Build test, with CPack): its
// metadata and files, and what dpkg does with it in a scratch root. Maintainer scripts run
// there with DPKG_ROOT set, so nothing outside the scratch root changes.
#include "error.hpp"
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

  std::string deb;
  fs::path scratch;
};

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
  for (const char* binary : {"quarrywind-server", "quarrywind-feed", "quarrywind-tail"}) {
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
      {"lib/systemd/system/quarrywind-server.service", 0644},
      {"usr/lib/sysusers.d/quarrywind.conf", 0644},
      {"usr/lib/tmpfiles.d/quarrywind.conf", 0644},
      {"etc/quarrywind/quarrywind.toml", 0644},
      {"usr/share/man/man1/quarrywind-server.1.gz", 0644},
      {"usr/share/man/man1/quarrywind-feed.1.gz", 0644},
      {"usr/share/man/man1/quarrywind-tail.1.gz", 0644},
      {"usr/share/doc/quarrywind-server/copyright", 0644},
      {"usr/share/doc/quarrywind-server/changelog.Debian.gz", 0644},
      {"usr/share/doc/quarrywind-server/operations.md", 0644},
      {"usr/share/doc/quarrywind-server/clients.md", 0644},
      {"usr/share/doc/quarrywind-server/translators.md", 0644},
      {"usr/share/doc/quarrywind-server/examples/python/translator.py", 0644},
      {"usr/share/quarrywind-server/monitoring/quarrywind-server.rules.yml", 0644},
      {"usr/share/quarrywind-server/monitoring/quarrywind-server.dashboard.json", 0644},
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

TEST_F(Package, InstallsUpgradesAndPurgesInAScratchRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root";
  const fs::path root = scratch / "root";
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  std::ofstream(root / "var/lib/dpkg/status");
  // The scratch root holds none of the dependencies; the maintainer scripts use the host's
  // tools, and they honour DPKG_ROOT.
  auto dpkg = [&](std::vector<std::string> action) {
    std::vector<std::string> argv = {"/usr/bin/dpkg", "--root=" + root.string(),
                                     "--log=" + (scratch / "dpkg.log").string(), "--force-script-chrootless",
                                     "--force-depends"};
    argv.insert(argv.end(), action.begin(), action.end());
    return must(argv);
  };
  dpkg({"--install", deb});

  std::smatch user;
  const std::string passwd = contents(root / "etc/passwd");
  static const std::regex entry(R"((^|\n)quarrywind:x:(\d+):(\d+):quarrywind-server:/nonexistent:/usr/sbin/nologin\n)");
  ASSERT_TRUE(std::regex_search(passwd, user, entry)) << passwd;
  EXPECT_NE(contents(root / "etc/group").find("quarrywind:x:" + user[3].str() + ":"), std::string::npos);

  struct stat run_dir {};
  ASSERT_EQ(::stat((root / "run/quarrywind").c_str(), &run_dir), 0);
  EXPECT_TRUE(S_ISDIR(run_dir.st_mode));
  EXPECT_EQ(run_dir.st_mode & 07777, 02770u);
  EXPECT_EQ(run_dir.st_uid, 0u);
  EXPECT_EQ(std::to_string(run_dir.st_gid), user[3].str());

  const fs::path wanted = root / "etc/systemd/system/multi-user.target.wants/quarrywind-server.service";
  ASSERT_TRUE(fs::is_symlink(wanted));
  EXPECT_EQ(fs::read_symlink(wanted), "/lib/systemd/system/quarrywind-server.service");

  // An upgrade keeps the operator's configuration and a unit the operator disabled.
  const fs::path config = root / "etc/quarrywind/quarrywind.toml";
  std::ofstream(config, std::ios::app) << "# edited by the operator\n";
  must({"/usr/bin/systemctl", "--root=" + root.string(), "--quiet", "disable", "quarrywind-server.service"});
  ASSERT_FALSE(fs::exists(fs::symlink_status(wanted)));
  dpkg({"--install", deb});
  EXPECT_NE(contents(config).find("# edited by the operator"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted)));

  dpkg({"--purge", "quarrywind-server"});
  EXPECT_FALSE(fs::exists(root / "usr/bin/quarrywind-server"));
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(root / "var/lib/systemd/deb-systemd-helper-enabled/quarrywind-server.service.dsh-also"));
}

}  // namespace
}  // namespace qw::test
