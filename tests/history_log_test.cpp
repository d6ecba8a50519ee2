// The history's store and replay without sockets: records, recovery of a damaged tail, the
// cursor rule, retention, and the seam between stored and live payloads.
#include "history/segment_log.hpp"
#include "history/history.hpp"
#include "history/replay_source.hpp"
#include "history/seq_reservation.hpp"
#include "metrics/metrics.hpp"
#include "support/events.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <sys/types.h>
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
  EXPECT_GE(files, 1u);  // a segment; the lock is the directory itself
}

// Where each record of a segment file starts, and where the file ends.
std::vector<std::uint64_t> record_offsets(const fs::path& segment) {
  int fd = ::open(segment.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  history::RecordReader reader(fd, 0);
  history::RecordView r;
  std::vector<std::uint64_t> offsets{0};
  while (reader.next(fs::file_size(segment), r) == history::RecordReader::Status::record) {
    offsets.push_back(reader.offset());
  }
  ::close(fd);
  return offsets;
}

std::vector<fs::path> segment_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& item : fs::directory_iterator(dir)) {
    if (item.path().extension() == ".seg") out.push_back(item.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

fs::path index_of(fs::path segment) { return segment.replace_extension(".idx"); }

void overwrite(const fs::path& file, std::uint64_t at, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Everything a replay from the oldest record reads: each segment through its own reader, which
// passes over damage, then the segment holding the next sequence.
std::vector<std::pair<std::uint64_t, std::string>> replay_all(const history::Log& log) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  std::uint64_t next = 0;
  int segments = 0;
  for (auto segment = log.segment_from(next); segment && ++segments < 100; segment = log.segment_from(next)) {
    auto reader = segment->reader(0);
    history::RecordView r;
    while (reader.next(segment->size(), r) == history::RecordReader::Status::record) {
      EXPECT_GE(r.seq, next) << "a record again";
      out.emplace_back(r.seq, r.payload);
      next = r.seq + 1;
    }
  }
  EXPECT_LT(segments, 100) << "a segment read over and over";
  return out;
}

struct Damage {
  const char* name;
  // Records hit, as (segment, record) of three segments; -1 counts from the end.
  std::vector<std::pair<int, int>> records;
  bool in_header;           // the record's length field rather than its payload
  int index_damaged = -1;   // a segment whose index file is overwritten
  int index_missing = -1;   // a segment whose index file is gone, as after a crash
};

class Damaged : public ::testing::TestWithParam<Damage> {};

// Damage costs the damaged records and nothing else: every intact record is still read, in
// order, and no damaged one ever is. Damage inside a sealed segment is noticed by the first
// reader that passes it, not at start-up, and counted once.
TEST_P(Damaged, CostsOnlyTheDamagedRecords) {
  const Damage& c = GetParam();
  TempDir dir;
  constexpr int kRecords = 30;
  {
    auto log = history::Log::open(dir.path, {1 << 30, 3600s, 4096});
    ASSERT_TRUE(log);
    for (int i = 0; i < kRecords; i += 3) ASSERT_EQ((*log)->append(entries(i, {10u + i, 11u + i, 12u + i})), 0);
  }
  const auto files = segment_files(dir.path);
  ASSERT_EQ(files.size(), 3u) << "the layout this table is written for";
  std::set<std::uint64_t> lost;
  std::uint64_t first_seq = 0;
  std::vector<std::uint64_t> firsts;
  std::vector<std::vector<std::uint64_t>> layout;
  for (const auto& file : files) {
    firsts.push_back(first_seq);
    layout.push_back(record_offsets(file));
    first_seq += layout.back().size() - 1;
  }
  for (auto [segment, record] : c.records) {
    const auto& offsets = layout[segment];
    const int n = static_cast<int>(offsets.size()) - 1;
    if (record < 0) record += n;
    const std::uint64_t at = c.in_header ? offsets[record] + 1 : (offsets[record] + offsets[record + 1]) / 2;
    overwrite(files[segment], at, "XXXX");
    lost.insert(firsts[segment] + record);
  }
  if (c.index_damaged >= 0) overwrite(index_of(files[c.index_damaged]), 40, "XXXX");
  if (c.index_missing >= 0) fs::remove(index_of(files[c.index_missing]));
  const bool scanned_at_start = c.index_missing >= 0 || c.index_damaged >= 0;

  const std::uint64_t damaged_before = metrics::global().history_damaged.value();
  auto log = history::Log::open(dir.path, {1 << 30, 3600s, 4096});
  ASSERT_TRUE(log);
  // A sealed segment with its index is not read at start: its damage is not noticed yet.
  EXPECT_EQ((*log)->totals().payloads, kRecords - (scanned_at_start ? lost.size() : 0));
  EXPECT_EQ((*log)->recovered_end(), static_cast<std::uint64_t>(kRecords));
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::uint64_t> expected;
    for (int i = 0; i < kRecords; ++i) {
      if (!lost.count(i)) expected.push_back(i);
    }
    std::vector<std::uint64_t> seqs;
    for (const auto& [seq, payload] : replay_all(**log)) {
      seqs.push_back(seq);
      EXPECT_EQ(payload, event_at(static_cast<int>(seq), 10 + seq)) << seq;
    }
    EXPECT_EQ(seqs, expected) << "pass " << pass;
    EXPECT_EQ((*log)->totals().payloads, kRecords - lost.size());
    EXPECT_EQ(metrics::global().history_damaged.value() - damaged_before, lost.size()) << "pass " << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(
    History, Damaged,
    ::testing::Values(Damage{"StartOfASealedSegment", {{1, 0}}, true},
                      Damage{"MiddleOfASealedSegment", {{1, 4}}, false},
                      Damage{"EndOfASealedSegment", {{1, -1}}, false},
                      Damage{"SeveralInARow", {{1, 3}, {1, 4}, {1, 5}}, true},
                      Damage{"AcrossTwoSegments", {{0, -1}, {1, 0}}, false},
                      Damage{"EndOfTheLastSegment", {{2, -1}}, false},
                      Damage{"InTheSegmentWrittenWhenTheProcessEnded", {{2, 1}}, true, -1, 2},
                      Damage{"InASegmentsIndex", {}, false, 1},
                      Damage{"InASegmentsIndexAndItsRecords", {{1, 2}}, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The start reads each sealed segment's index, not its records, and scans only a segment
// without a usable one; the index is written when a segment is sealed, and again after a scan.
TEST(HistoryLog, StartReadsTheIndexesAndScansOnlyWhatHasNone) {
  TempDir dir;
  {
    auto log = history::Log::open(dir.path, {1 << 30, 3600s, 4096});
    ASSERT_TRUE(log);
    for (int i = 0; i < 30; i += 3) ASSERT_EQ((*log)->append(entries(i, {10u + i, 11u + i, 12u + i})), 0);
    (*log)->flush();
    const auto files = segment_files(dir.path);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_TRUE(fs::exists(index_of(files[0])) && fs::exists(index_of(files[1])));  // sealed
    EXPECT_FALSE(fs::exists(index_of(files[2])));                                   // being written
  }
  const auto files = segment_files(dir.path);
  for (const auto& file : files) EXPECT_TRUE(fs::exists(index_of(file))) << file;  // closed: sealed too
  // The records of sealed segments are garbage now; their indexes still describe them.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto size = fs::file_size(files[i]);
    overwrite(files[i], 0, std::string(size, 'X'));
  }
  fs::remove(index_of(files[2]));  // as after a crash
  std::ofstream(dir.path / "0000000000000000.idx.part") << "half an index, left by a crash";
  std::ofstream(dir.path / "0000000000ffffff.idx") << "an index whose segment is gone";

  auto log = history::Log::prepare(dir.path, {1 << 30, 3600s, 4096});
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->recovered_end(), 30u);  // from the tail of the newest segment alone
  EXPECT_FALSE((*log)->find(0));            // nothing visible before load()
  (*log)->load();
  EXPECT_EQ((*log)->totals().payloads, 30u);
  EXPECT_EQ((*log)->find(10 + 25)->segment->first_seq(), (*log)->segment_from(25)->first_seq());
  EXPECT_FALSE(fs::exists(dir.path / "0000000000ffffff.idx"));
  EXPECT_FALSE(fs::exists(dir.path / "0000000000000000.idx.part"));
  (*log)->flush();
  EXPECT_TRUE(fs::exists(index_of(files[2])));  // written for the segment that was scanned
}

// Bytes made to cost a search for the next intact record as much as they can: from `at` on,
// every 8th offset holds a header that passes for a record reaching to `file_end`, with a
// sequence that follows on (2^32 plus the next length), whose checksum fails only once all of
// it has been read.
std::string decoys(std::uint64_t at, std::uint64_t bytes, std::uint64_t file_end) {
  std::string out;
  for (std::uint64_t a = at; a + 8 <= at + bytes; a += 8) {
    history::put_le(out, file_end - a - history::kHeaderBytes, 4);
    history::put_le(out, 1, 4);
  }
  return out;
}

struct Decoys {
  const char* name;
  int records_after;  // intact records after the stretch
};

class CostlyStretch : public ::testing::TestWithParam<Decoys> {};

// A stretch built to be as costly as possible to search (here 512 KiB, whose every candidate
// would cost a checksum up to the file's end) is crossed at a cost linear in its length: the
// intact records before it are all read, reading goes on after it, nothing in it passes for a
// record, and a start-up that finds it at the end of the newest segment recovers the rest.
TEST_P(CostlyStretch, IsCrossedInLinearTime) {
  const Decoys& c = GetParam();
  constexpr int kBefore = 10;
  std::string before;
  std::string after;
  std::vector<std::string> payloads;
  for (int i = 0; i < kBefore + c.records_after; ++i) {
    payloads.push_back(event_at(i, 10 + i));
    history::append_record(i < kBefore ? before : after, i, 10 + i, payloads.back());
  }
  constexpr std::uint64_t kStretch = 512 * 1024;
  const std::uint64_t file_end = before.size() + kStretch + after.size();
  const std::string bytes = before + decoys(before.size(), kStretch, file_end) + after;
  ASSERT_EQ(bytes.size(), file_end);
  TempDir dir;
  fs::create_directories(dir.path);
  const fs::path segment = dir.path / "0000000000000000.seg";
  std::ofstream(segment, std::ios::binary) << bytes;

  int fd = ::open(segment.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  history::ReadOptions options;
  options.skip_damaged_tail = true;
  history::RecordReader reader(fd, 0, options);
  history::RecordView r;
  std::vector<std::uint64_t> seqs;
  while (reader.next(file_end, r) == history::RecordReader::Status::record) {
    ASSERT_LT(r.seq, payloads.size());
    EXPECT_EQ(r.payload, payloads[r.seq]);
    if (!seqs.empty()) {
      EXPECT_GT(r.seq, seqs.back());
    }
    seqs.push_back(r.seq);
  }
  ::close(fd);
  ASSERT_GE(seqs.size(), static_cast<std::size_t>(kBefore));
  EXPECT_EQ(seqs[kBefore - 1], kBefore - 1u);
  // The first records after it may be passed over while the search earns back what checking
  // the stretch cost; the last ones are read.
  if (c.records_after > 0) {
    EXPECT_EQ(seqs.back(), payloads.size() - 1);
  }
  EXPECT_LE(reader.search_cost(), 2 * history::kCheckCredit + 64 * file_end);

  auto log = history::Log::open(dir.path, limits());
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ((*log)->recovered_end(), seqs.back() + 1);
  EXPECT_EQ((*log)->totals().payloads, seqs.size());
}

INSTANTIATE_TEST_SUITE_P(History, CostlyStretch,
                         ::testing::Values(Decoys{"InTheMiddle", 20}, Decoys{"AtTheEnd", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets the little-endian u64 at `at` of an index file and signs it again: an index that lies
// but passes its checksum.
void patch_index(const fs::path& index, std::size_t at, std::uint64_t value) {
  std::ifstream in(index, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), at + 8 + 4);
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  bytes.resize(bytes.size() - 4);
  history::put_le(bytes, history::crc32_of(bytes), 4);
  std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
}

// Where an index file keeps what a case changes: after "QWSI" and the version come first_seq,
// end_seq, records, data bytes, times and the number of points, then the points.
constexpr std::size_t kIndexEndSeq = 16;
constexpr std::size_t kIndexRecords = 24;
constexpr std::size_t kIndexPoints = 64;  // (prior_max, seq, offset) each
std::size_t point_seq_at(std::size_t point) { return kIndexPoints + 24 * point + 8; }
std::size_t point_offset_at(std::size_t point) { return kIndexPoints + 24 * point + 16; }

std::uint64_t index_field(const fs::path& index, std::size_t at) {
  std::ifstream in(index, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), at + 8);
  return bytes.size() >= at + 8 ? history::get_le(bytes.data() + at, 8) : 0;
}

struct Lie {
  const char* name;
  int segment;  // of three; 2 is the newest
  void (*tell)(const fs::path& index, std::uint64_t first_seq);
};

class LyingIndex : public ::testing::TestWithParam<Lie> {};

// An index that passes its checksum but does not describe its segment is checked against the
// segment's file and its neighbours, never believed blindly: every record is still found,
// counted and replayed in order, a cursor finds its first record, no stored record is taken
// for damage, and the sequence goes on after the last one stored.
TEST_P(LyingIndex, IsCheckedAgainstTheFiles) {
  const Lie& c = GetParam();
  TempDir dir;
  const history::Limits limits{1 << 30, 3600s, 160 * 1024};  // index points every 64 KiB
  constexpr int kRecords = 1500;
  {
    auto log = history::Log::open(dir.path, limits);
    ASSERT_TRUE(log);
    for (int i = 0; i < kRecords; i += 50) {
      std::vector<std::uint64_t> times(50);
      std::iota(times.begin(), times.end(), 10 + i);
      ASSERT_EQ((*log)->append(entries(i, times)), 0);
    }
  }
  const auto files = segment_files(dir.path);
  ASSERT_EQ(files.size(), 3u) << "the layout this table is written for";
  const fs::path index = index_of(files[c.segment]);
  ASSERT_GE(index_field(index, kIndexPoints - 8), 2u) << "the layout this table is written for";
  // A cursor whose first record lies at the segment's second index point.
  const std::uint64_t wanted = index_field(index, point_seq_at(1));
  c.tell(index, std::stoull(files[c.segment].stem().string(), nullptr, 16));

  const std::uint64_t damaged_before = metrics::global().history_damaged.value();
  auto log = history::Log::open(dir.path, limits);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ((*log)->recovered_end(), static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ((*log)->totals().payloads, static_cast<std::uint64_t>(kRecords));
  auto start = (*log)->find(10 + wanted);
  ASSERT_TRUE(start);
  auto reader = start->segment->reader(start->offset);
  history::RecordView r;
  bool found = false;
  while (!found && reader.next(start->segment->size(), r) == history::RecordReader::Status::record) {
    found = r.seq == wanted;
  }
  EXPECT_TRUE(found);
  ASSERT_EQ((*log)->append(entries(kRecords, {10 + kRecords})), 0);
  std::vector<std::uint64_t> seqs;
  for (const auto& [seq, payload] : replay_all(**log)) {
    seqs.push_back(seq);
    EXPECT_EQ(payload, event_at(static_cast<int>(seq), 10 + seq)) << seq;
  }
  std::vector<std::uint64_t> all(kRecords + 1);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(seqs, all);
  EXPECT_EQ(metrics::global().history_damaged.value(), damaged_before);
}

INSTANTIATE_TEST_SUITE_P(
    History, LyingIndex,
    ::testing::Values(
        Lie{"EndBeyondTheNextSegment", 0,
            [](const fs::path& index, std::uint64_t) {
              patch_index(index, kIndexEndSeq, index_field(index, kIndexEndSeq) + 5);
            }},
        Lie{"EndOfTheNewestTooLow", 2,
            [](const fs::path& index, std::uint64_t first) {
              // Just after its last point, with as many records as that leaves.
              const std::uint64_t points = index_field(index, kIndexPoints - 8);
              const std::uint64_t end = index_field(index, point_seq_at(points - 1)) + 1;
              patch_index(index, kIndexEndSeq, end);
              patch_index(index, kIndexRecords, end - first);
            }},
        Lie{"EndOfTheNewestBeyondAnySequence", 2,
            [](const fs::path& index, std::uint64_t) { patch_index(index, kIndexEndSeq, UINT64_MAX); }},
        Lie{"MoreRecordsThanTheDataHolds", 1,
            [](const fs::path& index, std::uint64_t) { patch_index(index, kIndexRecords, 1ull << 40); }},
        Lie{"APointInsideARecord", 1,
            [](const fs::path& index, std::uint64_t) {
              patch_index(index, point_offset_at(1), index_field(index, point_offset_at(1)) + 7);
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// A segment damaged all over: every stretch is counted once, however many readers pass it,
// and the segment's index lists no more of them than it has room for.
TEST(HistoryLog, DamageAllOverASegmentIsCountedOnceAndListedWithinBounds) {
  TempDir dir;
  constexpr int kRecords = 600;
  std::vector<std::uint64_t> offsets;
  {
    auto log = history::Log::open(dir.path, limits());
    ASSERT_TRUE(log);
    for (int i = 0; i < kRecords; i += 100) {
      ASSERT_EQ((*log)->append(entries(i, std::vector<std::uint64_t>(100, 10))), 0);
    }
  }
  const fs::path segment = segment_files(dir.path).front();
  fs::remove(index_of(segment));  // as after a crash: the start scans it and finds the damage
  offsets = record_offsets(segment);
  int damaged = 0;
  for (int i = 1; i + 1 < kRecords; i += 2, ++damaged) overwrite(segment, offsets[i] + 30, "XXXX");

  const std::uint64_t damaged_before = metrics::global().history_damaged.value();
  {
    auto log = history::Log::open(dir.path, limits());
    ASSERT_TRUE(log);
    EXPECT_EQ((*log)->totals().payloads, static_cast<std::uint64_t>(kRecords - damaged));
    for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(replay_all(**log).size(), static_cast<std::size_t>(kRecords - damaged));
    EXPECT_EQ(metrics::global().history_damaged.value() - damaged_before, static_cast<std::uint64_t>(damaged));
  }
  // The index written for it: its list of stretches, after the points.
  std::ifstream in(index_of(segment), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), kIndexPoints);
  const std::uint64_t points = history::get_le(bytes.data() + kIndexPoints - 8, 8);
  const std::uint64_t stretches = history::get_le(bytes.data() + kIndexPoints + 24 * points, 8);
  EXPECT_GT(stretches, 0u);
  EXPECT_LT(stretches, static_cast<std::uint64_t>(damaged));
  // And the next start believes it.
  auto log = history::Log::open(dir.path, limits());
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->totals().payloads, static_cast<std::uint64_t>(kRecords - damaged));
}

// The lock is the directory itself: deleting every file that is not a segment or an index
// does not let a second process in.
TEST(HistoryLog, NoFileCanBeDeletedToLetASecondProcessIn) {
  TempDir dir;
  auto log = history::Log::open(dir.path, limits());
  ASSERT_TRUE(log);
  ASSERT_EQ((*log)->append(entries(0, {10})), 0);
  for (const auto& item : fs::directory_iterator(dir.path)) {
    if (item.path().extension() != ".seg" && item.path().extension() != ".idx") fs::remove(item.path());
  }
  auto second = history::Log::open(dir.path, limits());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().report().find("another process keeps its history there"), std::string::npos);
}

// The first record a replay from `cursor` hands out: from where find() points, the first at
// which the running maximum of the stored times reaches the cursor.
std::optional<std::uint64_t> first_replayed(const history::Log& log, std::uint64_t cursor) {
  auto start = log.find(cursor);
  if (!start) return std::nullopt;
  history::RecordReader reader(start->segment->fd(), start->offset);
  history::RecordView r;
  std::uint64_t running = start->prior_max;
  while (reader.next(start->segment->size(), r) == history::RecordReader::Status::record) {
    running = std::max(running, r.time_us);
    if (running >= cursor) return r.seq;
  }
  ADD_FAILURE() << "find() pointed at a segment that does not reach " << cursor;
  return std::nullopt;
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
    EXPECT_EQ(first_replayed(**log, c.cursor), c.first_seq) << c.cursor;
  }
}

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(history::Clock::now().time_since_epoch()).count());
}

// A payload whose time_us lies far ahead of the clock (a translator's bug) is stored as it came
// but does not move where cursors start: cursors before and after it start where the other
// times say, in the segment being written, from a sealed segment's index and from a segment
// scanned at start-up alike. Several index points lie before and after it.
TEST(HistoryLog, ATimeFarAheadOfTheClockDoesNotMoveCursors) {
  TempDir dir;
  constexpr int kRecords = 600;
  constexpr int kAhead = 300;
  const std::uint64_t base = now_us() - 3'600'000'000;  // an hour ago, a millisecond apart
  const auto time_of = [&](int i) { return base + 1000 * static_cast<std::uint64_t>(i); };
  const std::uint64_t far_ahead = now_us() + 24 * 3'600'000'000ull;
  std::vector<std::uint64_t> times;
  for (int i = 0; i < kRecords; ++i) times.push_back(i == kAhead ? far_ahead : time_of(i));
  struct Case {
    std::uint64_t cursor;
    std::optional<std::uint64_t> first_seq;
  };
  const std::vector<Case> cases = {{time_of(100), 100},
                                   {time_of(kAhead - 1), kAhead - 1},
                                   {time_of(kAhead), kAhead + 1},
                                   {time_of(kAhead + 1), kAhead + 1},
                                   {time_of(kRecords - 1), kRecords - 1},
                                   {time_of(kRecords - 1) + 1, std::nullopt},
                                   {far_ahead, std::nullopt}};
  const auto check = [&](const history::Log& log, const char* state) {
    for (const Case& c : cases) EXPECT_EQ(first_replayed(log, c.cursor), c.first_seq) << state << " " << c.cursor;
  };
  const std::uint64_t counted = metrics::global().history_time_ahead.value();
  {
    auto log = history::Log::open(dir.path, limits());
    ASSERT_TRUE(log);
    ASSERT_EQ((*log)->append(entries(0, times)), 0);
    EXPECT_EQ(metrics::global().history_time_ahead.value() - counted, 1u);
    std::vector<std::string> keep;
    const auto records = read_all(**log, keep);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(keep[kAhead], event_at(kAhead, far_ahead));  // stored as it came
    check(**log, "being written");
  }  // sealed, with its index
  ASSERT_EQ(segment_files(dir.path).size(), 1u);
  {
    auto log = history::Log::open(dir.path, limits());
    ASSERT_TRUE(log);
    check(**log, "from its index");
  }
  fs::remove(index_of(segment_files(dir.path).front()));
  auto log = history::Log::open(dir.path, limits());
  ASSERT_TRUE(log);
  check(**log, "scanned");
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

struct Backlog {
  const char* name;
  std::uint64_t write_backlog_bytes;
  bool some_lost;
};

class WhileOpening : public ::testing::TestWithParam<Backlog> {};

// The history opens in the background: start() returns while the stored records are still
// being read (here held up by an index that cannot be read until the test lets it), and what
// is published meanwhile waits in the writer's backlog, bounded in bytes, to be written once
// the log is open. Beyond the backlog payloads are lost and counted, and the history goes on.
TEST_P(WhileOpening, WhatIsPublishedWaitsInTheBacklog) {
  const Backlog& c = GetParam();
  TempDir dir;
  {
    auto log = history::Log::open(dir.path, {1 << 30, 3600s, 4096});
    ASSERT_TRUE(log);
    for (int i = 0; i < 30; i += 3) ASSERT_EQ((*log)->append(entries(i, {10u + i, 11u + i, 12u + i})), 0);
  }
  // Opening a pipe for reading waits until someone opens it for writing.
  const fs::path gate = index_of(segment_files(dir.path).front());
  fs::remove(gate);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  Ring ring(4096);
  std::unique_ptr<History> started;  // goes after the releaser, which lets it finish opening
  struct Releaser {
    explicit Releaser(fs::path p) : path(std::move(p)), thread([this] {
      test::eventually([this] { return go.load(); }, 60s);
      if (int fd = ::open(path.c_str(), O_WRONLY); fd >= 0) ::close(fd);
    }) {}
    ~Releaser() {
      go = true;
      thread.join();
    }
    fs::path path;
    std::atomic<bool> go{false};
    std::thread thread;
  } releaser(gate);

  HistorySection settings;
  settings.path = dir.path.string();
  settings.fsync_interval_ms = 0;
  settings.write_backlog_bytes = c.write_backlog_bytes;
  auto result = History::start(settings, ring);
  ASSERT_TRUE(result) << result.error().message();
  started = std::move(*result);
  History& history = *started;
  EXPECT_EQ(history.written_end(), 0u);  // replays wait until the stored records can be read
  const std::uint64_t lost_before = metrics::global().history_lost.value();
  const auto lost = [&] { return metrics::global().history_lost.value() - lost_before; };
  // Fewer than the ring holds (only the backlog can lose any), more bytes than the small one.
  constexpr int kBurst = 4000;
  // What is not stored does not let replays in before the stored records can be read.
  ring.publish(prepared(make_payload("{\"not\":\"an event\"}")));
  EXPECT_EQ(history.written_end(), 0u);
  for (int i = 0; i < kBurst; ++i) ring.publish(prepared(make_payload(event_at(31 + i, 41 + i))));
  if (c.some_lost) {
    ASSERT_TRUE(test::eventually([&] { return lost() > 0; }));
  }
  releaser.go = true;
  const auto all_written = [&] { return history.written_end() == history.seq_for(ring.head()); };
  ASSERT_TRUE(test::eventually(all_written));
  ring.publish(prepared(make_payload(event_at(31 + kBurst, 41 + kBurst))));
  ASSERT_TRUE(test::eventually(all_written));

  std::vector<std::string> keep;
  const auto records = read_all(history.log(), keep);
  ASSERT_GE(records.size(), 31u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(records[i].seq, records[i - 1].seq);
    }
    EXPECT_EQ(keep[i], event_at(static_cast<int>(records[i].seq), 10 + records[i].seq));
  }
  EXPECT_EQ(records[29].seq, 29u);
  EXPECT_EQ(records.back().seq, 31u + kBurst);  // the history goes on after the losses
  EXPECT_EQ(records.size() - 31 + lost(), static_cast<std::uint64_t>(kBurst));
  EXPECT_EQ(lost() > 0, c.some_lost);
}

INSTANTIATE_TEST_SUITE_P(History, WhileOpening,
                         ::testing::Values(Backlog{"LargerThanTheBurst", HistorySection{}.write_backlog_bytes, false},
                                           Backlog{"SmallerThanTheBurst", HistorySection::kMinWriteBacklogBytes, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The `id` of an event made by event_at(): its sequence, whatever its time.
int id_of(const Payload& payload) {
  const std::string_view bytes = payload.bytes();
  const std::size_t at = bytes.find("\"id\":\"") + 6;
  return std::stoi(std::string(bytes.substr(at, bytes.find('"', at) - at)));
}

// A writer on a ring, and replays that join it.
struct Node {
  explicit Node(const fs::path& dir, std::uint64_t max_bytes = HistorySection{}.max_bytes,
                std::uint64_t reserve_block = history::kReserveBlock)
      : ring(1024) {
    settings.path = dir.string();
    settings.fsync_interval_ms = 0;
    settings.max_bytes = max_bytes;
    auto started = History::start(settings, ring, reserve_block);
    EXPECT_TRUE(started);
    history = std::move(*started);
  }
  // Publishes in steps the writer keeps up with, as a translator at a sane rate would.
  void publish(int from, int to) {
    for (int i = from; i < to; ++i) {
      ring.publish(prepared(make_payload(event_at(i, 1000 + i))));
      if ((i + 1) % 256 == 0) caught_up();
    }
  }
  // Everything published is stored (numbers are not counts: a start numbers on past its
  // reservation).
  bool caught_up() {
    return test::eventually([&] { return history->written_end() == history->seq_for(ring.head()); });
  }
  // Everything a session joining at `position` with `cursor` receives: replayed, then live.
  std::vector<int> session(std::uint64_t cursor, std::uint64_t position, const std::function<void()>& meanwhile = {}) {
    Seam seam(ring);
    ReplaySource replay(*history, cursor, position, seam);
    std::vector<PayloadPtr> items;
    if (meanwhile) meanwhile();
    if (finish(replay, seam, items) != 0) ADD_FAILURE() << "lost";
    std::vector<int> ids;
    for (const auto& item : items) ids.push_back(id_of(*item));
    return ids;
  }
  // The ring as a replay sees it; the session's reader is where it goes on.
  struct Seam final : RingSeam {
    explicit Seam(Ring& r) : ring(r) {}
    std::uint64_t ring_head() const override { return ring.head(); }
    std::uint64_t ring_slots() const override { return ring.slots(); }
    void continue_at(std::uint64_t p) override { at = p; }
    Ring& ring;
    std::optional<std::uint64_t> at;
  };
  // Replays to the end, then takes what the ring holds from the seam; what was lost.
  std::uint64_t finish(ReplaySource& replay, Seam& seam, std::vector<PayloadPtr>& items) {
    std::uint64_t lost = 0;
    for (int spins = 0; !replay.live() && spins < 10000; ++spins) {
      lost += replay.take(items, 512, 256 * 1024).lost;
      if (!replay.live()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(replay.live());
    EXPECT_TRUE(seam.at);
    std::uint64_t at = seam.at.value_or(0);
    EXPECT_EQ(ring.take(at, items, 100000, SIZE_MAX), 0u);
    return lost;
  }
  static std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  }

  HistorySection settings;
  Ring ring;
  std::unique_ptr<History> history;
};

TEST(Replay, StoredThenLiveWithNoGapAndNoDuplicate) {
  TempDir dir;
  Node node(dir.path);
  node.publish(0, 100);
  ASSERT_TRUE(node.caught_up());
  std::uint64_t positions[3];
  for (auto& p : positions) p = node.ring.subscribe();  // three sessions join here
  node.publish(100, 150);  // live for them, possibly not yet stored when they replay
  EXPECT_EQ(node.session(1000 + 40, positions[0]), Node::range(40, 150));
  EXPECT_EQ(node.session(0, positions[1]), Node::range(0, 150));               // older than everything held
  EXPECT_EQ(node.session(1000 + 99999, positions[2]), Node::range(100, 150));  // in the future: live only
}

// A replay that falls behind retention counts what it missed in records, however far the
// sequence numbers jumped at restarts, even once retention has removed more segments than
// it remembers one by one.
TEST(Replay, WhatALaggingReplayMissedIsCountedInRecordsAcrossRestarts) {
  TempDir dir;
  constexpr std::uint64_t kMaxBytes = 64 * 1024;  // segments of a few KiB: many removals
  for (int run = 0; run < 3; ++run) Node(dir.path, kMaxBytes).publish(30 * run, 30 * run + 30);
  Node node(dir.path, kMaxBytes);
  constexpr int kPublished = 90 + 14000;
  Node::Seam seam(node.ring);
  ReplaySource replay(*node.history, 0, node.ring.subscribe(), seam);
  std::vector<PayloadPtr> items;
  std::uint64_t lost = 0;
  for (int spins = 0; items.empty() && spins < 10000; ++spins) {
    lost += replay.take(items, 2, 256 * 1024).lost;
    if (items.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(items.empty());
  node.publish(90, kPublished);  // the replay waits while the history turns over
  for (int spins = 0; !replay.live() && spins < 10000; ++spins) {
    lost += replay.take(items, 512, 256 * 1024).lost;
    if (!replay.live()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(replay.live());
  // Beyond the removals it remembers one by one, the log knows only how many records a
  // range held: a replay that stopped inside such a range may be charged for all of them,
  // never for the millions of numbers the restarts skipped.
  EXPECT_GT(lost, 0u);
  EXPECT_LT(items.size() + lost, 2u * kPublished) << "lost " << lost;
}

// The history is the ring's recorder, not one of its readers: a burst many times the ring's
// size, published faster than anything could read it, is stored whole. Payloads that are not
// events are not stored (no subscriber could ever receive them) and are not counted as lost.
TEST(History, ABurstBeyondTheRingsSizeIsStoredWholeAndOnlyEvents) {
  TempDir dir;
  Node node(dir.path);  // 1024 slots
  const std::uint64_t lost_before = metrics::global().history_lost.value();
  constexpr int kEvents = 20000;
  for (int i = 0; i < kEvents; ++i) {
    node.ring.publish(prepared(make_payload(event_at(i, 1000 + i))));
    if (i % 7 == 0) node.ring.publish(prepared(make_payload(i % 2 == 0 ? "{\"not\":\"an event\"}" : "\x01")));
  }
  ASSERT_TRUE(test::eventually([&] { return node.history->written_end() == node.history->seq_for(node.ring.head()); }));
  EXPECT_EQ(metrics::global().history_lost.value(), lost_before);
  std::vector<std::string> keep;
  const auto records = read_all(node.history->log(), keep);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(keep[i], event_at(i, 1000 + i)) << i;
  EXPECT_EQ(node.history->log().totals().payloads, static_cast<std::uint64_t>(kEvents));
  const std::uint64_t position = node.ring.subscribe();
  EXPECT_EQ(node.session(0, position), Node::range(0, kEvents));  // and replayed without a gap
}

// A position the history keeps nothing for (a payload that is not an event) is passed as soon
// as it is published: a replay joining the ring after it goes live without waiting for the
// next event to be stored.
TEST(Replay, GoesLiveWhenTheLastPublicationWasNoEvent) {
  TempDir dir;
  Node node(dir.path);
  node.publish(0, 10);
  ASSERT_TRUE(node.caught_up());
  std::this_thread::sleep_for(50ms);  // the writer is idle
  node.ring.publish(prepared(make_payload("{\"not\":\"an event\"}")));
  const std::uint64_t position = node.ring.subscribe();
  EXPECT_EQ(node.history->written_end(), node.history->seq_for(position));
  EXPECT_EQ(node.session(0, position), Node::range(0, 10));
}

TEST(Replay, AReplayThatFallsBehindTheRingReadsOnFromDisk) {
  TempDir dir;
  Node node(dir.path);  // 1024 slots
  node.publish(0, 100);
  ASSERT_TRUE(node.caught_up());
  const std::uint64_t position = node.ring.subscribe();
  // While it replays, the ring moves on by more than it holds.
  auto ids = node.session(1000 + 10, position, [&] {
    node.publish(100, 3100);
    ASSERT_TRUE(node.caught_up());
  });
  EXPECT_EQ(ids, Node::range(10, 3100));
}

TEST(Replay, TheHistorySurvivesARestartAndSequencesGoOn) {
  TempDir dir;
  {
    Node first(dir.path);
    first.publish(0, 50);
    ASSERT_TRUE(first.caught_up());
  }
  Node second(dir.path);
  second.publish(50, 60);
  ASSERT_TRUE(second.caught_up());
  const std::uint64_t position = second.ring.subscribe();
  second.publish(60, 65);
  EXPECT_EQ(second.session(1000 + 45, position), Node::range(45, 65));
}

// Numbers are reserved a block at a time; the next block is asked for once half of this one is
// handed out, and a number beyond what is durable is told apart.
TEST(HistoryReservation, IsExtendedOnceHalfOfItIsUsed) {
  history::Reservation r(8, 8);  // [0, 8) reserved
  std::vector<std::pair<bool, bool>> uses;  // extend, unreserved
  for (std::uint64_t seq = 0; seq < 10; ++seq) {
    const auto use = r.use(seq);
    uses.emplace_back(use.extend, use.unreserved);
  }
  const std::vector<std::pair<bool, bool>> expected = {
      {false, false}, {false, false}, {false, false}, {false, false}, {true, false},
      {false, false}, {false, false}, {false, false}, {false, true},  {false, true}};
  EXPECT_EQ(uses, expected);
  EXPECT_EQ(r.next_end(10), 18u);  // a block past what was handed out
  r.extended(18);
  EXPECT_FALSE(r.use(13).extend);
  EXPECT_TRUE(r.use(14).extend);
  EXPECT_EQ(r.next_end(0), 18u);  // never less than before

  // Numbers handed out while an extension was written may use half of the new block before
  // it is in place: the next is due at once, as no number to come may ask for it.
  for (std::uint64_t seq = 15; seq < 25; ++seq) EXPECT_FALSE(r.use(seq).extend);
  r.extended(r.next_end(17));  // made when 17 numbers were out: [0, 25)
  EXPECT_TRUE(r.due_again(25));
  EXPECT_FALSE(r.due_again(25)) << "once";
  r.extended(r.next_end(25));
  EXPECT_FALSE(r.due_again(25));
}

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where a start numbers from, and the reservation it leaves on disk before anything can be
// published, whatever it finds there.
TEST(History, StartNumbersOnAfterTheStoredRecordsAndTheReservation) {
  constexpr std::uint64_t kBlock = 64;
  std::string flipped = history::encode_reservation(1000);
  flipped[9] ^= 0x10;
  const struct {
    const char* name;
    int stored;                       // records stored, numbered from 0
    std::optional<std::string> file;  // the reservation's bytes; nothing: no file
    std::uint64_t first;              // the first number handed out
  } cases[] = {
      {"a new history", 0, std::nullopt, 0},
      {"a history from before reservations", 10, std::nullopt, 10},
      {"numbers handed out beyond the stored records", 10, history::encode_reservation(1000), 1000},
      {"records beyond the reservation", 10, history::encode_reservation(5), 10},
      {"a damaged reservation: further than a node hands out unstored", 10, flipped, 10 + history::kMaxSeqJump},
      {"a cut reservation", 10, history::encode_reservation(1000).substr(0, 12), 10 + history::kMaxSeqJump},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.path);
    if (c.stored > 0) {
      auto log = history::Log::open(dir.path, limits());
      ASSERT_TRUE(log);
      ASSERT_EQ((*log)->append(entries(0, std::vector<std::uint64_t>(c.stored, 10))), 0);
    }
    if (c.file) write_bytes(dir.path / history::kReservationFile, *c.file);
    Node node(dir.path, HistorySection{}.max_bytes, kBlock);
    ASSERT_TRUE(node.history);
    EXPECT_EQ(node.history->seq_for(node.ring.head()), c.first);
    auto found = history::read_reservation(dir.path.string());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->state, history::FoundReservation::State::found);
    EXPECT_EQ(found->end, c.first + kBlock);
  }
}

TEST(History, AReservationThatCannotBeReadEndsStartup) {
  // A directory where the file goes, and a FIFO, which must not hold start-up either.
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a directory");
    TempDir dir;
    fs::create_directories(dir.path);
    const fs::path file = dir.path / history::kReservationFile;
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_directories(file);
    }
    Ring ring(1024);
    HistorySection settings;
    settings.path = dir.path.string();
    auto started = History::start(settings, ring);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().report().find(file.string()), std::string::npos) << started.error().report();
  }
}

// Once made, the reservation is overwritten where it is: that takes no new block, so a full
// disk does not stop a start or an extension. A longer (damaged) file is cut to the record.
TEST(History, TheReservationIsOverwrittenInPlace) {
  TempDir dir;
  fs::create_directories(dir.path);
  const fs::path file = dir.path / history::kReservationFile;
  ASSERT_EQ(history::write_reservation(dir.path.string(), 100), 0);
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  write_bytes(file, history::encode_reservation(100) + "trailing damage");
  ASSERT_EQ(history::read_reservation(dir.path.string())->state, history::FoundReservation::State::damaged);
  ASSERT_EQ(history::write_reservation(dir.path.string(), 200), 0);
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  auto found = history::read_reservation(dir.path.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->state, history::FoundReservation::State::found);
  EXPECT_EQ(found->end, 200u);
}

// The reservation grows ahead of the numbers handed out, block after block, off the
// publishers' path; a restart numbers on from its end.
TEST(History, TheReservationStaysAheadOfTheNumbersHandedOut) {
  constexpr std::uint64_t kBlock = 64;
  constexpr int kEvents = 1024;
  TempDir dir;
  const auto reserved = [&] { return history::read_reservation(dir.path.string())->end; };
  const std::uint64_t unreserved_before = metrics::global().history_unreserved.value();
  std::uint64_t end = 0;
  {
    Node node(dir.path, HistorySection{}.max_bytes, kBlock);
    std::set<std::uint64_t> ends;
    for (int i = 0; i < kEvents; i += 16) {
      node.publish(i, i + 16);
      // Extended by the time the next quarter block goes out.
      ASSERT_TRUE(test::eventually(
          [&] { return node.history->reserved_end() >= node.history->seq_for(node.ring.head()) + kBlock / 2; }));
      EXPECT_GE(reserved(), node.history->reserved_end()) << "on disk before the publishers go by it";
      ends.insert(reserved());
    }
    EXPECT_GE(ends.size(), static_cast<std::size_t>(kEvents / kBlock));
    end = reserved();
  }
  EXPECT_EQ(metrics::global().history_unreserved.value(), unreserved_before);
  Node again(dir.path, HistorySection{}.max_bytes, kBlock);
  EXPECT_EQ(again.history->seq_for(again.ring.head()), end);
  const std::uint64_t position = again.ring.subscribe();
  again.publish(kEvents, kEvents + 5);
  EXPECT_EQ(again.session(0, position), Node::range(0, kEvents + 5));
}

// A session replaying from the oldest stored payload on a worker of the test's; what it does with
// a slice is up to each test.
struct ReplayingSession : SourceWaiter {
  ReplayingSession(Node& node, Hub& hub, boost::asio::io_context& worker)
      : feed(*node.history, 0, node.ring, hub, worker.get_executor()) {}
  bool wants(const Payload&) const override { return true; }
  std::shared_ptr<void> hold() override { return nullptr; }
  ReplayFeed feed;
};

// A session answers its client's ping at once: it stops waiting for its next slice, sends the
// pong, and waits again. Replays on a worker that ping between every turn still get their turn
// in the round, as many as those that do not.
TEST(Replay, APingWhileWaitingForASliceKeepsTheReplaysPlace) {
  TempDir dir;
  Node node(dir.path);
  node.publish(0, 100);
  ASSERT_TRUE(node.caught_up());
  boost::asio::io_context worker;
  Hub hub(worker, node.ring);
  // A replaying session that asks for its next slice as soon as it is given one (what a slice
  // reads is beside the point here).
  struct Replayer final : ReplayingSession {
    using ReplayingSession::ReplayingSession;
    void on_more() override {
      ++slices;
      feed.wait(*this);
    }
    int slices = 0;
  };
  Replayer pinged(node, hub, worker), quiet1(node, hub, worker), quiet2(node, hub, worker);
  for (Replayer* r : {&pinged, &quiet1, &quiet2}) r->feed.wait(*r);
  constexpr int kRounds = 10;
  for (int turn = 0; turn < 3 * kRounds; ++turn) {
    pinged.feed.cancel_wait();
    pinged.feed.wait(pinged);
    ASSERT_EQ(worker.run_one(), 1u);  // one turn of the worker's replay scheduler
  }
  EXPECT_EQ(pinged.slices, kRounds);
  EXPECT_EQ(quiet1.slices, kRounds);
  EXPECT_EQ(quiet2.slices, kRounds);
}

// The same through the history and its replays: the payload far ahead is replayed in its place
// as it came, and cursors after it start where the other times say, also after a restart.
TEST(Replay, ATimeFarAheadOfTheClockIsReplayedButDoesNotMoveCursors) {
  TempDir dir;
  const std::uint64_t far_ahead = now_us() + 24 * 3'600'000'000ull;
  const auto check = [&](Node& node, const char* when) {
    const std::uint64_t position = node.ring.subscribe();
    EXPECT_EQ(node.session(1000 + 40, position), Node::range(40, 100)) << when;
    EXPECT_EQ(node.session(1000 + 60, position), Node::range(60, 100)) << when;
    EXPECT_EQ(node.session(1000 + 99, position), Node::range(99, 100)) << when;
    EXPECT_EQ(node.session(far_ahead, position), Node::range(0, 0)) << when;  // live only
  };
  {
    Node node(dir.path);
    node.publish(0, 50);
    const auto ahead = prepared(make_payload(event_at(50, far_ahead)));
    node.ring.publish(ahead);
    node.publish(51, 100);
    ASSERT_TRUE(node.caught_up());
    check(node, "as stored");
    Node::Seam seam(node.ring);
    ReplaySource replay(*node.history, 1000 + 49, node.ring.subscribe(), seam);
    std::vector<PayloadPtr> items;
    node.finish(replay, seam, items);
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[1]->bytes(), ahead->bytes());
  }
  Node again(dir.path);
  check(again, "after a restart");
}

// A replay whose client reads no more holds no buffer for reading the history: its worker lends
// it one for each slice, and a slice hands out no more than it may read. It goes on in order
// when its client reads again.
TEST(Replay, BetweenSlicesAReplayHoldsNoReadBuffer) {
  TempDir dir;
  Node node(dir.path);
  constexpr int kStored = 2000;  // a few slices' worth
  node.publish(0, kStored);
  ASSERT_TRUE(node.caught_up());
  boost::asio::io_context worker;
  Hub hub(worker, node.ring);
  // Takes what a slice gives, then stops reading until the test lets it.
  struct Client final : ReplayingSession {
    using ReplayingSession::ReplayingSession;
    void on_more() override {
      ItemBatch batch;
      do feed.take(batch, 1024, 512 * 1024);
      while (feed.more());
      std::size_t bytes = 0;
      for (const ItemRef& item : batch) {
        ids.push_back(id_of(*item));
        bytes += item->size();
      }
      largest_slice = std::max(largest_slice, bytes);
    }
    std::vector<int> ids;
    std::size_t largest_slice = 0;
  } client(node, hub, worker);
  std::size_t largest_record = 0;
  for (int i = 0; i < kStored; ++i) largest_record = std::max(largest_record, event_at(i, 1000 + i).size());
  for (int slices = 0; client.ids.size() < static_cast<std::size_t>(kStored) && slices < 100; ++slices) {
    client.feed.wait(client);
    worker.restart();  // it ran out of work when the last slice left nothing queued
    ASSERT_EQ(worker.run_one(), 1u);  // the slice
    EXPECT_LE(client.feed.read_buffer_bytes(), std::string().capacity());  // an empty string's
  }
  EXPECT_EQ(client.ids, Node::range(0, kStored));
  EXPECT_LE(client.largest_slice, ReplayScheduler::kSliceBytes + largest_record);
}

// Retention removes the segment a replay paused in: its space goes back to the disk at once (no
// descriptor is left open on the removed file), and the replay goes on with the oldest payload
// left, counting those it skipped as lost, in order and then live.
TEST(Replay, RetentionRemovesTheSegmentOfAPausedReplay) {
  TempDir dir;
  Node node(dir.path, HistorySection::kMinBytes);  // segments of 4 KiB
  node.publish(0, 150);
  ASSERT_TRUE(node.caught_up());
  Node::Seam seam(node.ring);
  ReplaySource replay(*node.history, 0, node.ring.subscribe(), seam);
  std::vector<PayloadPtr> items;
  ASSERT_EQ(replay.take(items, 5, SIZE_MAX).lost, 0u);
  ASSERT_EQ(items.size(), 5u);  // paused inside the oldest segment
  node.publish(150, 260);       // more than the history may hold: the oldest segments go
  ASSERT_TRUE(node.caught_up());
  const history::Log& log = node.history->log();
  ASSERT_TRUE(test::eventually([&] { return log.totals().bytes <= HistorySection::kMinBytes && log.removed_end() > 5; }));
  EXPECT_EQ(test::removed_files_open("self", dir.path), std::vector<std::string>{});
  const int resumed = static_cast<int>(std::min<std::uint64_t>(log.removed_end(), 150));
  ASSERT_LT(resumed, 150) << "nothing left to replay from disk";
  EXPECT_EQ(node.finish(replay, seam, items), static_cast<std::uint64_t>(resumed - 5));
  std::vector<int> ids;
  for (const auto& item : items) ids.push_back(id_of(*item));
  std::vector<int> expected = Node::range(0, 5);
  for (int id : Node::range(resumed, 260)) expected.push_back(id);
  EXPECT_EQ(ids, expected);
}

// Payloads that are not events take sequence numbers but are never stored: when retention
// removes them from under a paused replay, only the events it skipped count as lost.
TEST(Replay, RetentionUnderAPausedReplayCountsTheEventsItTookNotSequenceNumbers) {
  for (const int others_per_event : {1, 4}) {
    SCOPED_TRACE(others_per_event);
    TempDir dir;
    Node node(dir.path, HistorySection::kMinBytes);  // segments of 4 KiB
    const auto publish = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        for (int k = 0; k < others_per_event; ++k) node.ring.publish(prepared(make_payload("{\"not\":\"an event\"}")));
        node.ring.publish(prepared(make_payload(event_at(i, 1000 + i))));
      }
      return test::eventually(
          [&] { return node.history->written_end() == node.history->seq_for(node.ring.head()); });
    };
    ASSERT_TRUE(publish(0, 150));
    Node::Seam seam(node.ring);
    ReplaySource replay(*node.history, 0, node.ring.subscribe(), seam);
    std::vector<PayloadPtr> items;
    ASSERT_EQ(replay.take(items, 5, SIZE_MAX).lost, 0u);
    ASSERT_EQ(items.size(), 5u);  // paused inside the oldest segment
    ASSERT_TRUE(publish(150, 260));  // more than the history may hold: the oldest segments go
    const history::Log& log = node.history->log();
    ASSERT_TRUE(test::eventually([&] { return log.totals().bytes <= HistorySection::kMinBytes; }));
    const std::uint64_t lost = node.finish(replay, seam, items);
    std::vector<int> ids;  // of the events: the ring hands the others to the session's filters too
    for (const auto& item : items) {
      if (item->bytes().find("\"id\"") != std::string_view::npos) ids.push_back(id_of(*item));
    }
    ASSERT_GT(ids.size(), 5u);
    const int resumed = ids[5];
    ASSERT_GT(resumed, 5) << "retention removed nothing under the replay";
    EXPECT_EQ(lost, static_cast<std::uint64_t>(resumed - 5));
    std::vector<int> expected = Node::range(0, 5);
    for (int id : Node::range(resumed, 260)) expected.push_back(id);
    EXPECT_EQ(ids, expected);
  }
}

}  // namespace
}  // namespace qw
