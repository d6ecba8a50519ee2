/*
 * Payloads are assembled as JSON text and given to `decode_event`, which yields a full `Event` or
 * an error, and to `summarize_payload`, which yields an `EventSummary` with a `valid` flag. Small
 * helpers start from a list of required members, change one member in a copy and serialise the
 * result, so a case differs from an accepted record in one known respect. A positional array form
 * has a builder of its own. `expect_paths_agree` ties the two readers together by using the
 * summary of the decoded event as the reference for the one read directly. The helpers share no
 * state, so the tests can run in any order.
 */
#include "event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace qw {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// The eleven required fields, in declaration order, as JSON literals.
Members required() {
  // Values are spliced into the payload as they stand, which is why strings carry their own
  // quotes. The mixed case of `Node-A.example` matters: the decoded event must keep it, while the
  // summary must lower it.
  return {{"time_us", "1700000000000000"},    {"kind", "\"create\""},
          {"source_instance", "\"relay.example\""}, {"author_instance", "\"Node-A.example\""},
          {"account", "\"alice\""},                {"source_software", "\"mastodon\""},
          {"url", "\"https://node-a.example/1\""}, {"id", "\"1\""},
          {"sensitive", "false"},                 {"visibility", "\"public\""},
          {"media_count", "0"}};
}

// Nothing is escaped, checked or deduplicated, so a caller can plant malformed JSON through a key
// or a value. The members `a`=`1` and `b`=`nul` come out as `{"a":1,"b":nul}`. A length above 1
// means that something follows the opening brace, hence the comma.
std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ',';
    out.append("\"").append(k).append("\":").append(v);
  }
  out += '}';
  return out;
}

// Works on its own copy, so calls nest and the shared `req` list stays intact. An existing key
// keeps its position and gets the new value; an unknown key goes to the end. It therefore cannot
// create a duplicate member, and tests that want one insert text into the serialised object
// instead.
Members with(Members m, const std::string& key, const std::string& value) {
  for (auto& [k, v] : m) {
    if (k == key) {
      v = value;
      return m;
    }
  }
  m.emplace_back(key, value);
  return m;
}

// Removing a key that is not there returns the list unchanged, so dropping `languages` from the
// required members just gives the minimal record.
Members without(Members m, const std::string& key) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

// `nested(2)` is `[[1]]`. The level count leaves out the object around the whole record. `levels`
// must not be negative, since it is converted to an unsigned string length.
std::string nested(int levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The array form: 19 values in declaration order.
std::string array(bool with_raw, int extra = 0) {
  // This literal holds 18 values and is left open; `raw` would be the 19th. With `with_raw` false,
  // the first `extra` null lands in the position of `raw`, so going past the end takes
  // `array(true, 1)`, which has 20.
  std::string out =
      "[1,\"boost\",\"s\",\"a\",\"acc\",\"go_to_social\",\"u\",\"i\",null,\"b\",null,[\"en\"],true,null,"
      "\"unlisted\",[],[\"@x\"],3";
  if (with_raw) out += ",{\"k\":[1,2]}";
  for (int i = 0; i < extra; ++i) out += ",null";
  return out + "]";
}

// Optional fields that are absent must read as empty optionals and absent lists as empty lists;
// neither is an error.
TEST(DecodeEvent, MinimalRecordTakesDefaults) {
  auto r = decode_event(object(required()));
  ASSERT_TRUE(r.event) << r.error;
  const Event& e = *r.event;
  EXPECT_EQ(e.time_us, 1700000000000000u);
  EXPECT_EQ(e.kind, EventKind::Create);
  EXPECT_EQ(e.author_instance, "Node-A.example");
  EXPECT_EQ(e.source_software, SourceSoftware::Mastodon);
  EXPECT_FALSE(e.in_reply_to_url || e.boost_of_url || e.text || e.spoiler_text || e.raw);
  EXPECT_TRUE(e.languages.empty() && e.tags.empty() && e.mention_handles.empty());
}

TEST(DecodeEvent, FullRecordAndArrayForm) {
  auto m = with(with(with(with(required(), "languages", "[\"en\",\"de\"]"), "text", "\"h\\u00e9llo \\ud83d\\ude00\""),
                     "raw", "{\"a\":[1,2.5,\"x\",null,true]}"),
                "tags", "[\"t\"]");
  auto r = decode_event(object(m));
  ASSERT_TRUE(r.event) << r.error;
  EXPECT_EQ(r.event->text.value(), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(r.event->languages, (std::vector<std::string>{"en", "de"}));
  ASSERT_TRUE(r.event->raw);
  EXPECT_EQ(r.event->raw->type, JsonValue::Type::Object);
  EXPECT_EQ(r.event->raw->object.at(0).key, "a");
  // A number inside `raw` is compared through its `text`, so the spelling `2.5` has to survive
  // decoding.
  EXPECT_EQ(r.event->raw->object.at(0).value.array.at(1).text, "2.5");

  auto a = decode_event(array(true));
  ASSERT_TRUE(a.event) << a.error;
  EXPECT_EQ(a.event->kind, EventKind::Boost);
  EXPECT_EQ(a.event->source_software, SourceSoftware::GoToSocial);
  EXPECT_EQ(a.event->visibility, Visibility::Unlisted);
  EXPECT_EQ(a.event->media_count, 3u);
  EXPECT_TRUE(a.event->raw);
  // The last position may be left off altogether: 18 values decode, and `raw` is then empty.
  auto b = decode_event(array(false));
  ASSERT_TRUE(b.event) << b.error;
  EXPECT_FALSE(b.event->raw);
}

// `ok` says whether `decode_event` must yield an event; `name` only labels a failure.
struct Case {
  std::string name;
  std::string payload;
  bool ok;
};

// The two ways of reading a payload, the full record and the filter summary alone, accept and
// refuse alike and agree on the summary.
void expect_paths_agree(const std::string& name, const std::string& payload) {
  const DecodeResult full = decode_event(payload);
  const EventSummary summary = summarize_payload(payload);
  EXPECT_EQ(summary.valid, full.event.has_value()) << name << " (" << full.error << ")";
  // A refused payload has no event to summarise, so only the verdict is compared then, and the
  // other summary fields are left unexamined.
  if (full.event) {
    EXPECT_EQ(summary, summarize(*full.event)) << name;
  }
}

TEST(DecodeEvent, Table) {
  const auto req = required();
  // The closing brace is overwritten with a comma and then put back, so the text ends in
  // `"media_count":0,}`.
  std::string trailing_comma = object(req);
  trailing_comma.back() = ',';
  trailing_comma += '}';
  std::string seventeen = array(false);
  // The 18-value array ends in `,3]`, and its last comma stands before the 3. Cutting there
  // removes one whole value together with the bracket, which is then restored. This relies on the
  // last value containing no comma.
  seventeen.resize(seventeen.rfind(','));
  seventeen += ']';
  std::vector<Case> cases;
  // These two loops give 22 cases: each of the eleven required fields is refused both when absent
  // and when null.
  for (const auto& [key, value] : req) cases.push_back({"missing " + key, object(without(req, key)), false});
  for (const auto& [key, value] : req) cases.push_back({"null " + key, object(with(req, key, "null")), false});
  const std::vector<Case> more = {
      {"no languages is fine", object(without(req, "languages")), true},
      {"text null", object(with(req, "text", "null")), true},
      {"tags null", object(with(req, "tags", "null")), false},
      {"tags with a number", object(with(req, "tags", "[\"a\",1]")), false},
      {"visibility private", object(with(req, "visibility", "\"private\"")), false},
      {"kind Create", object(with(req, "kind", "\"Create\"")), false},
      {"kind escaped", object(with(req, "kind", "\"cr\\u0065ate\"")), true},
      {"source unknown", object(with(req, "source_software", "\"unknown\"")), true},
      {"time_us -1", object(with(req, "time_us", "-1")), false},
      {"time_us -0", object(with(req, "time_us", "-0")), false},
      {"time_us 1.5", object(with(req, "time_us", "1.5")), false},
      {"time_us 1e6", object(with(req, "time_us", "1e6")), false},
      {"time_us 1.0", object(with(req, "time_us", "1.0")), false},
      {"time_us max", object(with(req, "time_us", "18446744073709551615")), true},
      {"time_us max+1", object(with(req, "time_us", "18446744073709551616")), false},
      {"time_us string", object(with(req, "time_us", "\"1\"")), false},
      {"time_us leading zero", object(with(req, "time_us", "01")), false},
      {"media_count max", object(with(req, "media_count", "4294967295")), true},
      {"media_count max+1", object(with(req, "media_count", "4294967296")), false},
      {"sensitive as string", object(with(req, "sensitive", "\"false\"")), false},
      {"unknown member anything", object(with(req, "extra", "{\"x\":[1,{\"y\":null}],\"z\":-1.5e3}")), true},
      {"unknown member repeated", object(with(with(req, "extra", "1"), "extra2", "2")) + "", true},
      {"Kind capital is unknown", object(with(without(req, "kind"), "Kind", "\"create\"")), false},
      {"duplicate kind", object(with(req, "kind", "\"create\"")).insert(1, "\"kind\":\"create\","), false},
      {"escaped key duplicate", object(req).insert(1, "\"ki\\u006ed\":\"create\","), false},
      {"trailing line feed", object(req) + "\n", true},
      {"surrounding white space", " \t\r\n" + object(req) + " \n", true},
      {"second object", object(req) + object(req), false},
      {"trailing text", object(req) + "x", false},
      {"empty", "", false},
      {"only white space", "  ", false},
      {"a string", "\"x\"", false},
      {"trailing comma", trailing_comma, false},
      {"17 elements", seventeen, false},
      {"18 elements", array(false), true},
      {"19 elements", array(true), true},
      {"20 elements", array(true, 1), false},
      {"raw null", object(with(req, "raw", "null")), true},
      {"raw 126 deep", object(with(req, "raw", nested(126))), true},
      {"raw 127 deep", object(with(req, "raw", nested(127))), false},
      {"unknown member deeper than the limit", object(with(req, "deep", nested(5000))), true},
      {"unknown member unbalanced", object(with(req, "deep", "[[1]")), false},
      {"invalid UTF-8 in a kept string", object(with(req, "account", "\"a\xff\"")), false},
      {"invalid UTF-8 in a list", object(with(req, "tags", "[\"\xc3\"]")), false},
      {"invalid UTF-8 inside raw", object(with(req, "raw", "{\"k\":\"\xed\xa0\x80\"}")), false},
      {"invalid UTF-8 in an unknown member", object(with(req, "extra", "\"\xff\xfe\"")), true},
      {"lone leading surrogate", object(with(req, "account", "\"\\ud800\"")), false},
      {"lone trailing surrogate", object(with(req, "account", "\"\\udc00x\"")), false},
      {"surrogate pair", object(with(req, "account", "\"\\ud83d\\ude00\"")), true},
      {"lone surrogate in an unknown member", object(with(req, "extra", "\"\\ud800\"")), true},
      {"bad escape in an unknown member", object(with(req, "extra", "\"\\x\"")), false},
      {"control character in a string", object(with(req, "account", "\"a\tb\"")), false},
      {"raw number overflow", object(with(req, "raw", "1e400")), false},
      {"raw number underflow", object(with(req, "raw", "1e-400")), true},
      {"raw big integer", object(with(req, "raw", "123456789012345678901234567890")), true},
      {"unknown member number overflow", object(with(req, "extra", "1e400")), true},
      {"bad literal", object(with(req, "text", "nul")), false},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    auto r = decode_event(c.payload);
    EXPECT_EQ(r.event.has_value(), c.ok) << c.name << ": " << c.payload << " (" << r.error << ")";
    expect_paths_agree(c.name, c.payload);
  }
}

// The object counterpart of `nested`: two levels give `{"k":{"k":1}}`. It shows that objects and
// arrays count towards the same depth limit.
std::string objects_nested(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += "{\"k\":";
  return out + "1" + std::string(levels, '}');
}

// `raw` is built by one path and only checked by the other: every rule must hold on both.
TEST(DecodeEvent, RawIsCheckedAlikeWithoutBeingBuilt) {
  const auto req = required();
  // The value lies halfway between the largest double and 2^1024, and the tie rounds up to
  // infinity. One less, made by turning the final 2 into a 1, still rounds down to the largest
  // double and is accepted.
  const std::string threshold =  // 2^1024 - 2^970: the least value strtod takes to infinity
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416"
      "692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959"
      "622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  // Depth is nesting, not the number of brackets: two siblings of 125 inside one array make 126
  // and pass, while a sibling of 126 makes 127 and fails. For numbers, the position of the first
  // nonzero digit counts together with the exponent. After `0.` and 1000 zeros, `1e1310` is 10^309
  // and refused, while `1e1309` is 10^308 and passes. Likewise 100000 nines with `e-99692` stay
  // just below 10^308. A zero passes with any exponent, even one too long for an integer type.
  const std::vector<std::pair<std::string, bool>> raws = {
      {nested(125), true},
      {nested(126), true},
      {nested(127), false},
      {nested(128), false},
      {objects_nested(126), true},
      {objects_nested(127), false},
      {"[" + nested(125) + "," + nested(125) + "," + nested(126) + "]", false},
      {"[" + nested(125) + "," + nested(125) + "]", true},
      {"{\"a\":\"caf\xc3\xa9\",\"\xc3\xa9\":1}", true},
      {"[\"\xff\"]", false},
      {"{\"\xff\":1}", false},
      {"{\"k\xc3\":1}", false},
      {"\"\xc3\\n\"", false},          // a character cut short by an escape
      {"\"\\n\xa9\"", false},          // a continuation byte after an escape
      {"\"\xc3\xa9\\u00e9\xc3\xa9\"", true},
      {"\"\xc0\xaf\"", false},          // overlong
      {"\"\xf4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\\ud800\"", false},
      {"\"\\udc00\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"\"\\ud800x\"", false},
      {"\"\\ud83d\\ude00\"", true},
      {"{\"\\ud800\":1}", false},
      {"{\"\\ud83d\\ude00\":1}", true},
      {"\"\\u0000\"", true},
      {"\"a\tb\"", false},
      {"\"\\x\"", false},
      {"1e308", true},
      {"1e309", false},
      {"-1e309", false},
      {"0e999999", true},
      {"-0.0e99999999999999999999999999", true},
      {"1.7976931348623157e308", true},
      {"1e-99999999999999999999999999", true},
      {"1e+0000000000000000000000308", true},
      {"1e0000000000000000000000309", false},
      {threshold, false},
      {threshold.substr(0, threshold.size() - 1) + "1", true},
      {threshold + "0000000000", false},
      {threshold.substr(0, 200) + "." + threshold.substr(200) + "e109", false},
      {threshold.substr(0, 200) + "." + threshold.substr(200, 108) + "1e109", true},
      {threshold + "e-1", true},
      {"0." + std::string(1000, '0') + "1e1310", false},
      {"0." + std::string(1000, '0') + "1e1309", true},
      {"1" + std::string(308, '0'), true},
      {"1" + std::string(309, '0'), false},
      {std::string(100000, '9') + "e-99692", true},
      {std::string(100000, '9') + "e-99691", false},
      {"null", true},
      {"[1,]", false},
      {"{\"k\":1,}", false},
      {"[1", false},
      {"[1}", false},
      {"\"abc", false},
      {"tru", false},
      {"-", false},
      {"01", false},
      {"1.", false},
  };
  for (const auto& [raw, ok] : raws) {
    // Some of these literals run to 100000 characters, so the label keeps just the first 60.
    const std::string name = "raw " + raw.substr(0, 60);
    const std::string payload = object(with(req, "raw", raw));
    EXPECT_EQ(decode_event(payload).event.has_value(), ok) << name;
    expect_paths_agree(name, payload);
    std::string as_array = array(false);
    // Goes in before the closing bracket, which makes the literal the 19th value. For this form
    // only agreement between the two readers is asserted, not the table's verdict.
    as_array.insert(as_array.size() - 1, "," + raw);
    expect_paths_agree("array form, " + name, as_array);
  }
  // Here `raw` itself is well formed and the fault comes right after it, so a reader that merely
  // skips over `raw` must still stop at its exact end and notice what follows.
  const std::vector<std::string> garbage = {object(with(req, "raw", "[1]")) + "x", object(with(req, "raw", "[1] x")),
                                            object(with(req, "raw", "[1]2")), object(with(req, "raw", "[1],"))};
  for (const auto& payload : garbage) {
    EXPECT_FALSE(decode_event(payload).event) << payload;
    expect_paths_agree(payload, payload);
  }
}

// Finiteness is decided from the digits and the exponent, not by converting: it must match
// strtod everywhere, most of all next to the largest double, however the number is written.
TEST(DecodeEvent, RawNumbersAreRefusedExactlyWhenStrtodOverflows) {
  const auto req = required();
  // Scaled to 10^308, the entries ending in 157 and 158 stay finite and the one ending in 159
  // overflows. The two long ones straddle the rounding limit, whose digits go on after ...7096
  // with 33, so ...7096 lies below it and ...7097 above.
  const std::vector<std::string> significands = {
      "1",
      "17976931348623157",  // DBL_MAX
      "17976931348623158",
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096",
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207097",
      "17976931348623159",
      "9999999999999999999999",
  };
  int checked = 0;
  for (const std::string& digits : significands) {
    // The significand written with the point moved and the exponent and padding adjusted,
    // each naming a value near 10^308.
    for (int shift : {-3, 0, 2, 400}) {
      for (int exponent_offset : {-1, 0, 1}) {
        for (const char* padding : {"", "0000", "0001"}) {
          const std::string fraction = digits.substr(1) + padding;
          const auto zeros = [](int n) { return std::string(static_cast<std::size_t>(n), '0'); };
          // JSON does not allow a point without digits after it, so the single digit `1` without
          // padding is written as `1e308`, not `1.e308`.
          const std::string point = fraction.empty() ? "" : "." + fraction;
          // With digits 17976931348623157 and offset 0, a shift of -3 gives
          // `0.0017976931348623157e311`, the same value as at shift 0. A positive shift puts its
          // zeros between the first digit and the rest, so 2 gives `100.7976931348623157e306`,
          // about 1.008 * 10^308.
          std::string lexeme = shift < 0 ? "0." + zeros(-shift - 1) + digits + padding
                                         : digits.substr(0, 1) + zeros(shift) + point;
          lexeme.append("e").append(std::to_string(308 - shift + exponent_offset));
          for (const char* sign : {"", "-"}) {
            std::string signed_lexeme(sign);
            signed_lexeme += lexeme;
            // On overflow `strtod` returns an infinity of the matching sign, so `isfinite` gives
            // the expected verdict and none has to be written out by hand.
            const bool finite = std::isfinite(std::strtod(signed_lexeme.c_str(), nullptr));
            const std::string payload = object(with(req, "raw", signed_lexeme));
            EXPECT_EQ(decode_event(payload).event.has_value(), finite) << signed_lexeme;
            EXPECT_EQ(summarize_payload(payload).valid, finite) << signed_lexeme;
            ++checked;
          }
        }
      }
    }
  }
  // The product is 504. It has to be changed along with the lists above, and it catches a loop
  // that silently covers less than intended.
  EXPECT_EQ(checked, 7 * 4 * 3 * 3 * 2);
}

// The summary keeps only some fields but checks the others; lists are read twice on the
// summary path (counted, then stored), so a fault late in a long list must still refuse.
TEST(DecodeEvent, SummaryPathChecksTheFieldsItDoesNotKeep) {
  const auto req = required();
  std::string many = "[";
  // The list is deliberately left open after a comma. Each case adds its own last element and,
  // except for the unterminated one, the closing bracket, so the fault comes after 5000 good
  // entries.
  for (int i = 0; i < 5000; ++i) many += "\"L" + std::to_string(i % 7) + "\",";
  const std::vector<std::pair<std::string, Members>> cases = {
      {"many languages", with(req, "languages", many + "\"\\u00c9S\"]")},
      {"bad language late", with(req, "languages", many + "\"\xff\"]")},
      {"number late in languages", with(req, "languages", many + "1]")},
      {"languages unterminated", with(req, "languages", many + "\"x\"")},
      {"bad tag late", with(req, "tags", many + "\"\\udc00\"]")},
      {"bad mention", with(req, "mention_handles", "[\"a\xc3\"]")},
      {"bad text", with(req, "text", "\"\\ud800\"")},
      {"bad spoiler", with(req, "spoiler_text", "\"\xff\"")},
      {"bad url", with(req, "url", "\"\xff\"")},
      {"bad account", with(req, "account", "\"\\ud800\"")},
      {"bad id type", with(req, "id", "1")},
      {"escaped author", with(req, "author_instance", "\"N\\u00d6DE.Example\"")},
      {"duplicate raw", with(req, "raw", "1")},
  };
  // No verdict is stated for these cases; the full decoder's answer serves as the expectation.
  for (const auto& [name, members] : cases) expect_paths_agree(name, object(members));
  std::string duplicate_raw = object(with(req, "raw", "[]"));
  // The first `raw` is null and the second an array. The record must still be refused, so having
  // seen the member has to be remembered apart from whether it held a value.
  duplicate_raw.insert(1, "\"raw\":null,");
  EXPECT_FALSE(summarize_payload(duplicate_raw).valid);

  EventSummary s = summarize_payload(object(with(req, "languages", many + "\"\\u00c9S\"]")));
  ASSERT_TRUE(s.valid);
  // There are only seven distinct labels among the first 5000, so 5001 shows that repeats are
  // kept. The fatal check also protects `front` and `back` from an empty list.
  ASSERT_EQ(s.languages.size(), 5001u);
  EXPECT_EQ(s.languages.front(), "l0");
  EXPECT_EQ(s.languages.back(), "\xC3\xA9s");
}

TEST(DecodeEvent, ReportsTheFirstMissingFieldInDeclarationOrder) {
  // `visibility` is removed first, but `kind` is declared earlier and is the one to be named.
  // Neither the order of removal nor the number of gaps may change the message.
  auto r = decode_event(object(without(without(required(), "visibility"), "kind")));
  EXPECT_EQ(r.error, "missing field `kind`");
}

TEST(DecodeEvent, SummaryNormalisesFilterFields) {
  auto r = decode_event(object(with(required(), "languages", "[\"EN\",\"\\u00c9S\"]")));
  ASSERT_TRUE(r.event);
  // The summary is taken from an event that is already decoded, so this covers the lowering in
  // `summarize` itself, without `summarize_payload`.
  EventSummary s = summarize(*r.event);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.author_instance, "node-a.example");
  EXPECT_EQ(s.languages, (std::vector<std::string>{"en", "\xC3\xA9s"}));
}

}  // namespace
}  // namespace qw
