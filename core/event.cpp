#include "event.hpp"

#include "text.hpp"
#include "utf8.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qw {

std::string_view name_of(EventKind k) {
  static constexpr std::string_view names[] = {"Create", "Boost", "Edit", "Delete"};
  return names[static_cast<int>(k)];
}

std::string_view name_of(Visibility v) {
  static constexpr std::string_view names[] = {"Public", "Unlisted", "Other"};
  return names[static_cast<int>(v)];
}

std::optional<EventKind> event_kind_from(std::string_view s) {
  if (s == "create") return EventKind::Create;
  if (s == "boost") return EventKind::Boost;
  if (s == "edit") return EventKind::Edit;
  if (s == "delete") return EventKind::Delete;
  return std::nullopt;
}

std::optional<Visibility> visibility_from(std::string_view s) {
  if (s == "public") return Visibility::Public;
  if (s == "unlisted") return Visibility::Unlisted;
  if (s == "other") return Visibility::Other;
  return std::nullopt;
}

std::optional<SourceSoftware> source_software_from(std::string_view s) {
  if (s == "mastodon") return SourceSoftware::Mastodon;
  if (s == "pleroma") return SourceSoftware::Pleroma;
  if (s == "akkoma") return SourceSoftware::Akkoma;
  if (s == "go_to_social") return SourceSoftware::GoToSocial;
  if (s == "misskey") return SourceSoftware::Misskey;
  if (s == "pixelfed") return SourceSoftware::Pixelfed;
  if (s == "unknown") return SourceSoftware::Unknown;
  return std::nullopt;
}

namespace {

// Arrays and objects nest at most this deep, the record itself being level 1.
constexpr int kMaxDepth = 127;

enum Field : int {
  f_time_us, f_kind, f_source_instance, f_author_instance, f_account, f_source_software, f_url, f_id,
  f_in_reply_to_url, f_boost_of_url, f_text, f_languages, f_sensitive, f_spoiler_text, f_visibility, f_tags,
  f_mention_handles, f_media_count, f_raw, kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "time_us", "kind", "source_instance", "author_instance", "account", "source_software", "url", "id",
    "in_reply_to_url", "boost_of_url", "text", "languages", "sensitive", "spoiler_text", "visibility", "tags",
    "mention_handles", "media_count", "raw"};

constexpr std::array<bool, kFieldCount> kRequired = {
    true, true, true, true, true, true, true, true, false, false, false, false, true, false, true, false, false, true,
    false};

int field_index(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i].size() == key.size() && std::memcmp(kFieldNames[i].data(), key.data(), key.size()) == 0) {
      return i;
    }
  }
  return -1;
}

// Bytes that end the fast scan of a string's contents.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Decoder {
public:
  explicit Decoder(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  DecodeResult run() {
    DecodeResult result;
    Event event;
    skip_ws();
    bool ok;
    if (p_ >= end_) {
      ok = fail("empty payload");
    } else if (*p_ == '{') {
      ok = object(event);
    } else if (*p_ == '[') {
      ok = sequence(event);
    } else {
      ok = fail("expected an object");
    }
    if (ok) {
      skip_ws();
      if (p_ != end_) ok = fail("trailing characters");
    }
    if (ok) result.event = std::move(event);
    else result.error = std::move(error_);
    return result;
  }

private:
  bool fail(const char* message) {
    if (error_.empty()) error_ = message;
    return false;
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }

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
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  // ---- strings -------------------------------------------------------------------------

  // Reads the four hex digits of a \u escape; p_ is just past the 'u'.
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

  // A string at p_ (the opening quote), unescaped into `out` when it is given. Kept strings
  // must be valid UTF-8 and may not hold lone surrogate escapes; skipped ones are only
  // checked for JSON syntax.
  bool string(std::string* out, bool keep) {
    ++p_;
    if (out != nullptr) out->clear();
    const char* start = p_;
    bool high_bytes = false;
    for (;;) {
      const char* q = p_;
      while (q < end_ && !kStringStop[static_cast<unsigned char>(*q)]) {
        high_bytes |= static_cast<unsigned char>(*q) >= 0x80;
        ++q;
      }
      p_ = q;
      if (p_ >= end_) return fail("unterminated string");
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
          if (keep) {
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
          // Unkept text (keys) is only compared: a lone surrogate there can match no name.
          if (out != nullptr) utf8::append(*out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
      if (simple != 0 && out != nullptr) out->push_back(simple);
      start = p_;
    }
    if (keep && high_bytes && out != nullptr && !utf8::valid(*out)) return fail("invalid UTF-8 in string");
    return true;
  }

  bool kept_string(std::string& out) {
    if (!at('"')) return fail("invalid type: expected a string");
    return string(&out, true);
  }

  bool optional_string(std::optional<std::string>& out) {
    if (at('n')) {
      out.reset();
      return literal("null");
    }
    out.emplace();
    return kept_string(*out);
  }

  bool string_list(std::vector<std::string>& out, int depth) {
    if (!at('[')) return fail("invalid type: expected a sequence of strings");
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++p_;
    out.clear();
    if (empty_container(']')) return true;
    for (bool done = false; !done;) {
      skip_ws();
      out.emplace_back();
      if (!kept_string(out.back()) || !after_element(']', done)) return false;
    }
    return true;
  }

  template <class Enum>
  bool enumeration(Enum& out, std::optional<Enum> (*from)(std::string_view)) {
    if (!kept_string(scratch_)) return false;
    auto v = from(scratch_);
    if (!v) return fail("unknown variant");
    out = *v;
    return true;
  }

  // ---- numbers -------------------------------------------------------------------------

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

  bool unsigned_integer(std::uint64_t& out, std::uint64_t max) {
    if (p_ >= end_ || !(is_digit(*p_) || *p_ == '-')) return fail("invalid type: expected an unsigned integer");
    std::string_view lexeme;
    bool plain, negative;
    if (!number(lexeme, plain, negative)) return false;
    if (negative || !plain) return fail("invalid value: expected an unsigned integer");
    std::uint64_t v = 0;
    for (char c : lexeme) {
      auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (max - d) / 10) return fail("integer out of range");
      v = v * 10 + d;
    }
    out = v;
    return true;
  }

  // ---- generic values ------------------------------------------------------------------

  // A value that is only checked for well-formedness: no UTF-8 test, no depth limit (an
  // explicit stack instead of recursion).
  bool skip_value() {
    std::string stack;  // '{' or '[' per open container
    for (;;) {
      skip_ws();
      if (p_ >= end_) return fail("unexpected end");
      bool opened = false;
      switch (*p_) {
        case '{':
          ++p_;
          skip_ws();
          if (at('}')) {
            ++p_;
            break;
          }
          stack.push_back('{');
          if (!member_key(nullptr, false)) return false;
          opened = true;
          break;
        case '[':
          ++p_;
          skip_ws();
          if (at(']')) {
            ++p_;
            break;
          }
          stack.push_back('[');
          opened = true;
          break;
        case '"':
          if (!string(nullptr, false)) return false;
          break;
        case 't': if (!literal("true")) return false; break;
        case 'f': if (!literal("false")) return false; break;
        case 'n': if (!literal("null")) return false; break;
        default: {
          std::string_view lexeme;
          bool plain, negative;
          if (!number(lexeme, plain, negative)) return false;
        }
      }
      if (opened) continue;
      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return true;
        skip_ws();
        if (at(',')) {
          ++p_;
          if (stack.back() == '{' && !member_key(nullptr, false)) return false;
          break;
        }
        if ((stack.back() == '{' && at('}')) || (stack.back() == '[' && at(']'))) {
          ++p_;
          stack.pop_back();
          continue;
        }
        return fail("expected , or closing bracket");
      }
    }
  }

  // `"key" :` with white space around: the key unescaped into `out` when given (and checked
  // for UTF-8 when kept), and the position left at the value.
  bool member_key(std::string* out, bool keep) {
    skip_ws();
    if (!at('"')) return fail("expected a key");
    if (!string(out, keep)) return false;
    skip_ws();
    if (!at(':')) return fail("expected :");
    ++p_;
    skip_ws();
    return true;
  }

  // A value held in full (`raw`): strings must be valid UTF-8, numbers finite, and
  // containers at most kMaxDepth deep counting from the record.
  bool value(JsonValue& out, int depth) {
    if (p_ >= end_) return fail("unexpected end");
    switch (*p_) {
      case '{': {
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        out.type = JsonValue::Type::Object;
        ++p_;
        if (empty_container('}')) return true;
        for (bool done = false; !done;) {
          out.object.emplace_back();
          auto& member = out.object.back();
          if (!member_key(&member.key, true)) return false;
          if (!value(member.value, depth + 1) || !after_element('}', done)) return false;
        }
        return true;
      }
      case '[': {
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        out.type = JsonValue::Type::Array;
        ++p_;
        if (empty_container(']')) return true;
        for (bool done = false; !done;) {
          skip_ws();
          out.array.emplace_back();
          if (!value(out.array.back(), depth + 1) || !after_element(']', done)) return false;
        }
        return true;
      }
      case '"':
        out.type = JsonValue::Type::String;
        return string(&out.text, true);
      case 't':
        out.type = JsonValue::Type::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.type = JsonValue::Type::Bool;
        return literal("false");
      case 'n':
        out.type = JsonValue::Type::Null;
        return literal("null");
      default: {
        std::string_view lexeme;
        bool plain, negative;
        if (!number(lexeme, plain, negative)) return false;
        // Integers that fit 64 bits are exact; anything else must be a finite double.
        std::size_t digits = lexeme.size() - (negative ? 1 : 0);
        if (!plain || digits > 18) {
          std::string z(lexeme);
          if (!std::isfinite(std::strtod(z.c_str(), nullptr))) return fail("number out of range");
        }
        out.type = JsonValue::Type::Number;
        out.text.assign(lexeme);
        return true;
      }
    }
  }

  // ---- the record ----------------------------------------------------------------------

  bool field(int f, Event& e) {
    switch (f) {
      case f_time_us: return unsigned_integer(e.time_us, UINT64_MAX);
      case f_kind: return enumeration(e.kind, &event_kind_from);
      case f_source_instance: return kept_string(e.source_instance);
      case f_author_instance: return kept_string(e.author_instance);
      case f_account: return kept_string(e.account);
      case f_source_software: return enumeration(e.source_software, &source_software_from);
      case f_url: return kept_string(e.url);
      case f_id: return kept_string(e.id);
      case f_in_reply_to_url: return optional_string(e.in_reply_to_url);
      case f_boost_of_url: return optional_string(e.boost_of_url);
      case f_text: return optional_string(e.text);
      case f_languages: return string_list(e.languages, 2);
      case f_sensitive:
        if (at('t')) {
          e.sensitive = true;
          return literal("true");
        }
        if (at('f')) {
          e.sensitive = false;
          return literal("false");
        }
        return fail("invalid type: expected a boolean");
      case f_spoiler_text: return optional_string(e.spoiler_text);
      case f_visibility: return enumeration(e.visibility, &visibility_from);
      case f_tags: return string_list(e.tags, 2);
      case f_mention_handles: return string_list(e.mention_handles, 2);
      case f_media_count: {
        std::uint64_t v;
        if (!unsigned_integer(v, UINT32_MAX)) return false;
        e.media_count = static_cast<std::uint32_t>(v);
        return true;
      }
      case f_raw:
        if (at('n')) {
          e.raw.reset();
          return literal("null");
        }
        e.raw.emplace();
        return value(*e.raw, 2);
    }
    return fail("unknown field");
  }

  bool object(Event& e) {
    ++p_;
    std::uint32_t seen = 0;
    if (!empty_container('}')) {
      for (bool done = false; !done;) {
        if (!member_key(&scratch_, false)) return false;
        const int f = field_index(scratch_);
        if (f < 0) {
          if (!skip_value()) return false;
        } else {
          if (seen & (1u << f)) return fail("duplicate field `" + std::string(kFieldNames[f]) + "`");
          seen |= 1u << f;
          if (!field(f, e)) return false;
        }
        if (!after_element('}', done)) return false;
      }
    }
    for (int f = 0; f < kFieldCount; ++f) {
      if (kRequired[f] && !(seen & (1u << f))) return fail("missing field `" + std::string(kFieldNames[f]) + "`");
    }
    return true;
  }

  // The array form: the field values in declaration order; only `raw` may be left off.
  bool sequence(Event& e) {
    ++p_;
    for (int f = 0; f < kFieldCount; ++f) {
      skip_ws();
      if (f > 0) {
        if (at(']')) {
          if (f == f_raw) break;
          return fail("invalid length: expected 18 or 19 elements");
        }
        if (!at(',')) return fail("expected , or ]");
        ++p_;
        skip_ws();
      } else if (at(']')) {
        return fail("invalid length: expected 18 or 19 elements");
      }
      if (!field(f, e)) return false;
    }
    skip_ws();
    if (!at(']')) return fail("invalid length: expected 18 or 19 elements");
    ++p_;
    return true;
  }

  const char* p_;
  const char* end_;
  std::string error_;
  std::string scratch_;
};

}  // namespace

DecodeResult decode_event(std::string_view payload) { return Decoder(payload).run(); }

EventSummary summarize(const Event& event) {
  EventSummary s;
  s.valid = true;
  s.kind = event.kind;
  s.visibility = event.visibility;
  s.author_instance = text::ascii_lower(event.author_instance);
  s.languages.reserve(event.languages.size());
  for (const auto& language : event.languages) s.languages.push_back(text::unicode_lower(language));
  return s;
}

}  // namespace qw
