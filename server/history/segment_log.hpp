// The history's store: an append-only log of fixed-size segment files in one directory, each
// named by the sequence number of its first record. Appends come from one writer thread; any
// thread may read. A sparse in-memory index of the running maximum of time_us finds where a
// cursor starts without reading the log.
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

// A point of the sparse index: the record at `offset` has sequence `seq`, and the largest
// time_us of every record stored before it is `prior_max`.
struct IndexPoint {
  std::uint64_t prior_max = 0;
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
};

// One segment file. Readers keep it open (and readable) even after retention removed it.
class Segment {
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

private:
  friend class Log;
  const std::string path_;
  const int fd_;
  const std::uint64_t first_seq_;
  std::atomic<std::uint64_t> size_{0};
  std::atomic<bool> sealed_{false};
  // Guarded by the log's mutex.
  std::vector<IndexPoint> index_;
  std::uint64_t end_seq_ = 0;       // one past the last record's sequence
  std::uint64_t records_ = 0;
  std::uint64_t first_time_us_ = 0;
  std::uint64_t max_time_us_ = 0;   // the running maximum after its last record
  Clock::time_point last_write_{};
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
  // Opens (creating it when missing) and locks the directory, checks every segment and cuts
  // a damaged or torn tail off.
  static Result<std::unique_ptr<Log>> open(const std::string& dir, const Limits& limits);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // ---- the writer thread ----------------------------------------------------------------
  // Sequence number after the last one stored when the log was opened.
  std::uint64_t recovered_end() const { return recovered_end_; }
  // Appends the entries, with one write per segment they reach into (one, nearly always). On
  // failure the error number is returned; `stored` tells how many of them were kept.
  int append(const std::vector<Entry>& entries, std::size_t* stored = nullptr);
  // Flushes what was appended to the disk; the error number on failure.
  int sync();
  // Removes the oldest segments beyond the byte bound and those older than the age bound.
  void enforce_retention(Clock::time_point now);

  // ---- any thread -----------------------------------------------------------------------
  // Nothing when no stored record reaches the cursor.
  std::optional<StartPoint> find(std::uint64_t cursor) const;
  // The oldest segment holding a record with sequence `seq` or later; null when none does.
  SegmentPtr segment_from(std::uint64_t seq) const;
  // Sequence numbers below this were removed by retention.
  std::uint64_t removed_end() const;
  Totals totals() const;

private:
  Log(std::string dir, int lock_fd, const Limits& limits) : dir_(std::move(dir)), lock_fd_(lock_fd), limits_(limits) {}
  Status recover();
  Status recover_segment(const std::string& path, std::uint64_t first_seq);
  int start_segment(std::uint64_t first_seq);
  int write_records(const std::vector<Entry>& entries, std::size_t from, std::size_t to);
  void remove_front();  // with mutex_ held

  const std::string dir_;
  const int lock_fd_;
  const Limits limits_;
  mutable std::mutex mutex_;  // guards segments_, their index and counts, removed_end_
  std::deque<std::shared_ptr<Segment>> segments_;
  std::uint64_t removed_end_ = 0;
  // The writer thread's.
  std::uint64_t recovered_end_ = 0;
  std::uint64_t running_max_ = 0;
  std::shared_ptr<Segment> active_;  // null until the next append
  bool dirty_ = false;
  std::string buffer_;
};

}  // namespace qw::history
