#include "event.hpp"

#include "text.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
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

// Where a generic JSON value goes as it is read. Every sink sees the same grammar; they differ
// in what they check and what they keep.
//
// SkipSink: members that are not fields. JSON syntax only: no UTF-8 test, no depth limit.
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

// CheckSink: `raw` when only the filter fields are wanted. Checked exactly as it would be
// when kept (UTF-8, lone surrogates, finite numbers, depth), but nothing is built.
struct CheckSink : SkipSink {
  static constexpr bool checked = true;
};

// TreeSink: `raw` held in full as a JsonValue tree.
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

// 2^1024 - 2^970, halfway between the largest double and 2^1024: strtod (rounding to nearest,
// ties to even) gives infinity from this value up, and a finite double below it.
constexpr std::string_view kOverflowThreshold =
    "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416"
    "692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959"
    "622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";

// Decides whether strtod gives a finite double for a JSON number without converting it: the
// position of the first significant digit and the exponent tell, except within a factor of ten
// of the largest double, where the digits are compared with the threshold. Linear time however
// long the number or its exponent.
bool finite_number(std::string_view lexeme) {
  const char* p = lexeme.data();
  const char* const end = p + lexeme.size();
  if (*p == '-') ++p;
  const char* const integer = p;
  while (p < end && is_digit(*p)) ++p;
  const char* const integer_end = p;
  const char* fraction = p;
  if (p < end && *p == '.') {
    fraction = ++p;
    while (p < end && is_digit(*p)) ++p;
  }
  const char* const fraction_end = p;
  // The exponent, saturated: beyond a billion its exact value no longer matters.
  constexpr std::int64_t kSaturated = 1'000'000'000;
  std::int64_t exponent = 0;
  if (p < end) {
    ++p;  // 'e' or 'E'
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    while (p < end && *p == '0') ++p;
    for (; p < end && exponent < kSaturated; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  // Decimal exponent of the first significant digit (d.ddd × 10^magnitude).
  std::int64_t magnitude;
  const char* first = integer;
  if (*integer != '0') {
    magnitude = integer_end - integer - 1;
  } else {
    first = fraction;
    while (first < fraction_end && *first == '0') ++first;
    if (first == fraction_end) return true;  // zero, whatever the exponent
    magnitude = -(first - fraction + 1);
  }
  magnitude += exponent;
  constexpr std::int64_t kLargestMagnitude = 308;  // DBL_MAX is about 1.8e308
  if (magnitude != kLargestMagnitude) return magnitude < kLargestMagnitude;
  // Same magnitude as the threshold: compare the significant digits with its digits.
  std::size_t i = 0;
  for (const char* q = first; q < fraction_end; ++q) {
    if (*q == '.') continue;
    if (i < kOverflowThreshold.size()) {
      if (*q != kOverflowThreshold[i]) return *q < kOverflowThreshold[i];
      ++i;
    } else if (*q != '0') {
      return false;  // above it
    }
  }
  return i < kOverflowThreshold.size();  // a proper prefix is below it (its last digit is not 0)
}

class Decoder {
public:
  // What the decoder keeps of the record: all of it, or only the fields of the filter summary
  // (kind, visibility, author_instance, languages). Both check every byte the same way.
  enum class Keep : std::uint8_t { record, summary_fields };

  Decoder(std::string_view s, Keep keep) : p_(s.data()), end_(s.data() + s.size()), keep_(keep) {}

  // Decodes into `event`; on failure, error() tells why.
  bool run(Event& event) {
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
    return ok;
  }

  std::string& error() { return error_; }

private:
  bool fail(const char* message) {
    if (error_.empty()) error_ = message;
    return false;
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Where a field's value goes: into the record, or nowhere when only the summary is wanted.
  template <class T>
  T* kept(T& field) {
    return keep_ == Keep::record ? &field : nullptr;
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
  // (`keep`, whether or not `out` is given) must be valid UTF-8 and may not hold lone
  // surrogate escapes; the others are only checked for JSON syntax.
  //
  // UTF-8 is checked on the source runs between escapes, in place: an escape always unescapes
  // to whole characters, so the unescaped text is valid exactly when every run is.
  bool string(std::string* out, bool keep) {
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
      if (keep && high_bytes && utf8_ok) {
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
    }
    if (!utf8_ok) return fail("invalid UTF-8 in string");
    return true;
  }

  bool kept_string(std::string* out) {
    if (!at('"')) return fail("invalid type: expected a string");
    return string(out, true);
  }

  bool optional_string(std::optional<std::string>* out) {
    if (at('n')) {
      if (out != nullptr) out->reset();
      return literal("null");
    }
    if (out == nullptr) return kept_string(nullptr);
    out->emplace();
    return kept_string(&**out);
  }

  bool string_list(std::vector<std::string>* out, int depth) {
    if (!at('[')) return fail("invalid type: expected a sequence of strings");
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++p_;
    if (out != nullptr) out->clear();
    if (empty_container(']')) return true;
    // A kept list is read twice: checked and counted first, so that it is stored with one
    // allocation of the exact size however many entries it has.
    const char* const first = p_;
    std::size_t count;
    if (!list_entries(nullptr, count)) return false;
    if (out == nullptr) return true;
    p_ = first;
    out->reserve(count);
    return list_entries(out, count);
  }

  // The entries of a list of strings up to its closing bracket, each checked as kept text and
  // appended to `out` when given.
  bool list_entries(std::vector<std::string>* out, std::size_t& count) {
    count = 0;
    for (bool done = false; !done; ++count) {
      skip_ws();
      if (!kept_string(out != nullptr ? &out->emplace_back() : nullptr) || !after_element(']', done)) return false;
    }
    return true;
  }

  template <class Enum>
  bool enumeration(Enum& out, std::optional<Enum> (*from)(std::string_view)) {
    if (!kept_string(&scratch_)) return false;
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

  // One JSON value at p_, handed to `sink` as it is read. A checked sink also demands valid
  // UTF-8 in strings and keys, no lone surrogates, finite numbers, and containers at most
  // kMaxDepth deep, `depth` being the level of a container that starts here. An explicit
  // stack instead of recursion, so unchecked values may nest without limit.
  template <class Sink>
  bool json_value(Sink& sink, int depth) {
    open_.clear();  // the closing bracket of every open container
    for (;;) {
      if (p_ >= end_) return fail("unexpected end");
      switch (*p_) {
        case '{':
        case '[': {
          if (Sink::checked && depth + static_cast<int>(open_.size()) > kMaxDepth) {
            return fail("recursion limit exceeded");
          }
          const bool is_object = *p_++ == '{';
          const char close = is_object ? '}' : ']';
          sink.open(is_object ? JsonValue::Type::Object : JsonValue::Type::Array);
          if (empty_container(close)) {
            sink.close();
            break;
          }
          open_.push_back(close);
          if (is_object && !member_key(sink.key(), Sink::checked)) return false;
          continue;
        }
        case '"':
          if (!string(sink.text(), Sink::checked)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          sink.boolean(true);
          break;
        case 'f':
          if (!literal("false")) return false;
          sink.boolean(false);
          break;
        case 'n':
          if (!literal("null")) return false;
          sink.null();
          break;
        default: {
          std::string_view lexeme;
          bool plain, negative;
          if (!number(lexeme, plain, negative)) return false;
          // Integers that fit 64 bits are exact; anything else must be a finite double.
          if (Sink::checked && (!plain || lexeme.size() - (negative ? 1 : 0) > 18) && !finite_number(lexeme)) {
            return fail("number out of range");
          }
          sink.number(lexeme);
        }
      }
      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (open_.empty()) return true;
        skip_ws();
        if (at(',')) {
          ++p_;
          if (open_.back() == '}') {
            if (!member_key(sink.key(), Sink::checked)) return false;
          } else {
            skip_ws();
          }
          break;
        }
        if (!at(open_.back())) return fail(open_.back() == '}' ? "expected , or }" : "expected , or ]");
        ++p_;
        open_.pop_back();
        sink.close();
      }
    }
  }

  bool skip_value() {
    SkipSink skip;
    return json_value(skip, 0);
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

  // `raw`: null for none; anything else checked in full, and built only when the record is
  // kept.
  bool raw(std::optional<JsonValue>& out) {
    if (at('n')) {
      out.reset();
      return literal("null");
    }
    if (keep_ == Keep::summary_fields) {
      CheckSink check;
      return json_value(check, 2);
    }
    TreeSink tree(out.emplace());
    return json_value(tree, 2);
  }

  // ---- the record ----------------------------------------------------------------------

  bool field(int f, Event& e) {
    switch (f) {
      case f_time_us: return unsigned_integer(e.time_us, UINT64_MAX);
      case f_kind: return enumeration(e.kind, &event_kind_from);
      case f_source_instance: return kept_string(kept(e.source_instance));
      case f_author_instance: return kept_string(&e.author_instance);
      case f_account: return kept_string(kept(e.account));
      case f_source_software: return enumeration(e.source_software, &source_software_from);
      case f_url: return kept_string(kept(e.url));
      case f_id: return kept_string(kept(e.id));
      case f_in_reply_to_url: return optional_string(kept(e.in_reply_to_url));
      case f_boost_of_url: return optional_string(kept(e.boost_of_url));
      case f_text: return optional_string(kept(e.text));
      case f_languages: return string_list(&e.languages, 2);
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
      case f_spoiler_text: return optional_string(kept(e.spoiler_text));
      case f_visibility: return enumeration(e.visibility, &visibility_from);
      case f_tags: return string_list(kept(e.tags), 2);
      case f_mention_handles: return string_list(kept(e.mention_handles), 2);
      case f_media_count: {
        std::uint64_t v;
        if (!unsigned_integer(v, UINT32_MAX)) return false;
        e.media_count = static_cast<std::uint32_t>(v);
        return true;
      }
      case f_raw: return raw(e.raw);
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
  const Keep keep_;
  std::string error_;
  std::string scratch_;  // record keys and enumeration values
  std::string open_;     // json_value's stack of open containers
};

// The summary's texts normalised in place: the author's instance with ASCII letters
// lower-cased, the languages with the full Unicode mapping.
EventSummary normalised(EventSummary s) {
  s.author_instance = text::ascii_lower(s.author_instance);
  for (std::string& language : s.languages) {
    // ASCII tags (nearly all of them) are lower-cased where they are.
    if (std::all_of(language.begin(), language.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      for (char& c : language) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    } else {
      language = text::unicode_lower(language);
    }
  }
  return s;
}

}  // namespace

DecodeResult decode_event(std::string_view payload) {
  DecodeResult result;
  Decoder decoder(payload, Decoder::Keep::record);
  Event event;
  if (decoder.run(event)) result.event = std::move(event);
  else result.error = std::move(decoder.error());
  return result;
}

EventSummary summarize_payload(std::string_view payload) { return summarize_payload(payload, nullptr); }

EventSummary summarize_payload(std::string_view payload, std::string* error) {
  Event event;
  Decoder decoder(payload, Decoder::Keep::summary_fields);
  if (!decoder.run(event)) {
    if (error != nullptr) *error = std::move(decoder.error());
    return EventSummary{};
  }
  return normalised({true, event.kind, event.visibility, std::move(event.author_instance), std::move(event.languages),
                     event.time_us});
}

EventSummary summarize(const Event& event) {
  return normalised({true, event.kind, event.visibility, event.author_instance, event.languages, event.time_us});
}

}  // namespace qw
