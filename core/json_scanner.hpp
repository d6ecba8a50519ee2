// A strict JSON reader over a byte range, for decoders that map members onto a record of their
// own: white space, literals, strings (unescaped on demand, UTF-8 and surrogates checked in
// place), numbers, member keys, and whole values handed to a sink as they are read. The small
// steps are defined here so that a decoder built on them inlines them (every payload goes
// through them); whole values are read by code compiled once, in json_scanner.cpp.
#pragma once

#include "json_value.hpp"
#include "utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qw::json {

// Arrays and objects nest at most this deep, the outermost being level 1.
inline constexpr int kMaxDepth = 127;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the fast scan of a string's contents.
inline constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Where a generic JSON value goes as it is read. Every sink sees the same grammar; they differ
// in what they check and what they keep.
//
// SkipSink: values nobody reads. JSON syntax only: no UTF-8 test, no depth limit.
struct SkipSink {
  static constexpr bool checked = false;
  std::string* key() { return nullptr; }
  std::string* text() { return nullptr; }
  void open(JsonValue::Type) {}
  void close() {}
  void number(std::string_view) {}
  void boolean(bool) {}
  void null() {}
};

// CheckSink: checked exactly as it would be when kept (UTF-8, lone surrogates, finite numbers,
// depth), but nothing is built.
struct CheckSink : SkipSink {
  static constexpr bool checked = true;
};

// TreeSink: held in full as a JsonValue tree.
class TreeSink {
public:
  static constexpr bool checked = true;
  explicit TreeSink(JsonValue& root) : root_(root) {}

  std::string* key() { return &open_.back()->object.emplace_back().key; }
  std::string* text() {
    JsonValue& v = slot(JsonValue::Type::String);
    return &v.text;
  }
  // Ancestors stay put while a container is open: only the innermost one grows.
  void open(JsonValue::Type type) { open_.push_back(&slot(type)); }
  void close() { open_.pop_back(); }
  void number(std::string_view lexeme) { slot(JsonValue::Type::Number).text.assign(lexeme); }
  void boolean(bool b) { slot(JsonValue::Type::Bool).boolean = b; }
  void null() { slot(JsonValue::Type::Null); }

private:
  // The value being read: the root, the next array element, or the value of the member whose
  // key was just read.
  JsonValue& slot(JsonValue::Type type) {
    JsonValue* v = &root_;
    if (!open_.empty()) {
      JsonValue& parent = *open_.back();
      v = parent.type == JsonValue::Type::Array ? &parent.array.emplace_back() : &parent.object.back().value;
    }
    v->type = type;
    return *v;
  }

  JsonValue& root_;
  std::vector<JsonValue*> open_;
};

// Reads JSON from a byte range, one step at a time. Every step returns false on malformed
// input, and the first failure's reason stays in error().
class Scanner {
public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // ---- position ------------------------------------------------------------------------

  bool at_end() const { return p_ >= end_; }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  // True when a number may start here: a digit or a minus sign.
  bool at_number() const { return p_ < end_ && (is_digit(*p_) || *p_ == '-'); }
  // Steps over a character already seen with at().
  void advance() { ++p_; }
  // The position, to come back to it with rewind() and read a stretch twice.
  const char* position() const { return p_; }
  void rewind(const char* p) { p_ = p; }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // ---- errors --------------------------------------------------------------------------

  // Records why reading failed, unless a reason is already recorded; always false.
  bool fail(const char* message) {
    if (error_.empty()) error_ = message;
    return false;
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  std::string& error() { return error_; }

  // ---- containers ----------------------------------------------------------------------

  // Just inside an opening bracket: true when `close` follows at once (the container is
  // empty and has been consumed).
  bool empty_container(char close) {
    skip_ws();
    if (!at(close)) return false;
    ++p_;
    return true;
  }

  // After an element: a comma continues the container (`done` false), `close` ends it (`done`
  // true); anything else is an error.
  bool after_element(char close, bool& done) {
    skip_ws();
    if (at(',') || at(close)) {
      done = *p_++ == close;
      return true;
    }
    return fail(close == '}' ? "expected , or }" : "expected , or ]");
  }

  // `"key" :` with white space around: the key unescaped into `out` when given (and checked
  // for UTF-8 when `checked`), and the position left at the value.
  bool member_key(std::string* out, bool checked) {
    skip_ws();
    if (!at('"')) return fail("expected a key");
    if (!string(out, checked)) return false;
    skip_ws();
    if (!at(':')) return fail("expected :");
    ++p_;
    skip_ws();
    return true;
  }

  // ---- scalars -------------------------------------------------------------------------

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  // A string at the position (its opening quote), unescaped into `out` when it is given.
  // Checked strings (whether or not `out` is given) must be valid UTF-8 and may not hold lone
  // surrogate escapes; the others are only checked for JSON syntax.
  //
  // UTF-8 is checked on the source runs between escapes, in place: an escape always unescapes
  // to whole characters, so the unescaped text is valid exactly when every run is.
  bool string(std::string* out, bool checked) {
    ++p_;
    if (out != nullptr) out->clear();
    bool utf8_ok = true;
    for (;;) {
      const char* const start = p_;
      bool high_bytes = false;
      const char* q = p_;
      while (q < end_ && !kStringStop[static_cast<unsigned char>(*q)]) {
        high_bytes |= static_cast<unsigned char>(*q) >= 0x80;
        ++q;
      }
      p_ = q;
      if (p_ >= end_) return fail("unterminated string");
      if (checked && high_bytes && utf8_ok) {
        utf8_ok = utf8::valid(std::string_view(start, static_cast<std::size_t>(p_ - start)));
      }
      if (out != nullptr) out->append(start, p_);
      const char c = *p_;
      if (c == '"') {
        ++p_;
        break;
      }
      if (c != '\\') return fail("control character in string");
      if (++p_ >= end_) return fail("truncated escape");
      char e = *p_++;
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (checked) {
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              std::uint32_t low;
              if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone leading surrogate");
              p_ += 2;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
          }
          // Unchecked text (member keys) is only compared with known names: a lone surrogate
          // there can match none.
          if (out != nullptr) utf8::append(*out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
      if (simple != 0 && out != nullptr) out->push_back(simple);
    }
    if (!utf8_ok) return fail("invalid UTF-8 in string");
    return true;
  }

  // Consumes a JSON number; tells whether it is written as a plain integer.
  bool number(std::string_view& lexeme, bool& plain_integer, bool& negative) {
    const char* start = p_;
    negative = at('-');
    if (negative) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return fail("invalid number");
    }
    plain_integer = true;
    if (at('.')) {
      ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return fail("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
      plain_integer = false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return fail("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
      plain_integer = false;
    }
    lexeme = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // ---- whole values --------------------------------------------------------------------

  // One JSON value at the position, handed to `sink` as it is read. A checked sink also
  // demands valid UTF-8 in strings and keys, no lone surrogates, finite numbers, and
  // containers at most kMaxDepth deep, `depth` being the level of a container that starts
  // here. An explicit stack instead of recursion, so unchecked values may nest without limit.
  // Compiled for SkipSink, CheckSink and TreeSink.
  template <class Sink>
  bool value(Sink& sink, int depth);

  bool skip_value() {
    SkipSink skip;
    return value(skip, 0);
  }

private:
  // Reads the four hex digits of a \u escape; the position is just past the 'u'.
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return fail("truncated escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hex_value(p_[i]);
      if (v < 0) return fail("invalid escape");
      out = out << 4 | static_cast<std::uint32_t>(v);
    }
    p_ += 4;
    return true;
  }

  const char* p_;
  const char* end_;
  std::string error_;
  std::string open_;  // value()'s stack of open containers
};

}  // namespace qw::json
