#include "json_scanner.hpp"

namespace qw::json {

namespace {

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

}  // namespace

template <class Sink>
bool Scanner::value(Sink& sink, int depth) {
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

template bool Scanner::value(SkipSink&, int);
template bool Scanner::value(CheckSink&, int);
template bool Scanner::value(TreeSink&, int);

}  // namespace qw::json
