// The history's store: an append-only log of fixed-size segment files in one directory, each
// named by the sequence number of its first record. Appends come from one writer thread;
// flushing, sealing and retention from another (or the same); any thread may read. A sparse
// index of the running maximum of time_us finds where a cursor starts without reading the log.
//
// A segment is sealed once the log moves on to a newer one; its index (sequence and time
// range, the sparse points, the damage found in it) is then written beside it, in a file of
// its own checked by a CRC-32, so that opening the log reads only those small files and the
// segment that was being written, whatever the size of the history.
#pragma once

#include "error.hpp"
#include "history/record.hpp"
#include "payload.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qw::history {

using Clock = std::chrono::system_clock;

// A payload whose time_us lies further ahead of the clock than this when it is stored (a
// translator's bug, or anyone allowed to publish on an edge's subject) is stored and replayed
// as it is, but does not count for cursors: its record carries the running maximum of time_us
// before it instead (the time it was stored, when nothing was stored before), so it does not
// move where cursors start. Times in the past never move the running maximum.
inline constexpr std::chrono::minutes kMaxTimeAhead{10};

// A point of the sparse index: the record at `offset` has sequence `seq`, and the largest
// time_us of every record stored before it is `prior_max`.
struct IndexPoint {
  std::uint64_t prior_max = 0;
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
};

// Bytes [from, to) of a segment that hold no intact record, and how many records were lost
// there when that could be told.
struct DamagedStretch {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::optional<std::uint64_t> records;
};

// One segment file. A reader that holds it keeps it open (and readable) even after retention
// removed it, so readers that pause hold none (see ReplaySource).
class Segment final : public DamageSink {
public:
  Segment(std::string path, int fd, std::uint64_t first_seq) : path_(std::move(path)), fd_(fd), first_seq_(first_seq) {}
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  int fd() const { return fd_; }
  std::uint64_t first_seq() const { return first_seq_; }
  // Bytes of whole records; grows after each append.
  std::uint64_t size() const { return size_.load(std::memory_order_acquire); }
  // No more records will be added: the log has moved on to a newer segment.
  bool sealed() const { return sealed_.load(std::memory_order_acquire); }
  // Retention removed it: its space is given back once no one holds it.
  bool removed() const { return removed_.load(std::memory_order_acquire); }
  // Reads its records from `offset` (0, or where find() pointed), passing over damage:
  // what is skipped is logged once and counted, and a damaged end is passed over too.
  RecordReader reader(std::uint64_t offset) const;

  void skipped(std::uint64_t from, std::uint64_t to, std::optional<std::uint64_t> last_seq,
               std::optional<std::uint64_t> next_seq) const override;

private:
  friend class Log;
  // With mutex_ held: records a stretch, unless it was reported already.
  enum class Noted { listed, merged, known };
  Noted note_damage(const DamagedStretch& stretch) const;

  const std::string path_;
  const int fd_;
  const std::uint64_t first_seq_;
  std::atomic<std::uint64_t> size_{0};
  std::atomic<bool> sealed_{false};
  // The flusher's: how far the data is on its way to the disk, and on it.
  std::uint64_t writeback_from_ = 0;
  std::uint64_t synced_ = 0;
  mutable std::mutex mutex_;  // guards what follows
  std::vector<IndexPoint> index_;
  // Damage found by a reader lowers these: what it passed over is no longer held.
  mutable std::uint64_t end_seq_ = 0;  // one past the last record's sequence
  mutable std::uint64_t records_ = 0;
  std::uint64_t first_time_us_ = 0;
  std::uint64_t max_time_us_ = 0;  // the running maximum after its last record
  Clock::time_point last_write_{};
  mutable std::vector<DamagedStretch> damaged_;  // reported in this run, or found before it
  mutable bool merging_ = false;                 // the list is full and has taken more
  std::atomic<bool> removed_{false};
};
using SegmentPtr = std::shared_ptr<const Segment>;

struct Entry {
  std::uint64_t seq = 0;
  PayloadPtr payload;
};

// Where a replay from a cursor starts reading: the first record with a running maximum at or
// after the cursor lies at or after `offset`.
struct StartPoint {
  SegmentPtr segment;
  std::uint64_t offset = 0;
  std::uint64_t prior_max = 0;
};

struct Totals {
  std::uint64_t bytes = 0;
  std::uint64_t payloads = 0;
  std::optional<std::uint64_t> oldest_time_us;
};

struct Limits {
  std::uint64_t max_bytes = 0;
  std::chrono::seconds max_age{0};
  // Segments roll over at this size, so retention removes at most this much at once.
  std::uint64_t segment_bytes = 0;

  static std::uint64_t segment_bytes_for(std::uint64_t max_bytes);
};

class Log {
public:
  // prepare(), then load(): the whole log, ready when this returns.
  static Result<std::unique_ptr<Log>> open(const std::string& dir, const Limits& limits);
  // Opens (creating it when missing) and locks the directory, opens its segment files and
  // finds where the stored sequence ends, reading one index or the tail of the newest
  // segment. What is stored becomes visible to readers with load().
  static Result<std::unique_ptr<Log>> prepare(const std::string& dir, const Limits& limits);
  // Reads every sealed segment's index, and scans the segments without a usable one (the
  // one that was being written, nearly always): a damaged or torn tail is cut, damage inside
  // a segment is passed over. Call once, before anything is appended.
  void load();
  // Seals the segment being written, so the next start reads its index, and flushes.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Sequence number after the last one stored when the log was prepared.
  std::uint64_t recovered_end() const { return recovered_end_; }

  // ---- the writer thread ----------------------------------------------------------------
  // Appends the entries, with one write per segment they reach into (one, nearly always). On
  // failure the error number is returned; `stored` tells how many of them were kept.
  int append(const std::vector<Entry>& entries, std::size_t* stored = nullptr);
  // On a full disk: removes the oldest segment, unless only the one being written is left;
  // false when nothing could go.
  bool make_room();
  // Seals the segment being written (appends go on in a new one); its index is written by the
  // next flush().
  void seal_active();

  // ---- the flusher thread ---------------------------------------------------------------
  // Writes the index of each segment sealed since the last call, and flushes what was
  // appended and the directory's new names to the disk; the error number on failure.
  int flush();
  // Starts writing out what was appended since the last call, without waiting for it, so
  // that dirty pages never pile up in front of the writer.
  void start_writeback();
  // Removes the oldest segments beyond the byte bound and those older than the age bound.
  void enforce_retention(Clock::time_point now);

  // ---- any thread -----------------------------------------------------------------------
  // Nothing when no stored record reaches the cursor.
  std::optional<StartPoint> find(std::uint64_t cursor) const;
  // Where the record with sequence `seq`, or the first after it, lies at or after; nothing
  // when no stored record has such a sequence.
  std::optional<StartPoint> find_seq(std::uint64_t seq) const;
  // The oldest segment holding a record with sequence `seq` or later; null when none does.
  SegmentPtr segment_from(std::uint64_t seq) const;
  // Sequence numbers below this were removed by retention.
  std::uint64_t removed_end() const;
  // How many records retention removed with sequence numbers in [from, to). Sequence numbers
  // have holes (payloads never stored), so records are counted, not numbers: exactly for the
  // segments the range holds whole; a segment it cuts counts at most the numbers of it inside
  // the range, less the `read` records that a reader read of it when it starts at `read_first`.
  // Removals too old to be remembered count as the sequence numbers they took.
  std::uint64_t removed_records(std::uint64_t from, std::uint64_t to, std::uint64_t read_first,
                                std::uint64_t read) const;
  Totals totals() const;

private:
  // A segment file found when the log was prepared.
  struct Found {
    std::shared_ptr<Segment> segment;
    std::uint64_t size = 0;
    Clock::time_point modified;
    bool indexed = false;  // its index was read
    std::string why;       // or why it could not be
  };
  Log(std::string dir, int lock_fd, const Limits& limits) : dir_(std::move(dir)), lock_fd_(lock_fd), limits_(limits) {}
  Status list_segments();
  Status find_recovered_end();
  // The sequence after the last intact record among the first `size` bytes of the segment;
  // nothing when none is intact. False on a read error, with errno set.
  static bool last_record_end(const Segment& segment, std::uint64_t size, std::optional<std::uint64_t>& end);
  // Reads the index beside a segment of `data_bytes` into it; false, with the reason in
  // `why`, when it is missing or does not describe that segment.
  static bool read_index(Segment& segment, std::uint64_t data_bytes, std::string& why);
  // Drops what the segment's index said: the segment is scanned instead.
  static void forget_index(Found& file, const char* why);
  // Scans a segment with no usable index, taking records with sequences in [min_seq, end_seq).
  enum class Scanned { kept, empty, unreadable };
  Scanned scan_segment(Segment& segment, std::uint64_t file_size, std::uint64_t min_seq, std::uint64_t end_seq,
                       std::uint64_t prior_max);
  int start_segment(std::uint64_t first_seq);
  int write_records(const std::vector<Entry>& entries, std::size_t from, std::size_t to);
  int seal(Segment& segment);
  void remove_front();  // with mutex_ held
  // The first segment that `reaches` a start, read from the last of its index points that lie
  // `before` it (from the segment's beginning when none does).
  template <class Reaches, class Before>
  std::optional<StartPoint> start_point(Reaches reaches, Before before) const;

  const std::string dir_;
  const int lock_fd_;
  const Limits limits_;
  std::vector<Found> found_;             // until load()
  std::vector<std::string> leftovers_;  // index files that may have lost their segment
  std::uint64_t recovered_end_ = 0;
  mutable std::mutex mutex_;  // guards segments_, removed_end_, removed_, sealing_, new_names_
  std::deque<std::shared_ptr<Segment>> segments_;
  std::uint64_t removed_end_ = 0;
  // The most recent removals, oldest first, for counting what a paused reader lost.
  struct Removed {
    std::uint64_t first_seq = 0;
    std::uint64_t end_seq = 0;
    std::uint64_t records = 0;
  };
  std::deque<Removed> removed_;
  std::vector<std::shared_ptr<Segment>> sealing_;  // sealed, index not written yet
  bool new_names_ = false;                         // the directory changed since the last flush
  // The writer's, under append_mutex_ (which retention takes to retire an idle segment).
  std::mutex append_mutex_;
  std::uint64_t running_max_ = 0;
  std::shared_ptr<Segment> active_;  // null until the next append
  std::string buffer_;
};

}  // namespace qw::history
