#include "utf8.hpp"

#include <cstring>

namespace qw::utf8 {

namespace {

// What a lead byte announces: the sequence's length (0 for a byte that cannot start one) and
// the range its second byte must fall in, which rules out overlongs, surrogates and code
// points above U+10FFFF.
struct Lead {
  std::size_t length;
  unsigned char lower = 0x80, upper = 0xBF;
};

Lead lead(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  return {0};
}

// Length of the well-formed sequence that starts at p (0 when it is ill-formed), and the
// length of its maximal valid prefix in `prefix` for replacement purposes.
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t& prefix) {
  prefix = 1;
  auto [len, lo, hi] = lead(p[0]);
  if (len <= 1) return len;
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= n) return 0;
    const unsigned char b = p[i];
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    prefix = i + 1;
  }
  return len;
}

}  // namespace

bool valid(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t prefix;
    std::size_t len = sequence_length(p + i, n - i, prefix);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  if (valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t prefix;
    std::size_t len = sequence_length(p + i, n - i, prefix);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return out;
}

void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool Validator::feed(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (need_ == 0) {
      const Lead l = lead(c);
      if (l.length == 0) return false;
      need_ = static_cast<int>(l.length) - 1;
      lower_ = l.lower;
      upper_ = l.upper;
    } else {
      if (c < lower_ || c > upper_) return false;
      lower_ = 0x80;
      upper_ = 0xBF;
      --need_;
    }
  }
  return true;
}

}  // namespace qw::utf8
