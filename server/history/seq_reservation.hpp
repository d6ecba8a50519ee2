// Sequence numbers reserved on disk ahead of their use. A payload's number reaches live
// subscribers (an event stream's id) the moment it is published, before the payload is
// stored; after a crash that loses that tail, numbering on from the last stored record would
// give the lost numbers to new payloads, and a client resuming after one of them would skip
// those. So the history keeps a small file saying "numbers below N may have been handed out",
// made durable before any number at or above the previous N can go out, and a start numbers
// on from N (or from the end of the stored records, when that is further). N grows a block at
// a time, on the flusher's thread, once half of the block is used.
//
//   "QWSR" | u32 version | u64 N | u32 CRC-32 of all before it
#pragma once

#include "error.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qw::history {

// Numbers reserved at a time: a restart skips at most this many, and an extension is due every
// 2 M payloads, each with 2 M payloads' time to reach the disk (20 s at 100,000 payloads/s).
inline constexpr std::uint64_t kReserveBlock = std::uint64_t{1} << 22;
inline constexpr std::string_view kReservationFile = "reserved-seq";

std::string encode_reservation(std::uint64_t end);
// Nothing when the bytes are not an intact reservation.
std::optional<std::uint64_t> decode_reservation(std::string_view bytes);

// The reservation a start finds in the history's directory.
struct FoundReservation {
  enum class State { missing, found, damaged };
  State state = State::missing;
  std::uint64_t end = 0;  // when found
};
// An error when the file is there but cannot be read.
Result<FoundReservation> read_reservation(const std::string& dir);
// Where a start numbers on from: after the stored records and everything reserved. A history
// from before reservations (no file) numbers on from its records; a damaged file leaves the
// reservation unknown, so the numbers jump further than a node ever hands out unstored.
std::uint64_t first_seq_after(std::uint64_t recovered_end, const FoundReservation& found);
// Makes "numbers below `end` may have been handed out" durable: the file is overwritten in
// place and flushed; the first time, a new file is written and flushed, renamed into place,
// and the directory flushed. The error number on failure.
int write_reservation(const std::string& dir, std::uint64_t end);

// When the reservation is extended, without I/O: the publishers look at each number as it is
// handed out, the flusher extends.
class Reservation {
public:
  // `end` is durable; `block` is at least 2.
  Reservation(std::uint64_t end, std::uint64_t block) : block_(block) { extended(end); }

  struct Use {
    bool extend = false;      // half the block is used: the flusher is to extend it
    bool unreserved = false;  // beyond what is durable: a crash now could reuse the number
  };
  // Number `seq` is being handed out (in increasing order).
  Use use(std::uint64_t seq) {
    if (seq < watch_) [[likely]] return {};
    Use u;
    u.extend = !extending_;
    u.unreserved = seq >= end_;
    extending_ = true;
    watch_ = end_;  // until it is extended, only numbers beyond it need a look
    return u;
  }
  // The end to make durable next: a block past what was handed out, never less than before.
  std::uint64_t next_end(std::uint64_t handed_out_end) const { return std::max(end_, handed_out_end + block_); }
  // `end` is durable now.
  void extended(std::uint64_t end) {
    end_ = std::max(end_, end);
    watch_ = end_ - block_ / 2;
    extending_ = false;
  }
  // After an extension: whether the numbers handed out while it was written (up to
  // `handed_out_end`) have used half of the new block already, so that another is due now,
  // with no number to come that would ask for it.
  bool due_again(std::uint64_t handed_out_end) {
    if (extending_ || handed_out_end <= watch_) return false;
    extending_ = true;
    watch_ = end_;
    return true;
  }
  std::uint64_t end() const { return end_; }

private:
  const std::uint64_t block_;
  std::uint64_t end_ = 0;
  std::uint64_t watch_ = 0;  // numbers from here on need a look
  bool extending_ = false;
};

}  // namespace qw::history
