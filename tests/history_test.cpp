// Resuming with `cursor` end to end: fake translator → real service with a history →
// independent WebSocket clients; and the history across kill -9.
#include "support/events.hpp"
#include "support/service.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <unistd.h>

namespace qw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kBaseTime = 1700000000000000;  // event_json(seq) has time_us kBaseTime + seq

const char* kind_of(int seq) { return seq % 3 == 0 ? "boost" : "create"; }
std::string event(int seq) { return event_json(seq, kind_of(seq)); }

// A service keeping its history in a folder that outlives restarts of the process.
struct HistoryRig {
  // Prepares the history's folder, and may change how the service is started, before it is.
  using Setup = std::function<void(const fs::path& dir, ServiceOptions& options)>;

  explicit HistoryRig(const std::string& history_keys = "", const Setup& setup = {})
      : history_dir(fs::temp_directory_path() / ("qw-hist-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(counter++))),
        svc(options(history_dir, history_keys, setup)),
        translator(svc.ipc_path) {
    connected();
  }
  ~HistoryRig() { fs::remove_all(history_dir); }

  static ServiceOptions options(const fs::path& dir, const std::string& keys, const Setup& setup) {
    fs::remove_all(dir);
    ServiceOptions o;
    o.extra_toml = "[history]\npath = \"" + dir.string() + "\"\n" + keys;
    if (setup) setup(dir, o);
    return o;
  }
  void connected() {
    ASSERT_TRUE(translator.accept(10s));
    ASSERT_TRUE(svc.wait_for_records("UDS client connected"));
    ASSERT_TRUE(svc.wait_for_records("WS server listening on /subscribe"));
  }
  // kill -9, and start again with the same history.
  void crash_and_restart() {
    svc.restart();
    connected();
  }
  void send(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(translator.send_frame(event(i)));
  }
  bool stored(std::int64_t payloads) {
    return eventually([&] { return svc.metric("quarrywind_server_history_payloads") >= payloads; });
  }
  std::unique_ptr<WsClient> subscribe(const std::string& query) {
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->connect(svc.ws_port, "/subscribe" + query));
    EXPECT_TRUE(eventually([&] { return svc.metric("quarrywind_server_subscribers_connected") >= 1; }));
    return c;
  }

  static inline int counter = 0;
  fs::path history_dir;
  Service svc;
  FakeTranslator translator;
};

// The event a message carries (its time_us minus the base), decompressing when binary.
int seq_of(const WsMessage& m) {
  std::string text = m.data;
  if (m.binary) {
    text.resize(ZSTD_getFrameContentSize(m.data.data(), m.data.size()));
    EXPECT_EQ(ZSTD_decompress(text.data(), text.size(), m.data.data(), m.data.size()), text.size());
  }
  const auto at = text.find("\"time_us\":") + 10;
  const int seq = static_cast<int>(std::stoll(text.substr(at)) - kBaseTime);
  EXPECT_EQ(text, event(seq));
  return seq;
}

std::vector<int> read_n(WsClient& c, std::size_t n) {
  std::vector<int> out;
  while (out.size() < n) {
    auto m = c.read(5s);
    if (!m) break;
    out.push_back(seq_of(*m));
  }
  return out;
}

std::vector<int> wanted(int from, int to, bool creates_only) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) {
    if (!creates_only || std::string(kind_of(i)) == "create") out.push_back(i);
  }
  return out;
}

struct Resume {
  const char* name;
  std::string query;  // the subscription's own keys
  bool creates_only;
  bool restart;  // the service is killed and started again while the subscriber is away
};

class Resuming : public ::testing::TestWithParam<Resume> {};

// Receive, leave, events go on, come back with the last time_us plus one: exactly the missed
// events, then live ones, each once and in order.
TEST_P(Resuming, GetsExactlyTheMissedEventsThenLiveOnes) {
  const Resume& c = GetParam();
  HistoryRig rig;
  auto first = rig.subscribe("?" + c.query);
  rig.send(0, 30);
  const auto seen = read_n(*first, wanted(0, 30, c.creates_only).size());
  ASSERT_EQ(seen, wanted(0, 30, c.creates_only));
  first->drop();
  ASSERT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_subscribers_connected") == 0; }));

  rig.send(30, 60);  // nobody is connected
  ASSERT_TRUE(rig.stored(60));
  if (c.restart) rig.crash_and_restart();

  const std::int64_t cursor = kBaseTime + seen.back() + 1;
  auto again = rig.subscribe("?" + c.query + "&cursor=" + std::to_string(cursor));
  rig.send(60, 80);  // live ones, while it replays
  const auto expected = wanted(seen.back() + 1, 80, c.creates_only);
  EXPECT_EQ(read_n(*again, expected.size()), expected);
  EXPECT_FALSE(again->read(300ms));
  EXPECT_EQ(rig.svc.metric("quarrywind_server_replayed_payloads_total"), 60 - (seen.back() + 1));
}

INSTANTIATE_TEST_SUITE_P(History, Resuming,
                         ::testing::Values(Resume{"Plain", "", false, false},
                                           Resume{"FilteredAndCompressed", "wantedKinds=create&compress=true", true,
                                                  false},
                                           Resume{"AcrossARestart", "", false, true},
                                           Resume{"FilteredAndCompressedAcrossARestart",
                                                  "wantedKinds=create&compress=true", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// kill -9 at random moments while bursts flow: every restart comes back with its history,
// which is always an intact prefix of each burst, in order, with nothing twice.
TEST(History, SurvivesKillNineInALoop) {
  HistoryRig rig("fsync_interval_ms = 5\n");
  std::mt19937 rng(42);
  constexpr int kRounds = 6;
  constexpr int kBurst = 1500;
  for (int round = 0; round < kRounds; ++round) {
    const int base = round * 10000;
    for (int i = 0; i < kBurst; ++i) {
      if (!rig.translator.send_frame(event(base + i))) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    rig.crash_and_restart();
  }
  auto all = rig.subscribe("?cursor=0");
  std::vector<int> got;
  while (auto m = all->read(1s)) got.push_back(seq_of(*m));  // every stored one, checked byte for byte
  ASSERT_FALSE(got.empty());
  std::vector<int> per_round(kRounds, 0);
  for (int seq : got) {
    const int round = seq / 10000;
    ASSERT_LT(round, kRounds);
    EXPECT_EQ(seq % 10000, per_round[round]) << "not a prefix of round " << round;  // in order, no gap
    ++per_round[round];
  }
  EXPECT_EQ(rig.svc.metric("quarrywind_server_history_payloads"), static_cast<std::int64_t>(got.size()));
  EXPECT_EQ(rig.svc.metric("quarrywind_server_history_write_errors_total"), 0);
}

// Where the stored record of event `seq` lies: its segment file and byte range.
struct Stored {
  fs::path file;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

Stored find_stored(const fs::path& dir, int seq) {
  const std::string text = event(seq);
  for (const auto& item : fs::directory_iterator(dir)) {
    if (item.path().extension() != ".seg") continue;
    std::ifstream in(item.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const auto at = bytes.find(text); at != std::string::npos) return {item.path(), at - 24, at + text.size()};
  }
  ADD_FAILURE() << "event " << seq << " is not stored";
  return {};
}

// A record damaged in a sealed segment and one in the segment that was being written when the
// process was killed: the start passes over the second (and logs it), a replay over the first
// (logged when it is met, once however many replay it); everything else is replayed, in
// order, and nothing damaged is sent.
TEST(History, DamageCostsOnlyTheDamagedRecords) {
  HistoryRig rig("max_bytes = 65536\n");  // segments of 4 KiB, about a dozen events each
  constexpr int kEvents = 46;
  rig.send(0, kEvents);
  ASSERT_TRUE(rig.stored(kEvents));
  std::vector<Stored> where;
  for (int seq = 0; seq < kEvents; ++seq) where.push_back(find_stored(rig.history_dir, seq));
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(rig.history_dir)) {
    if (item.path().extension() == ".seg") files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 3u);
  // A sealed segment gets its index soon after it is sealed; the newest has none.
  ASSERT_TRUE(eventually([&] {
    return std::all_of(files.begin(), files.end() - 1,
                       [](fs::path f) { return fs::exists(f.replace_extension(".idx")); });
  }));
  // In a sealed segment and in the newest, a record that is neither the first nor the last.
  std::vector<int> hit;
  for (const fs::path& file : {files[1], files.back()}) {
    std::vector<int> in_file;
    for (int seq = 0; seq < kEvents; ++seq) {
      if (where[seq].file == file) in_file.push_back(seq);
    }
    ASSERT_GE(in_file.size(), 3u) << file;
    hit.push_back(in_file[in_file.size() / 2]);
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(where[hit.back()].from + 40));
    f.write("XXXX", 4);
    ASSERT_TRUE(f.good());
  }
  rig.crash_and_restart();
  ASSERT_TRUE(rig.svc.wait_for_records("history open"));
  const auto logged_as = [&](const std::string& line, int seq) {
    EXPECT_EQ(json_field(line, "file"), where[seq].file.string());
    EXPECT_EQ(json_field(line, "from"), std::to_string(where[seq].from));
    EXPECT_EQ(json_field(line, "to"), std::to_string(where[seq].to));
    EXPECT_EQ(json_field(line, "records"), "1");
  };
  auto logged = rig.svc.records("history records skipped as damaged");
  ASSERT_EQ(logged.size(), 1u);
  logged_as(logged[0], hit[1]);

  std::vector<int> expected;
  for (int seq = 0; seq < kEvents; ++seq) {
    if (seq != hit[0] && seq != hit[1]) expected.push_back(seq);
  }
  for (int replay = 0; replay < 2; ++replay) {
    auto c = rig.subscribe("?cursor=0");
    EXPECT_EQ(read_n(*c, expected.size()), expected);  // each checked byte for byte
    EXPECT_FALSE(c->read(300ms));
  }
  logged = rig.svc.records("history records skipped as damaged");
  ASSERT_EQ(logged.size(), 2u);
  logged_as(logged[1], hit[0]);
  EXPECT_EQ(rig.svc.metric("quarrywind_server_history_damaged_payloads_total"), 2);
}

std::vector<fs::path> segments_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& item : fs::directory_iterator(dir)) {
    if (item.path().extension() == ".seg") out.push_back(item.path());
  }
  return out;
}

// SIGTERM and SIGINT end the process as they always did, but only once what it took from the
// translator is written and flushed and its last segment sealed: the next start reads the
// indexes alone, and finds everything.
TEST(History, AStopSignalEndsTheProcessWithEverythingWrittenAndSealed) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    HistoryRig rig("max_bytes = 65536\n");  // segments of 4 KiB: several of them
    auto live = rig.subscribe("");
    rig.send(0, 100);
    ASSERT_EQ(read_n(*live, 100).size(), 100u);  // all published
    rig.svc.child->kill(signal);
    EXPECT_EQ(rig.svc.child->wait(10s), 128 + signal);
    const auto segments = segments_in(rig.history_dir);
    EXPECT_GE(segments.size(), 2u);
    for (fs::path segment : segments) EXPECT_TRUE(fs::exists(segment.replace_extension(".idx"))) << segment;

    rig.svc.restart();
    rig.connected();
    ASSERT_TRUE(rig.svc.wait_for_records("history open"));
    EXPECT_EQ(json_field(rig.svc.records("history open").front(), "payloads"), "100");
    EXPECT_TRUE(rig.svc.records("history segment index unusable; segment scanned").empty());
    auto c = rig.subscribe("?cursor=0");
    EXPECT_EQ(read_n(*c, 100), wanted(0, 100, false));
  }
}

// A disk that refuses every write: one ERROR for the run of failures however many writes fail
// in it, every payload counted as lost, and one WARN with their number once the run ends (here
// at the stop).
TEST(History, ARunOfFailedWritesIsLoggedOnce) {
  HistoryRig rig("", [](const fs::path& dir, ServiceOptions&) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    // Every segment the writer could start is a link to nowhere.
    for (int seq = 0; seq < 200; ++seq) {
      char name[32];
      std::snprintf(name, sizeof name, "%016x.seg", static_cast<unsigned>(seq));
      fs::create_symlink("/nonexistent/segment", dir / name);
    }
  });
  auto live = rig.subscribe("");
  constexpr int kBursts = 5;
  constexpr int kBurst = 20;
  for (int burst = 0; burst < kBursts; ++burst) {
    rig.send(burst * kBurst, (burst + 1) * kBurst);
    ASSERT_EQ(read_n(*live, kBurst).size(), static_cast<std::size_t>(kBurst));
    ASSERT_TRUE(eventually([&] {
      return rig.svc.metric("quarrywind_server_history_lost_total") == (burst + 1) * kBurst;
    }));
  }
  EXPECT_GE(rig.svc.metric("quarrywind_server_history_write_errors_total"), kBursts);
  EXPECT_EQ(rig.svc.records("history write failed").size(), 1u);
  EXPECT_TRUE(rig.svc.records("history lost payloads").empty());  // the run goes on
  rig.svc.child->kill(SIGTERM);
  EXPECT_EQ(rig.svc.child->wait(10s), 128 + SIGTERM);
  const auto lost = rig.svc.records("history lost payloads");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(json_field(lost[0], "count"), std::to_string(kBursts * kBurst));
  EXPECT_EQ(json_field(lost[0], "reason"), "a write failed");
}

// Whether a process may mount a small file system in a mount namespace of its own here (as
// root, in most containers too).
bool small_disk_possible() {
  const fs::path probe = fs::temp_directory_path() / ("qw-mount-probe-" + std::to_string(::getpid()));
  fs::create_directories(probe);
  const auto outcome = run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                            "mount -t tmpfs -o size=64k tmpfs \"$0\"", probe.string()});
  fs::remove_all(probe);
  return outcome.status == 0;
}

// On a full disk the history makes room by removing its oldest segments, so that the newest
// payloads are kept: here on a 1 MiB disk, with max_bytes well above it.
TEST(History, OnAFullDiskTheOldestGoAndTheNewestAreKept) {
  if (!small_disk_possible()) GTEST_SKIP() << "no mount namespace for a small file system here";
  HistoryRig rig("max_bytes = 4194304\n", [](const fs::path& dir, ServiceOptions& o) {
    fs::create_directories(dir);
    o.launcher = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=1m,mode=0700 tmpfs \"$0\" && exec \"$@\"", dir.string()};
  });
  auto live = rig.subscribe("");
  constexpr int kEvents = 8000;  // about 3 MB: three times what the disk holds
  for (int from = 0; from < kEvents; from += 500) {
    rig.send(from, from + 500);
    ASSERT_EQ(read_n(*live, 500).size(), 500u);
  }
  ASSERT_TRUE(rig.svc.wait_for_records("history segment removed to make room on a full disk"));
  auto c = rig.subscribe("?cursor=0");
  std::vector<int> got;
  while (auto m = c->read(1s)) got.push_back(seq_of(*m));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, wanted(got.front(), kEvents, false));  // the newest, without a hole
  EXPECT_GT(got.front(), 0);
  EXPECT_EQ(rig.svc.metric("quarrywind_server_history_lost_total"), 0);
}

// A history directory the service cannot write to ends start-up with an error that names it,
// rather than a failed write for every payload.
TEST(History, AReadOnlyDirectoryEndsStartup) {
  if (!small_disk_possible()) GTEST_SKIP() << "no mount namespace for a small file system here";
  const fs::path dir = fs::temp_directory_path() / ("qw-hist-ro-" + std::to_string(::getpid()));
  ServiceOptions o = HistoryRig::options(dir, "", [](const fs::path& d, ServiceOptions& options) {
    fs::create_directories(d);
    options.launcher = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                        "mount -t tmpfs -o ro,size=64k,mode=0700 tmpfs \"$0\" && exec \"$@\"", d.string()};
  });
  o.wait_until_listening = false;
  Service svc(o);
  EXPECT_EQ(svc.child->wait(10s), 1);
  EXPECT_NE(svc.child->err().find("writing to " + dir.string()), std::string::npos) << svc.child->err();
  EXPECT_NE(svc.child->err().find("Read-only file system"), std::string::npos) << svc.child->err();
  fs::remove_all(dir);
}

// A max_bytes the file system cannot give is said once at start, with the room there is; one
// it can give is not.
TEST(History, AMaxBytesTheFileSystemCannotHoldIsWarnedOnce) {
  const char* kRecord = "history file system cannot hold max_bytes";
  HistoryRig too_big("max_bytes = 1125899906842624\n");  // a pebibyte
  ASSERT_TRUE(too_big.svc.wait_for_records(kRecord));
  too_big.send(0, 10);
  ASSERT_TRUE(too_big.stored(10));
  const auto lines = too_big.svc.records(kRecord);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json_field(lines[0], "max_bytes"), "1125899906842624");
  const auto room = json_field(lines[0], "room");
  ASSERT_TRUE(room);
  EXPECT_LT(std::stoull(*room), 1125899906842624ull);

  HistoryRig fits("max_bytes = 65536\n");
  ASSERT_TRUE(fits.svc.wait_for_records("history open"));
  EXPECT_TRUE(fits.svc.records(kRecord).empty());
}

TEST(History, RetentionByAgeEmptiesTheHistoryAndACursorThenMeansLive) {
  HistoryRig rig("max_age_secs = 1\n");
  rig.send(0, 20);
  ASSERT_TRUE(rig.stored(20));
  EXPECT_EQ(rig.svc.metric("quarrywind_server_history_oldest_time_us"), kBaseTime);
  ASSERT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_history_payloads") == 0; }, 5s));
  auto c = rig.subscribe("?cursor=0");
  rig.send(20, 22);
  EXPECT_EQ(read_n(*c, 2), (std::vector<int>{20, 21}));
  EXPECT_FALSE(c->read(300ms));
}

TEST(History, RetentionByBytesKeepsTheNewestAndOldCursorsStartThere) {
  HistoryRig rig("max_bytes = 65536\n");
  auto live = rig.subscribe("");
  rig.send(0, 600);  // about 250 KB
  ASSERT_EQ(read_n(*live, 600).size(), 600u);  // all published; the writer follows within moments
  ASSERT_TRUE(eventually([&] {
    return rig.svc.metric("quarrywind_server_history_oldest_time_us") > kBaseTime &&
           rig.svc.metric("quarrywind_server_history_bytes") <= 65536;
  })) << rig.svc.metrics_get("/metrics").body;
  std::this_thread::sleep_for(300ms);
  const std::int64_t held = rig.svc.metric("quarrywind_server_history_payloads");
  auto c = rig.subscribe("?cursor=0");
  const auto got = read_n(*c, static_cast<std::size_t>(held));
  EXPECT_EQ(got, wanted(600 - static_cast<int>(held), 600, false));
  EXPECT_EQ(rig.svc.metric("quarrywind_server_history_oldest_time_us"), kBaseTime + 600 - held);
}

// Subscribers that resume from the oldest stored event and then read nothing keep no segment
// open that retention removed, so the history takes no more than max_bytes on disk whatever
// they do. Once one reads again it goes on with the oldest event left, in order, and what it
// skipped is counted as lagged.
TEST(History, IdleReplaysKeepNoRemovedSegmentOpen) {
  constexpr std::int64_t kMaxBytes = 1 << 20;
  HistoryRig rig("max_bytes = " + std::to_string(kMaxBytes) + "\n", [](const fs::path&, ServiceOptions& o) {
    o.extra_toml += "[server.subscriber_socket]\nsend_buffer = 4096\n";
  });
  rig.send(0, 3000);  // about a megabyte: a few slices' worth
  ASSERT_TRUE(rig.stored(3000));
  std::vector<std::unique_ptr<WsClient>> idle(3);
  for (auto& c : idle) {
    c = std::make_unique<WsClient>();
    c->set_receive_buffer(4096);
    ASSERT_TRUE(c->connect(rig.svc.ws_port, "/subscribe?cursor=0"));
  }
  ASSERT_TRUE(eventually([&] { return rig.svc.metric("quarrywind_server_subscribers_connected") == 3; }));
  std::this_thread::sleep_for(300ms);  // each replays until its socket is full, and waits
  constexpr int kSent = 7000;
  rig.send(3000, kSent);  // the oldest events go, and the segments the replays wait in
  ASSERT_TRUE(eventually([&] {
    return rig.svc.metric("quarrywind_server_history_oldest_time_us") > kBaseTime + 3000 &&
           rig.svc.metric("quarrywind_server_history_bytes") <= kMaxBytes;
  }));
  std::this_thread::sleep_for(300ms);  // retention has done what it does after the last write
  EXPECT_EQ(removed_files_open(std::to_string(rig.svc.child->pid()), rig.history_dir.string()),
            std::vector<std::string>{});
  const int oldest = static_cast<int>(rig.svc.metric("quarrywind_server_history_oldest_time_us") - kBaseTime);
  std::int64_t skipped = 0;
  for (auto& c : idle) {
    std::vector<int> got;
    while (got.empty() || got.back() != kSent - 1) {
      auto m = c->read(5s);
      if (!m) break;
      got.push_back(seq_of(*m));
    }
    // What it had before it stopped reading, then the oldest event left and everything after.
    const auto gap = std::adjacent_find(got.begin(), got.end(), [](int a, int b) { return b != a + 1; });
    ASSERT_NE(gap, got.end());
    const int before = *gap + 1;
    std::vector<int> expected = wanted(0, before, false);
    for (int seq : wanted(oldest, kSent, false)) expected.push_back(seq);
    EXPECT_EQ(got, expected);
    skipped += oldest - before;
  }
  EXPECT_EQ(rig.svc.metric("quarrywind_server_subscriber_dropouts_total{reason=\"lagged\"}"), skipped);
}

TEST(History, WithoutTheTableACursorIsIgnored) {
  Service svc;
  FakeTranslator translator(svc.ipc_path);
  ASSERT_TRUE(translator.accept(10s));
  // Once a plain subscriber has had these five, the service has published them all.
  WsClient early;
  ASSERT_TRUE(early.connect(svc.ws_port, "/subscribe"));
  ASSERT_TRUE(eventually([&] { return svc.metric("quarrywind_server_subscribers_connected") == 1; }));
  for (int i = 0; i < 5; ++i) translator.send_frame(event(i));
  ASSERT_EQ(read_n(early, 5), (std::vector<int>{0, 1, 2, 3, 4}));
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port, "/subscribe?cursor=0"));
  ASSERT_TRUE(eventually([&] { return svc.metric("quarrywind_server_subscribers_connected") == 2; }));
  translator.send_frame(event(5));
  EXPECT_EQ(read_n(c, 1), (std::vector<int>{5}));
  EXPECT_FALSE(c.read(300ms));
  EXPECT_EQ(svc.metrics_get("/metrics").body.find("history"), std::string::npos);
  EXPECT_EQ(svc.metrics_get("/metrics").body.find("replay"), std::string::npos);
}

}  // namespace
}  // namespace qw::test
