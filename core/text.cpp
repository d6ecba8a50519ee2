/*
 * Lower-cases, trims and quotes text. Lower-casing takes a plain byte loop for ASCII and otherwise
 * goes through one ICU case map shared by the whole process. Trimming walks inward from both ends
 * and returns a view into the caller's bytes, while quoting appends to the caller's string byte by
 * byte.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace qw::text {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root-locale case map: language-neutral mappings, safe to share between threads.
const UCaseMap* root_case_map() {
  // Opened by the first call that needs it; C++ makes this initialisation run once even when
  // threads race.
  static const std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  // For pure ASCII both mappings agree, so ICU is not needed.
  if (is_ascii(s)) return ascii_lower(s);
  // Lower-casing can grow the text: U+023A takes two bytes, its lower case U+2C65 three. The spare
  // room lets most such input fit at once.
  std::string out(s.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &status);
    // ICU reports the full length needed, so the second attempt fits exactly; a missing terminator
    // is only a warning, not a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // U8_NEXT makes c negative for an ill-formed sequence, which ends the trimming there.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // Stepping back stops at begin, so text of white space alone yields an empty view.
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

void append_quoted(std::string& out, std::string_view s, Quoting quoting) {
  static constexpr char hex[] = "0123456789abcdef";
  const bool json = quoting == Quoting::json;
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (json && (c == '\b' || c == '\f')) {
          out += c == '\b' ? "\\b" : "\\f";
        } else if (json && c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else if (!json && c == 0) {
          out += "\\0";
        } else if (!json && (c < 0x20 || c == 0x7f)) {
          out += "\\u{";
          if (c >= 16) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace qw::text
