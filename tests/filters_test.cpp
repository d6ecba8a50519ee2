/*
 * Checks how a query string becomes a set of filters and how those filters then judge an event.
 * The tests share no state: each builds its filters with from_query, then looks at the debug text,
 * a single field or the error, or hands the filters to matches together with an event. Most are
 * tables walked by a loop, where an ASSERT on the parse result comes before the filters are read
 * and ends the test if it fails, while a wrong value only records a failure and lets the remaining
 * rows run.
 */
#include "filters.hpp"

#include <gtest/gtest.h>

namespace qw {
namespace {

// Goes through summarize instead of filling an EventSummary by hand, so the matching table runs on
// the form summarize really produces.
EventSummary event(EventKind kind, Visibility vis, std::string author, std::vector<std::string> languages) {
  Event e;
  e.kind = kind;
  e.visibility = vis;
  e.author_instance = std::move(author);
  e.languages = std::move(languages);
  return summarize(e);
}

TEST(FromQuery, DebugFormOfParsedFilters) {
  struct Case {
    const char* query;
    const char* debug;
  };
  // The query is decoded before its lists are split, so %2C separates like a comma. Items are
  // trimmed, unknown names dropped and repeats folded: public,direct,PUBLIC leaves only Public. A
  // list with nothing usable left becomes None, which means no filter, and not an empty set.
  // Languages lose their case beyond ASCII too (ÉS becomes és), but instances only in ASCII, so
  // ÉNODE becomes Énode.
  const std::vector<Case> cases = {
      {"", "Filters { kinds: None, languages: None, include_instances: None, exclude_instances: None, "
           "visibilities: None, compress: false }"},
      {"wantedKinds=create,Boost%20,%20EDIT", "Filters { kinds: Some({Create, Boost, Edit}), languages: None, "
                                             "include_instances: None, exclude_instances: None, visibilities: None, "
                                             "compress: false }"},
      {"wantedKinds=create%2Cboost", "Filters { kinds: Some({Create, Boost}), languages: None, include_instances: "
                                     "None, exclude_instances: None, visibilities: None, compress: false }"},
      {"wantedKinds=create+boost", "Filters { kinds: None, languages: None, include_instances: None, "
                                   "exclude_instances: None, visibilities: None, compress: false }"},
      {"wantedKinds=foo&wantedVisibilities=direct&wantedLanguages=,%20,", "Filters { kinds: None, languages: None, "
       "include_instances: None, exclude_instances: None, visibilities: None, compress: false }"},
      {"wantedKinds=", "Filters { kinds: None, languages: None, include_instances: None, exclude_instances: None, "
                       "visibilities: None, compress: false }"},
      {"wantedVisibilities=public,direct,PUBLIC&compress=1",
       "Filters { kinds: None, languages: None, include_instances: None, exclude_instances: None, visibilities: "
       "Some({Public}), compress: true }"},
      {"wantedLanguages=%C3%89S,en,EN&wantedInstances=%C3%89NODE,Node-A",
       "Filters { kinds: None, languages: Some({\"en\", \"\xC3\xA9s\"}), include_instances: Some({\"node-a\", "
       "\"\xC3\x89node\"}), exclude_instances: None, visibilities: None, compress: false }"},
  };
  for (const auto& c : cases) {
    auto f = from_query(c.query);
    ASSERT_TRUE(f) << c.query;
    EXPECT_EQ(f->debug(), c.debug) << c.query;
  }
}

// After decoding, the value must be exactly 1 or true: tru%65 counts because %65 is e, while TRUE
// and a 1 after a space do not. Other values mean false and are no error.
TEST(FromQuery, CompressVariants) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"compress=1", true},     {"compress=true", true},  {"compress=TRUE", false}, {"compress=yes", false},
      {"compress=%201", false}, {"compress", false},      {"compress=", false},     {"", false},
      {"compress=tru%65", true}, {"x=1&compress=1&y", true},
  };
  for (const auto& [query, want] : cases) {
    auto f = from_query(query);
    ASSERT_TRUE(f) << query;
    EXPECT_EQ(f->compress, want) << query;
  }
}

// Keys are compared after decoding: %4B is K, so wanted%4Binds and wantedKinds are the same key. A
// second compress is refused even though it has no value.
TEST(FromQuery, RepeatedRecognisedKeysAreRefused) {
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"wantedKinds=create&wantedKinds=boost", "duplicate field `wantedKinds`"},
      {"cursor=a&cursor=b", "duplicate field `cursor`"},
      {"compress=1&compress", "duplicate field `compress`"},
      {"wanted%4Binds=a&wantedKinds=b", "duplicate field `wantedKinds`"},
  };
  for (const auto& [query, reason] : refused) {
    auto f = from_query(query);
    ASSERT_FALSE(f) << query;
    EXPECT_EQ(f.error().message(), reason);
  }
  // Unknown keys may repeat, and wantedkinds is one of them because keys are case-sensitive. Empty
  // pairs and broken escapes do not fail the parse either.
  for (const char* query : {"foo=1&foo=2", "cursor=abc", "wantedkinds=a&wantedkinds=b", "&&=&", "%zz=%"}) {
    EXPECT_TRUE(from_query(query)) << query;
  }
}

TEST(FromQuery, CursorIsADecimalTimeOrNothing) {
  const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
      {"cursor=0", 0},
      {"cursor=1700000000000001", 1700000000000001},
      {"cursor=18446744073709551615", UINT64_MAX},
      {"cursor=18446744073709551616", std::nullopt},  // beyond 64 bits
      {"cursor=", std::nullopt},
      {"cursor=abc", std::nullopt},
      {"cursor=-5", std::nullopt},
      {"cursor=%2B5", std::nullopt},  // "+5"
      {"cursor=1.5", std::nullopt},
      {"cursor=%201", std::nullopt},
      {"cursor=0x10", std::nullopt},
      {"", std::nullopt},
  };
  // An unusable cursor still parses successfully and just leaves the field empty. The largest
  // value taken is 2^64 - 1; one more gives nothing instead of wrapping to 0.
  for (const auto& [query, want] : cases) {
    auto f = from_query(query);
    ASSERT_TRUE(f) << query;
    EXPECT_EQ(f->cursor, want) << query;
  }
  // The cursor is no filter: the debug text and matching stay as they were.
  EXPECT_EQ(from_query("cursor=5")->debug(), from_query("")->debug());
}

// The byte FF can't occur in UTF-8, so it turns into U+FFFD, whose encoding is EF BF BD.
TEST(FromQuery, InvalidUtf8IsReplaced) {
  auto f = from_query("wantedLanguages=%FF");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->languages->contains("\xEF\xBF\xBD"));
}

TEST(Matches, Table) {
  struct Case {
    const char* query;
    EventSummary event;
    bool want;
  };
  using K = EventKind;
  using V = Visibility;
  // An exclusion wins over a wanted instance. One matching language is enough, but an event
  // without languages fails a language filter. The event's own instance is not trimmed, so a
  // trailing space prevents a match.
  const std::vector<Case> cases = {
      {"", event(K::Delete, V::Other, "x", {}), true},
      {"wantedKinds=create,boost", event(K::Boost, V::Public, "x", {}), true},
      {"wantedKinds=create,boost", event(K::Edit, V::Public, "x", {}), false},
      {"wantedVisibilities=unlisted", event(K::Create, V::Public, "x", {}), false},
      {"wantedInstances=Node-A", event(K::Create, V::Public, "node-a", {}), true},
      {"wantedInstances=Node-A", event(K::Create, V::Public, "NODE-a", {}), true},
      {"wantedInstances=Node-A", event(K::Create, V::Public, "node-a ", {}), false},
      {"wantedInstances=node-a&excludeInstances=NODE-A", event(K::Create, V::Public, "node-a", {}), false},
      {"excludeInstances=spam.example", event(K::Create, V::Public, "Spam.Example", {}), false},
      {"excludeInstances=spam.example", event(K::Create, V::Public, "ok.example", {}), true},
      {"wantedLanguages=EN", event(K::Create, V::Public, "x", {"de", "En"}), true},
      {"wantedLanguages=EN", event(K::Create, V::Public, "x", {}), false},
      {"wantedLanguages=%C3%89S", event(K::Create, V::Public, "x", {"\xC3\x89s"}), true},
      {"wantedInstances=%C3%89NODE", event(K::Create, V::Public, "\xC3\x89NODE", {}), true},
      {"wantedInstances=%C3%89NODE", event(K::Create, V::Public, "\xC3\xA9node", {}), false},
  };
  for (const auto& c : cases) {
    auto f = from_query(c.query);
    ASSERT_TRUE(f);
    EXPECT_EQ(matches(*f, c.event), c.want) << c.query << " vs " << c.event.author_instance;
  }
}

// Passes the Event itself, without summarize. Instance and language differ from the query in case,
// so this form has to ignore case as well.
TEST(Matches, DecodedEventFormAgrees) {
  Event e;
  e.kind = EventKind::Edit;
  e.author_instance = "Node-A";
  e.languages = {"FR"};
  auto f = from_query("wantedKinds=edit&wantedInstances=node-a&wantedLanguages=fr");
  ASSERT_TRUE(f);
  EXPECT_TRUE(matches(*f, e));
}

}  // namespace
}  // namespace qw
