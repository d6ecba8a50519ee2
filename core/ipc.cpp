/*
 * Turns buffered stream bytes into payloads and names the errors that can stop this. Unread bytes
 * lie between begin_ and end_: next() takes frames from the front, and once it returns nothing,
 * prepare() makes room behind them for a read that commit() then records.
 */
#include "ipc.hpp"

#include <algorithm>
#include <string>

namespace qw::ipc {

namespace {
class FrameCategory final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "frame"; }
  std::string message(int ev) const override {
    switch (static_cast<FrameError>(ev)) {
      case FrameError::early_eof: return "early eof";
      case FrameError::too_large: return "frame exceeds MAX_FRAME_BYTES";
    }
    return "frame error";
  }
};
}  // namespace

namespace {
std::uint32_t length_at(const char* p) {
  // Unsigned bytes keep values from 0x80 up from sign-extending; 00 01 00 00 gives 256.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}
}  // namespace

std::optional<FrameResult> FrameReader::next() {
  const std::size_t available = end_ - begin_;
  if (available < 4) return std::nullopt;
  const std::uint32_t length = length_at(buffer_.data() + begin_);
  // Nothing is consumed here, so calling again gives the same error.
  if (length > MAX_FRAME_BYTES) return FrameResult{nullptr, make_error_code(FrameError::too_large)};
  if (available - 4 < length) return std::nullopt;
  const char* payload = buffer_.data() + begin_ + 4;
  begin_ += 4 + length;
  // Only the indices are reset; the bytes stay in place for the copy below.
  if (begin_ == end_) begin_ = end_ = 0;
  return FrameResult{length == 0 ? make_payload({}) : make_payload(std::string_view(payload, length)), {}};
}

std::span<char> FrameReader::prepare(std::size_t chunk) {
  // Move the unread bytes to the front, then make sure a chunk, or the rest of the frame
  // being read (its length already checked), fits behind them.
  if (begin_ > 0) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), buffer_.begin() + static_cast<std::ptrdiff_t>(end_),
              buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  std::size_t want = end_ + chunk;
  if (end_ >= 4) {
    const std::uint32_t length = length_at(buffer_.data());
    // With 10 bytes held, a 65536 chunk and length 100000, want rises from 65546 to 100004.
    if (length <= MAX_FRAME_BYTES) want = std::max(want, std::size_t{4} + length);
  }
  if (buffer_.size() < want) buffer_.resize(want);
  return {buffer_.data() + end_, buffer_.size() - end_};
}

const boost::system::error_category& frame_category() {
  // Categories compare by address, so every error code must share this one instance.
  static const FrameCategory category;
  return category;
}

}  // namespace qw::ipc
