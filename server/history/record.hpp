// One stored payload as it lies in a history segment, and a sequential reader of them.
//
//   u32 payload length | u32 CRC-32 of what follows it | u64 sequence | u64 time_us | payload
//
// All integers little-endian. The checksum covers the sequence, the time and the payload,
// so a torn or damaged record is recognised wherever it is cut, and the next intact record
// after a damaged stretch is found again by its checksum.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qw::history {

inline constexpr std::size_t kHeaderBytes = 24;
// Larger than any frame a source hands over; anything beyond it is damage.
inline constexpr std::uint32_t kMaxPayloadBytes = 16u << 20;
// Sequences at or above this are damage: a history never gets near it, so counting on from
// any stored sequence never wraps around.
inline constexpr std::uint64_t kSeqLimit = std::uint64_t{1} << 62;
// A record found by searching past damage follows the last one read by less than this: more
// payloads than a node ever loses in one hole. Arbitrary bytes almost never pass for a header.
inline constexpr std::uint64_t kMaxSeqJump = std::uint64_t{1} << 40;
// What checking candidates may cost a reader that searches past damage, in bytes read and
// checksummed: at most kCheckCredit at once, earning kCheckCreditPerByte back for every byte
// it moves past. A candidate that costs more than is left is passed over unchecked, so a
// stretch of any content is crossed in time linear in its length.
inline constexpr std::uint64_t kCheckCredit = 2 * (kHeaderBytes + kMaxPayloadBytes);
inline constexpr std::uint64_t kCheckCreditPerByte = 16;

struct RecordView {
  std::uint64_t seq = 0;
  std::uint64_t time_us = 0;
  std::string_view payload;
};

// Little-endian integers of `bytes` bytes, as records and segment indexes store them.
void put_le(std::string& out, std::uint64_t value, int bytes);
std::uint64_t get_le(const char* p, int bytes);
std::uint32_t crc32_of(std::string_view bytes);
// Reads up to `want` bytes at `at` into `out` (fewer where the file ends); false on a read
// error, with errno set.
bool read_at(int fd, std::uint64_t at, std::size_t want, std::string& out);

void append_record(std::string& out, std::uint64_t seq, std::uint64_t time_us, std::string_view payload);

enum class Parsed { record, need_more, damaged };
// Reads the record at the start of `bytes`. On `record`, `size` is its whole length; on
// `need_more`, the length needed to read it (at least the header).
Parsed parse_record(std::string_view bytes, RecordView& out, std::size_t& size);

// The sequence of the last intact record among the first `end` bytes of a file whose
// sequence is at least `min_seq`, read backwards from `end`: a torn or damaged end costs only
// its own length. `too_costly` when the end holds so many candidates that checking them would
// cost more than kCheckCredit allows (read the file forwards instead). `io_error` leaves errno
// set.
enum class LastRecord { found, none, too_costly, io_error };
LastRecord find_last_record(int fd, std::uint64_t end, std::uint64_t min_seq, std::uint64_t& seq);

// Told about the stretches a reader passed over because they held no intact record.
class DamageSink {
public:
  // Bytes [from, to) of the file were skipped. `last_seq`: the record this reader read just
  // before them, if any; `next_seq`: the intact record at `to`, if the stretch does not run
  // to the end of what was readable.
  virtual void skipped(std::uint64_t from, std::uint64_t to, std::optional<std::uint64_t> last_seq,
                       std::optional<std::uint64_t> next_seq) const = 0;

protected:
  ~DamageSink() = default;
};

struct ReadOptions {
  // Sequences only grow: a record below this (or below the last one read), or at or above
  // `end_seq`, is damage too.
  std::uint64_t min_seq = 0;
  std::uint64_t end_seq = kSeqLimit;
  const DamageSink* sink = nullptr;
  // Damage that runs to the end: passed over like any other (`end`), or reported as
  // `damaged` with the reader left at its start (a torn tail, to be cut).
  bool skip_damaged_tail = false;
  std::size_t chunk_bytes = 256 * 1024;
};

// Reads records one after another from a file descriptor, in chunks, without ever reading
// past `end` (the bytes known to hold whole records). A damaged stretch costs only itself:
// the reader moves on to the next offset where an intact record starts, one that fits before
// `end`, passes its checksum and follows the last one read (by less than kMaxSeqJump), within
// the cost bound of kCheckCredit.
class RecordReader {
public:
  enum class Status { record, end, damaged, io_error };

  RecordReader(int fd, std::uint64_t offset, ReadOptions options = {})
      : fd_(fd), offset_(offset), options_(options), min_seq_(options.min_seq) {}

  // The next record (valid until the next call), or `end` when `end` is reached.
  Status next(std::uint64_t end, RecordView& out);
  // File offset of the next record to read.
  std::uint64_t offset() const { return offset_; }
  // What checking candidates while searching past damage has cost so far, in bytes read and
  // checksummed.
  std::uint64_t search_cost() const { return search_cost_; }
  // Reads into `buffer` from now on (into a buffer of its own when null), and lets go of its
  // own: readers that take turns share one buffer, and a reader between turns holds none. What
  // it had read ahead is read again.
  void read_into(std::string* buffer);
  // Bytes of memory its own buffer holds.
  std::size_t own_buffer_bytes() const { return own_chunk_.capacity(); }

private:
  enum class Look { record, damaged, io_error };
  // The record at `at`, reading what it needs; `damaged` unless it is whole before `end`,
  // intact and in order.
  Look look(std::uint64_t at, std::uint64_t end, RecordView& out);
  // The first offset after `from` where an intact record starts, with that record in `out`;
  // nothing when none does before `end` (or none that the credit allowed to check). False on
  // a read error.
  bool find_intact(std::uint64_t from, std::uint64_t end, std::optional<std::uint64_t>& found, RecordView& out);
  // Reads up to `want` bytes at `at` (not past `end`) into the chunk. False on a read error.
  bool fill(std::uint64_t at, std::size_t want, std::uint64_t end);
  // Moving past `bytes` earns back credit for checking candidates.
  void earn(std::uint64_t bytes) { credit_ = std::min(kCheckCredit, credit_ + bytes * kCheckCreditPerByte); }
  bool in_chunk(std::uint64_t at, std::size_t bytes) const {
    return at >= chunk_offset_ && at + bytes <= chunk_offset_ + chunk().size();
  }

  int fd_;
  std::uint64_t offset_;
  ReadOptions options_;
  std::uint64_t min_seq_;
  std::optional<std::uint64_t> last_seq_;
  std::uint64_t credit_ = kCheckCredit;
  std::uint64_t search_cost_ = 0;
  std::string& chunk() { return lent_ != nullptr ? *lent_ : own_chunk_; }
  const std::string& chunk() const { return lent_ != nullptr ? *lent_ : own_chunk_; }

  std::string own_chunk_;
  std::string* lent_ = nullptr;     // a buffer it reads into instead, see read_into()
  std::uint64_t chunk_offset_ = 0;  // file offset of chunk()[0]
};

}  // namespace qw::history
