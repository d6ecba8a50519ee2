/*
 * Packs payloads into checksummed records and gets them back, forwards past damage or backwards
 * from the end of a file. Whichever way bytes are read, parse_record decides by length and
 * checksum whether they hold a record. The forward reader tries its own offset first and searches
 * for the next intact record only when that fails; both steps share one chunk buffer and the
 * rising floor min_seq_. Both searches pay for checking candidates from a limited credit, which
 * moving on through the bytes earns back.
 */
#include "history/record.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace qw::history {

namespace {

// Feeding the first CRC into the second call gives the CRC of both pieces as if they lay side by
// side, so nothing is copied together.
std::uint32_t checksum(std::string_view seq_time, std::string_view payload) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(seq_time.data()), static_cast<uInt>(seq_time.size()));
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

// Low byte first: 0x0102 in 4 bytes becomes 02 01 00 00. Bits beyond `bytes` bytes are dropped.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get_le(const char* p, int bytes) {
  std::uint64_t value = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and set the bits
  // above it.
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return value;
}

std::uint32_t crc32_of(std::string_view bytes) {
  const uLong crc = crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  return static_cast<std::uint32_t>(crc);
}

// Loops because pread may return less than asked. True with a shorter `out` means the file ended,
// so callers compare sizes.
bool read_at(int fd, std::uint64_t at, std::size_t want, std::string& out) {
  out.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, out.data() + got, want - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

void append_record(std::string& out, std::uint64_t seq, std::uint64_t time_us, std::string_view payload) {
  const std::size_t start = out.size();
  put_le(out, payload.size(), 4);
  put_le(out, 0, 4);  // the checksum, filled in below
  put_le(out, seq, 8);
  put_le(out, time_us, 8);
  out.append(payload);
  // The view is taken only after the last append, since growing `out` may move its bytes. Working
  // from `start` leaves records already in `out` untouched.
  const std::uint32_t crc = checksum(std::string_view(out).substr(start + 8, 16), payload);
  for (int i = 0; i < 4; ++i) out[start + 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
}

Parsed parse_record(std::string_view bytes, RecordView& out, std::size_t& size) {
  if (bytes.size() < kHeaderBytes) {
    size = kHeaderBytes;
    return Parsed::need_more;
  }
  const std::uint64_t length = get_le(bytes.data(), 4);
  // Tested before more bytes are asked for, so a damaged length cannot demand up to 4 GiB. For a
  // payload of 100 bytes, `size` is first 24, then 124.
  if (length > kMaxPayloadBytes) return Parsed::damaged;
  size = kHeaderBytes + length;
  if (bytes.size() < size) return Parsed::need_more;
  const std::string_view payload = bytes.substr(kHeaderBytes, length);
  if (get_le(bytes.data() + 4, 4) != checksum(bytes.substr(8, 16), payload)) return Parsed::damaged;
  out.seq = get_le(bytes.data() + 8, 8);
  out.time_us = get_le(bytes.data() + 16, 8);
  out.payload = payload;
  return Parsed::record;
}

RecordReader::Status RecordReader::next(std::uint64_t end, RecordView& out) {
  for (;;) {
    if (offset_ >= end) return Status::end;
    switch (look(offset_, end, out)) {
      case Look::record:
        offset_ += kHeaderBytes + out.payload.size();
        earn(kHeaderBytes + out.payload.size());
        // A repeated or older sequence now counts as damage: after 7, only 8 and up are accepted.
        min_seq_ = out.seq + 1;
        last_seq_ = out.seq;
        return Status::record;
      case Look::io_error: return Status::io_error;
      case Look::damaged: break;
    }
    std::optional<std::uint64_t> found;
    if (!find_intact(offset_, end, found, out)) return Status::io_error;
    // offset_ has not moved yet, so the caller finds the start of the torn tail in offset().
    if (!found && !options_.skip_damaged_tail) return Status::damaged;
    const std::uint64_t to = found.value_or(end);
    if (options_.sink != nullptr) {
      std::optional<std::uint64_t> next_seq;
      if (found) next_seq = out.seq;
      options_.sink->skipped(offset_, to, last_seq_, next_seq);
    }
    // The next pass reads the found record through the normal path, which updates the sequence
    // state, or stops at `end`.
    offset_ = to;
  }
}

RecordReader::Look RecordReader::look(std::uint64_t at, std::uint64_t end, RecordView& out) {
  std::size_t size = kHeaderBytes;
  // Parses what the chunk already holds; need_more raises `size` to the header's or the record's
  // full length, and a fill starting at `at` follows. A chunk still shorter than `size` ends the
  // loop.
  for (;;) {
    if (in_chunk(at, 0)) {
      switch (parse_record(std::string_view(chunk()).substr(static_cast<std::size_t>(at - chunk_offset_)), out, size)) {
        case Parsed::record:
          return at + size <= end && out.seq >= min_seq_ && out.seq < options_.end_seq ? Look::record : Look::damaged;
        case Parsed::damaged: return Look::damaged;
        case Parsed::need_more: break;
      }
    }
    // Read a fresh chunk starting here, large enough for the record when its size is known.
    if (at + size > end) return Look::damaged;  // a record cut short
    if (!fill(at, std::max(options_.chunk_bytes, size), end)) return Look::io_error;
    if (chunk().size() < size) return Look::damaged;  // the file ends inside the record
  }
}

bool RecordReader::find_intact(std::uint64_t from, std::uint64_t end, std::optional<std::uint64_t>& found,
                               RecordView& out) {
  const std::uint64_t max_seq = std::min(options_.end_seq, min_seq_ + kMaxSeqJump);
  std::uint64_t at = from + 1;
  while (at + kHeaderBytes <= end) {
    if (!in_chunk(at, kHeaderBytes)) {
      if (!fill(at, options_.chunk_bytes, end)) return false;
      if (chunk().size() < kHeaderBytes) return true;  // the file is shorter than `end`
    }
    // Every offset whose header lies in the chunk; the cheap tests (a length that fits, a
    // sequence that follows on) pass over nearly all of them before a checksum is computed.
    const std::uint64_t chunk_offset = chunk_offset_;
    const std::uint64_t last = chunk_offset_ + chunk().size() - kHeaderBytes;
    // look() may refill the chunk, which makes `last` stale; the changed offset then ends this
    // loop and the outer one computes it anew.
    for (; at <= last && chunk_offset == chunk_offset_; ++at, earn(1)) {
      const char* header = chunk().data() + (at - chunk_offset_);
      const std::uint64_t length = get_le(header, 4);
      if (length > kMaxPayloadBytes || at + kHeaderBytes + length > end) continue;
      if (const std::uint64_t seq = get_le(header + 8, 8); seq < min_seq_ || seq >= max_seq) continue;
      // Checking costs the record's checksum, and a fresh chunk when it reaches past this one.
      const std::uint64_t size = kHeaderBytes + length;
      const std::uint64_t cost = size + (in_chunk(at, size) ? 0 : std::max<std::uint64_t>(options_.chunk_bytes, size));
      // With the default chunk size, full credit (33,554,480) just covers the largest record
      // reaching past the chunk, counted twice. Earning that back takes 2,097,155 bytes of
      // progress at 16 each.
      if (cost > credit_) continue;
      credit_ -= cost;
      search_cost_ += cost;
      switch (look(at, end, out)) {  // may read a chunk starting at `at`
        case Look::record: found = at; return true;
        case Look::io_error: return false;
        case Look::damaged: break;
      }
    }
  }
  return true;
}

void RecordReader::read_into(std::string* buffer) {
  lent_ = buffer;
  // Swapping with an empty string releases the memory, which clear() would keep.
  std::string().swap(own_chunk_);
  chunk().clear();  // another reader's bytes, or none
}

bool RecordReader::fill(std::uint64_t at, std::size_t want, std::uint64_t end) {
  chunk_offset_ = at;
  return read_at(fd_, at, static_cast<std::size_t>(std::min<std::uint64_t>(want, end - at)), chunk());
}

// Tries offsets from the highest down, in windows of 64 KiB, 256 KiB, 1 MiB and then 4 MiB, so the
// first candidate that parses is the answer and an intact end costs little reading.
LastRecord find_last_record(int fd, std::uint64_t end, std::uint64_t min_seq, std::uint64_t& seq) {
  std::string window;
  std::string whole;  // a candidate that reaches past the window
  RecordView record;
  std::size_t size = 0;
  std::size_t window_bytes = 64 * 1024;
  std::uint64_t credit = kCheckCredit;
  // Offsets below `below` are still to be looked at, the highest first; each window also
  // holds the header of every offset in it.
  for (std::uint64_t below = end; below > 0;) {
    const std::uint64_t from = below > window_bytes ? below - window_bytes : 0;
    // The 23 extra bytes complete the header of offset below - 1. With `end` 100000, the first
    // window starts at 34464 and the second covers 0 to 34487.
    const std::uint64_t to = std::min(end, below + kHeaderBytes - 1);
    if (!read_at(fd, from, static_cast<std::size_t>(to - from), window)) return LastRecord::io_error;
    // Compares before decrementing, so offset 0 is looked at and the unsigned counter does not
    // wrap inside the loop.
    for (std::uint64_t at = below; at-- > from;) {
      credit = std::min(kCheckCredit, credit + kCheckCreditPerByte);
      if (at + kHeaderBytes > from + window.size()) continue;
      const char* header = window.data() + (at - from);
      const std::uint64_t length = get_le(header, 4);
      if (length > kMaxPayloadBytes || at + kHeaderBytes + length > end) continue;
      if (const std::uint64_t s = get_le(header + 8, 8); s < min_seq || s >= kSeqLimit) continue;
      std::string_view bytes = std::string_view(window).substr(static_cast<std::size_t>(at - from));
      // Passing over a candidate unchecked could miss the last record: give up instead.
      const std::uint64_t cost = (kHeaderBytes + length) * (bytes.size() < kHeaderBytes + length ? 2 : 1);
      if (cost > credit) return LastRecord::too_costly;
      credit -= cost;
      if (bytes.size() < kHeaderBytes + length) {
        if (!read_at(fd, at, kHeaderBytes + length, whole)) return LastRecord::io_error;
        bytes = whole;
      }
      if (parse_record(bytes, record, size) == Parsed::record) {
        seq = record.seq;
        return LastRecord::found;
      }
    }
    below = from;
    window_bytes = std::min<std::size_t>(window_bytes * 4, 4u << 20);
  }
  return LastRecord::none;
}

}  // namespace qw::history
