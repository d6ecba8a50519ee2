// UTF-8 checks and conversions shared by the decoder, the filters and the logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qw::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD (maximal subparts, as WHATWG
// decoders do).
std::string lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append(std::string& out, std::uint32_t cp);

// Streaming validator for text split across several pieces (WebSocket fragments).
class Validator {
public:
  // Feeds more bytes; false as soon as they cannot be part of well-formed UTF-8.
  bool feed(std::string_view bytes);
  // True when everything fed so far ends on a complete character.
  bool complete() const { return need_ == 0; }
  void reset() { need_ = 0; lower_ = 0x80; upper_ = 0xBF; }

private:
  int need_ = 0;
  unsigned char lower_ = 0x80, upper_ = 0xBF;
};

}  // namespace qw::utf8
