// One stored payload as it lies in a history segment, and a sequential reader of them.
//
//   u32 payload length | u32 CRC-32 of what follows it | u64 sequence | u64 time_us | payload
//
// All integers little-endian. The checksum covers the sequence, the time and the payload,
// so a torn or damaged record is recognised wherever it is cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qw::history {

inline constexpr std::size_t kHeaderBytes = 24;
// Larger than any frame a source hands over; anything beyond it is damage.
inline constexpr std::uint32_t kMaxPayloadBytes = 16u << 20;

struct RecordView {
  std::uint64_t seq = 0;
  std::uint64_t time_us = 0;
  std::string_view payload;
};

void append_record(std::string& out, std::uint64_t seq, std::uint64_t time_us, std::string_view payload);

enum class Parsed { record, need_more, damaged };
// Reads the record at the start of `bytes`. On `record`, `size` is its whole length; on
// `need_more`, the length needed to read it (at least the header).
Parsed parse_record(std::string_view bytes, RecordView& out, std::size_t& size);

// Reads records one after another from a file descriptor, in chunks, without ever reading
// past `end` (the bytes known to hold whole records).
class RecordReader {
public:
  enum class Status { record, end, damaged, io_error };

  RecordReader(int fd, std::uint64_t offset, std::size_t chunk_bytes = 256 * 1024)
      : fd_(fd), offset_(offset), chunk_bytes_(chunk_bytes) {}

  // The next record (valid until the next call), `end` when `end` is reached, `damaged` when
  // the bytes there are not a whole, intact record.
  Status next(std::uint64_t end, RecordView& out);
  // File offset of the next record to read.
  std::uint64_t offset() const { return offset_; }

private:
  int fd_;
  std::uint64_t offset_;
  std::size_t chunk_bytes_;
  std::string chunk_;
  std::uint64_t chunk_offset_ = 0;  // file offset of chunk_[0]
};

}  // namespace qw::history
