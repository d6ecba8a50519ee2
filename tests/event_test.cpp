#include "event.hpp"

#include <gtest/gtest.h>

namespace qw {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// The eleven required fields, in declaration order, as JSON literals.
Members required() {
  return {{"time_us", "1700000000000000"},    {"kind", "\"create\""},
          {"source_instance", "\"relay.example\""}, {"author_instance", "\"Node-A.example\""},
          {"account", "\"alice\""},                {"source_software", "\"mastodon\""},
          {"url", "\"https://node-a.example/1\""}, {"id", "\"1\""},
          {"sensitive", "false"},                 {"visibility", "\"public\""},
          {"media_count", "0"}};
}

std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ',';
    out.append("\"").append(k).append("\":").append(v);
  }
  out += '}';
  return out;
}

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

Members without(Members m, const std::string& key) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

std::string nested(int levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The array form: 19 values in declaration order.
std::string array(bool with_raw, int extra = 0) {
  std::string out =
      "[1,\"boost\",\"s\",\"a\",\"acc\",\"go_to_social\",\"u\",\"i\",null,\"b\",null,[\"en\"],true,null,"
      "\"unlisted\",[],[\"@x\"],3";
  if (with_raw) out += ",{\"k\":[1,2]}";
  for (int i = 0; i < extra; ++i) out += ",null";
  return out + "]";
}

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
  EXPECT_EQ(r.event->raw->object.at(0).value.array.at(1).text, "2.5");

  auto a = decode_event(array(true));
  ASSERT_TRUE(a.event) << a.error;
  EXPECT_EQ(a.event->kind, EventKind::Boost);
  EXPECT_EQ(a.event->source_software, SourceSoftware::GoToSocial);
  EXPECT_EQ(a.event->visibility, Visibility::Unlisted);
  EXPECT_EQ(a.event->media_count, 3u);
  EXPECT_TRUE(a.event->raw);
  auto b = decode_event(array(false));
  ASSERT_TRUE(b.event) << b.error;
  EXPECT_FALSE(b.event->raw);
}

struct Case {
  std::string name;
  std::string payload;
  bool ok;
};

TEST(DecodeEvent, Table) {
  const auto req = required();
  std::string trailing_comma = object(req);
  trailing_comma.back() = ',';
  trailing_comma += '}';
  std::string seventeen = array(false);
  seventeen.resize(seventeen.rfind(','));
  seventeen += ']';
  std::vector<Case> cases;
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
  }
}

TEST(DecodeEvent, ReportsTheFirstMissingFieldInDeclarationOrder) {
  auto r = decode_event(object(without(without(required(), "visibility"), "kind")));
  EXPECT_EQ(r.error, "missing field `kind`");
}

TEST(DecodeEvent, SummaryNormalisesFilterFields) {
  auto r = decode_event(object(with(required(), "languages", "[\"EN\",\"\\u00c9S\"]")));
  ASSERT_TRUE(r.event);
  EventSummary s = summarize(*r.event);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.author_instance, "node-a.example");
  EXPECT_EQ(s.languages, (std::vector<std::string>{"en", "\xC3\xA9s"}));
}

}  // namespace
}  // namespace qw
