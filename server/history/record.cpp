#include "history/record.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace qw::history {

namespace {

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get(const char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return value;
}

std::uint32_t checksum(std::string_view seq_time, std::string_view payload) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(seq_time.data()), static_cast<uInt>(seq_time.size()));
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

void append_record(std::string& out, std::uint64_t seq, std::uint64_t time_us, std::string_view payload) {
  const std::size_t start = out.size();
  put(out, payload.size(), 4);
  put(out, 0, 4);  // the checksum, filled in below
  put(out, seq, 8);
  put(out, time_us, 8);
  out.append(payload);
  const std::uint32_t crc = checksum(std::string_view(out).substr(start + 8, 16), payload);
  for (int i = 0; i < 4; ++i) out[start + 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
}

Parsed parse_record(std::string_view bytes, RecordView& out, std::size_t& size) {
  if (bytes.size() < kHeaderBytes) {
    size = kHeaderBytes;
    return Parsed::need_more;
  }
  const std::uint64_t length = get(bytes.data(), 4);
  if (length > kMaxPayloadBytes) return Parsed::damaged;
  size = kHeaderBytes + length;
  if (bytes.size() < size) return Parsed::need_more;
  const std::string_view payload = bytes.substr(kHeaderBytes, length);
  if (get(bytes.data() + 4, 4) != checksum(bytes.substr(8, 16), payload)) return Parsed::damaged;
  out.seq = get(bytes.data() + 8, 8);
  out.time_us = get(bytes.data() + 16, 8);
  out.payload = payload;
  return Parsed::record;
}

RecordReader::Status RecordReader::next(std::uint64_t end, RecordView& out) {
  if (offset_ >= end) return Status::end;
  for (;;) {
    const std::size_t from = static_cast<std::size_t>(offset_ - chunk_offset_);
    const bool in_chunk = offset_ >= chunk_offset_ && from <= chunk_.size();
    std::size_t size = kHeaderBytes;
    if (in_chunk) {
      switch (parse_record(std::string_view(chunk_).substr(from), out, size)) {
        case Parsed::record:
          if (offset_ + size > end) return Status::damaged;
          offset_ += size;
          return Status::record;
        case Parsed::damaged: return Status::damaged;
        case Parsed::need_more: break;
      }
    }
    // Read a fresh chunk starting at the next record, large enough for it when its size is known.
    if (offset_ + size > end) return Status::damaged;  // a record cut short
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(chunk_bytes_, size), end - offset_));
    chunk_.resize(want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, chunk_.data() + got, want - got, static_cast<off_t>(offset_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::io_error;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    chunk_.resize(got);
    chunk_offset_ = offset_;
    if (got < size) return Status::damaged;  // the file ends inside the record
  }
}

}  // namespace qw::history
