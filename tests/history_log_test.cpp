// The history's store and replay without sockets: records, recovery of a damaged tail, the
// cursor rule, retention, and the seam between stored and live payloads.
#include "history/segment_log.hpp"
#include "history/history.hpp"
#include "history/replay_source.hpp"
#include "support/events.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace qw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string event_at(int seq, std::uint64_t time_us) {
  std::string e = test::event_json(seq);
  const std::string old = "\"time_us\":" + std::to_string(1700000000000000 + seq);
  return e.replace(e.find(old), old.size(), "\"time_us\":" + std::to_string(time_us));
}

struct TempDir {
  TempDir() {
    static int counter = 0;
    path = fs::temp_directory_path() / ("qw-history-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

history::Limits limits(std::uint64_t max_bytes = 1 << 30, std::chrono::seconds age = 3600s) {
  return {max_bytes, age, history::Limits::segment_bytes_for(max_bytes)};
}

std::vector<history::Entry> entries(std::uint64_t first_seq, const std::vector<std::uint64_t>& times) {
  std::vector<history::Entry> out;
  for (std::uint64_t t : times) {
    out.push_back({first_seq, prepared(make_payload(event_at(static_cast<int>(first_seq), t)))});
    ++first_seq;
  }
  return out;
}

// Every record of every segment in the directory, oldest first.
std::vector<history::RecordView> read_all(const history::Log& log, std::vector<std::string>& keep) {
  std::vector<history::RecordView> out;
  for (auto segment = log.segment_from(0); segment; segment = log.segment_from(out.back().seq + 1)) {
    history::RecordReader reader(segment->fd(), 0);
    history::RecordView r;
    while (reader.next(segment->size(), r) == history::RecordReader::Status::record) {
      keep.emplace_back(r.payload);
      r.payload = {};
      out.push_back(r);
    }
  }
  return out;
}

TEST(HistoryRecord, DamageAnywhereIsRecognised) {
  std::string bytes;
  history::append_record(bytes, 7, 1234, "payload");
  history::RecordView r;
  std::size_t size = 0;
  ASSERT_EQ(history::parse_record(bytes, r, size), history::Parsed::record);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(r.seq, 7u);
  EXPECT_EQ(r.time_us, 1234u);
  EXPECT_EQ(r.payload, "payload");
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_EQ(history::parse_record(bytes.substr(0, cut), r, size), history::Parsed::need_more) << cut;
  }
  for (std::size_t at = 4; at < bytes.size(); ++at) {  // past the length: checksum, sequence, time, payload
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    EXPECT_EQ(history::parse_record(flipped, r, size), history::Parsed::damaged) << at;
  }
}

TEST(HistoryLog, ReopensWithEverythingAndCutsATornTail) {
  TempDir dir;
  {
    auto log = history::Log::open(dir.path, limits());
    ASSERT_TRUE(log) << log.error().message();
    ASSERT_EQ((*log)->append(entries(0, {10, 20, 30})), 0);
    ASSERT_EQ((*log)->append(entries(3, {40, 50})), 0);
  }
  // A crash in the middle of a write leaves half a record behind.
  const fs::path segment = dir.path / "0000000000000000.seg";
  const auto whole = fs::file_size(segment);
  fs::resize_file(segment, whole - 10);

  auto log = history::Log::open(dir.path, limits());
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ((*log)->recovered_end(), 4u);
  std::vector<std::string> keep;
  auto records = read_all(**log, keep);
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].seq, i);
    EXPECT_EQ(keep[i], event_at(static_cast<int>(i), 10 * (i + 1)));
  }
  // Appends go on after the intact prefix, in a segment of their own.
  ASSERT_EQ((*log)->append(entries(4, {60})), 0);
  EXPECT_EQ(read_all(**log, keep).size(), 5u);
  // A second process may not use the same directory.
  EXPECT_FALSE(history::Log::open(dir.path, limits()));
}

// Started by hand under a permissive umask, the service still keeps the payloads to itself.
TEST(HistoryLog, FilesAndTheDirectoryItMakesArePrivate) {
  TempDir dir;
  const ::mode_t before = ::umask(0);
  {
    auto log = history::Log::open(dir.path / "nested", limits());
    ASSERT_TRUE(log) << log.error().message();
    ASSERT_EQ((*log)->append(entries(0, {10})), 0);
  }
  ::umask(before);
  EXPECT_EQ(fs::status(dir.path).permissions(), fs::perms::owner_all);  // a missing parent too
  EXPECT_EQ(fs::status(dir.path / "nested").permissions(), fs::perms::owner_all);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path / "nested")) {
    EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
    ++files;
  }
  EXPECT_GE(files, 2u);  // the lock and a segment
}

TEST(HistoryLog, ADamagedRecordEndsWhatIsKept) {
  TempDir dir;
  {
    auto log = history::Log::open(dir.path, limits());
    ASSERT_TRUE(log);
    ASSERT_EQ((*log)->append(entries(0, {1, 2, 3, 4})), 0);
  }
  const fs::path segment = dir.path / "0000000000000000.seg";
  const auto record_bytes = fs::file_size(segment) / 4;  // equal-sized events
  int fd = ::open(segment.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "X", 1, static_cast<off_t>(2 * record_bytes + 40)), 1);  // inside the third
  ::close(fd);
  auto log = history::Log::open(dir.path, limits());
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->totals().payloads, 2u);
  EXPECT_EQ(fs::file_size(segment), 2 * record_bytes);
}

// "At or after" with times that go backwards: the first record at which the running maximum
// reaches the cursor.
TEST(HistoryLog, CursorFindsTheFirstRecordWhoseRunningMaximumReachesIt) {
  TempDir dir;
  auto log = history::Log::open(dir.path, limits());
  ASSERT_TRUE(log);
  const std::vector<std::uint64_t> times = {10, 30, 20, 25, 40};
  ASSERT_EQ((*log)->append(entries(0, times)), 0);
  struct Case {
    std::uint64_t cursor;
    std::optional<std::uint64_t> first_seq;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {10, 0}, {11, 1}, {20, 1}, {25, 1}, {30, 1}, {31, 4}, {40, 4},
                                          {41, std::nullopt}}) {
    auto start = (*log)->find(c.cursor);
    ASSERT_EQ(start.has_value(), c.first_seq.has_value()) << c.cursor;
    if (!start) continue;
    history::RecordReader reader(start->segment->fd(), start->offset);
    history::RecordView r;
    std::uint64_t running = start->prior_max;
    while (reader.next(start->segment->size(), r) == history::RecordReader::Status::record) {
      running = std::max(running, r.time_us);
      if (running >= c.cursor) break;
    }
    EXPECT_EQ(r.seq, *c.first_seq) << c.cursor;
  }
}

TEST(HistoryLog, RetentionByBytesKeepsTheNewest) {
  TempDir dir;
  const std::uint64_t max_bytes = 64 * 1024;
  auto log = history::Log::open(dir.path, limits(max_bytes));
  ASSERT_TRUE(log);
  for (std::uint64_t seq = 0; seq < 2000; seq += 10) {
    ASSERT_EQ((*log)->append(entries(seq, std::vector<std::uint64_t>(10, seq))), 0);
    (*log)->enforce_retention(history::Clock::now());
  }
  const history::Totals totals = (*log)->totals();
  EXPECT_LE(totals.bytes, max_bytes);
  EXPECT_GE(totals.bytes, max_bytes - 2 * history::Limits::segment_bytes_for(max_bytes));
  std::vector<std::string> keep;
  auto records = read_all(**log, keep);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().seq, 1999u);
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].seq, records[i - 1].seq + 1);
  EXPECT_EQ((*log)->removed_end(), records.front().seq);
  EXPECT_EQ((*log)->find(0)->segment->first_seq(), records.front().seq);  // an old cursor starts at the oldest
}

TEST(HistoryLog, RetentionByAgeRemovesWhatWasWrittenBeforeTheBound) {
  TempDir dir;
  const auto age = 60s;
  auto log = history::Log::open(dir.path, {1 << 30, age, 4096});
  ASSERT_TRUE(log);
  for (std::uint64_t seq = 0; seq < 40; seq += 10) {
    ASSERT_EQ((*log)->append(entries(seq, std::vector<std::uint64_t>(10, seq))), 0);
  }
  std::this_thread::sleep_for(20ms);
  const auto between = history::Clock::now();
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ((*log)->append(entries(40, std::vector<std::uint64_t>(20, 40))), 0);

  (*log)->enforce_retention(between + age - 1s);
  EXPECT_EQ((*log)->totals().payloads, 60u);
  (*log)->enforce_retention(between + age);
  EXPECT_EQ((*log)->totals().payloads, 20u);
  EXPECT_EQ((*log)->totals().oldest_time_us, 40u);
  (*log)->enforce_retention(history::Clock::now() + age + 1s);  // the segment being written too
  EXPECT_EQ((*log)->totals().payloads, 0u);
  EXPECT_FALSE((*log)->find(0));
  ASSERT_EQ((*log)->append(entries(60, {60})), 0);  // and writing goes on
  EXPECT_EQ((*log)->totals().payloads, 1u);
}

// A writer on a ring, and replays that join it.
struct Node {
  explicit Node(const fs::path& dir) : ring(1024) {
    settings.path = dir.string();
    settings.fsync_interval_ms = 0;
    auto started = History::start(settings, ring);
    EXPECT_TRUE(started);
    history = std::move(*started);
  }
  // Publishes in steps the writer keeps up with, as a translator at a sane rate would.
  void publish(int from, int to) {
    for (int i = from; i < to; ++i) {
      ring.publish(prepared(make_payload(event_at(i, 1000 + i))));
      if ((i + 1) % 256 == 0) stored(i + 1);
    }
  }
  bool stored(int count) {
    return test::eventually([&] { return history->written_end() >= static_cast<std::uint64_t>(count); });
  }
  // Everything a session joining at `position` with `cursor` receives: replayed, then live.
  std::vector<int> session(std::uint64_t cursor, std::uint64_t position, const std::function<void()>& meanwhile = {}) {
    // The ring as the replay sees it; the session's reader is where it goes on.
    struct Seam final : RingSeam {
      explicit Seam(Ring& r) : ring(r) {}
      std::uint64_t ring_head() const override { return ring.head(); }
      std::uint64_t ring_slots() const override { return ring.slots(); }
      void continue_at(std::uint64_t p) override { at = p; }
      Ring& ring;
      std::optional<std::uint64_t> at;
    } seam(ring);
    ReplaySource replay(*history, cursor, position, seam, io.get_executor());
    std::vector<PayloadPtr> items;
    if (meanwhile) meanwhile();
    for (int spins = 0; !replay.live() && spins < 10000; ++spins) {
      if (replay.take(items, 512, 256 * 1024) != 0) ADD_FAILURE() << "lost";
      if (!replay.live()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(replay.live());
    EXPECT_TRUE(seam.at);
    std::uint64_t at = seam.at.value_or(position);
    EXPECT_EQ(ring.take(at, items, 100000, SIZE_MAX), 0u);
    std::vector<int> ids;
    for (const auto& item : items) ids.push_back(static_cast<int>(item->summary().time_us - 1000));
    return ids;
  }
  static std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  }

  HistorySection settings;
  Ring ring;
  boost::asio::io_context io;
  std::unique_ptr<History> history;
};

TEST(Replay, StoredThenLiveWithNoGapAndNoDuplicate) {
  TempDir dir;
  Node node(dir.path);
  node.publish(0, 100);
  ASSERT_TRUE(node.stored(100));
  std::uint64_t positions[3];
  for (auto& p : positions) p = node.ring.subscribe();  // three sessions join here
  node.publish(100, 150);  // live for them, possibly not yet stored when they replay
  EXPECT_EQ(node.session(1000 + 40, positions[0]), Node::range(40, 150));
  EXPECT_EQ(node.session(0, positions[1]), Node::range(0, 150));               // older than everything held
  EXPECT_EQ(node.session(1000 + 99999, positions[2]), Node::range(100, 150));  // in the future: live only
}

TEST(Replay, AReplayThatFallsBehindTheRingReadsOnFromDisk) {
  TempDir dir;
  Node node(dir.path);  // 1024 slots
  node.publish(0, 100);
  ASSERT_TRUE(node.stored(100));
  const std::uint64_t position = node.ring.subscribe();
  // While it replays, the ring moves on by more than it holds.
  auto ids = node.session(1000 + 10, position, [&] {
    node.publish(100, 3100);
    ASSERT_TRUE(node.stored(3100));
  });
  EXPECT_EQ(ids, Node::range(10, 3100));
}

TEST(Replay, TheHistorySurvivesARestartAndSequencesGoOn) {
  TempDir dir;
  {
    Node first(dir.path);
    first.publish(0, 50);
    ASSERT_TRUE(first.stored(50));
  }
  Node second(dir.path);
  second.publish(50, 60);
  ASSERT_TRUE(second.stored(60));
  const std::uint64_t position = second.ring.subscribe();
  second.publish(60, 65);
  EXPECT_EQ(second.session(1000 + 45, position), Node::range(45, 65));
}

}  // namespace
}  // namespace qw
