// A subscriber's filter update without a connection: what a message means, why one is
// refused, and how often updates may come.
#include "subscribe/filter_update.hpp"

#include <gtest/gtest.h>

namespace qw {
namespace {

using namespace std::chrono_literals;

// An update's lists mean what the same values mean in the query.
TEST(FilterUpdate, MeansWhatTheSameQueryMeans) {
  const struct {
    std::string update;
    std::string query;
  } cases[] = {
      {"{}", ""},
      {R"( { "wantedKinds" : [ "Create", " edit ", "" ] } )", "wantedKinds=Create,%20edit%20,"},
      {R"({"wantedKinds":["nonsense"]})", "wantedKinds=nonsense"},
      {R"({"wantedKinds":[]})", "wantedKinds="},
      {R"({"wantedVisibilities":["PUBLIC","other"],"wantedLanguages":["EN","pt-BR"]})",
       "wantedVisibilities=PUBLIC,other&wantedLanguages=EN,pt-BR"},
      {R"({"wantedInstances":["Node-A.example","node\u002Db.example"],"excludeInstances":["Spam.example"]})",
       "wantedInstances=Node-A.example,node-b.example&excludeInstances=Spam.example"},
  };
  // A connection keeps its message form and resume point whatever the update says.
  const Filters base = *from_query("compress=1&cursor=42&wantedKinds=delete&wantedLanguages=fr");
  for (const auto& c : cases) {
    auto lists = parse_filter_update(c.update);
    ASSERT_TRUE(lists) << c.update << ": " << lists.error().message();
    Filters expected = *from_query(c.query);
    expected.compress = true;
    const Filters updated = with_lists(base, *lists);
    EXPECT_EQ(updated.debug(), expected.debug()) << c.update;
    EXPECT_EQ(updated.cursor, base.cursor);
  }
}

TEST(FilterUpdate, RefusalsNameTheProblem) {
  const std::string long_key(300, 'k');
  const struct {
    std::string update;
    std::string reason;
  } cases[] = {
      {"", "filter update must be a JSON object"},
      {R"(["create"])", "filter update must be a JSON object"},
      {"{", "filter update is not valid JSON: expected a key"},
      {R"({"wantedKinds":["create"])", "filter update is not valid JSON: expected , or }"},
      {R"({"wantedKinds":["create"})", "filter update is not valid JSON: expected , or ]"},
      {R"({"wantedKinds":["create"]} {})", "filter update is not valid JSON: trailing characters"},
      {R"({"wantedKinds":["\ud800"]})", "filter update is not valid JSON: lone leading surrogate"},
      {"{\"wantedKinds\":[\"\xC3\x28\"]}", "filter update is not valid UTF-8"},
      {R"({"colour":["red"]})", "unknown field `colour`"},
      {R"({"cursor":["1"]})", "unknown field `cursor`"},  // the query's other keys are not filters
      {R"({"wantedKinds":["create"],"wantedKinds":["edit"]})", "duplicate field `wantedKinds`"},
      {R"({"wantedKinds":"create"})", "invalid type for `wantedKinds`: expected an array of strings"},
      {R"({"excludeInstances":null})", "invalid type for `excludeInstances`: expected an array of strings"},
      {R"({"wantedLanguages":["en",1]})", "invalid type for `wantedLanguages`: expected an array of strings"},
      {R"({"wantedVisibilities":[["public"]]})", "invalid type for `wantedVisibilities`: expected an array of strings"},
      {"{\"" + long_key + "\":[]}", ("unknown field `" + long_key).substr(0, kMaxCloseReason)},
  };
  for (const auto& c : cases) {
    auto lists = parse_filter_update(c.update);
    ASSERT_FALSE(lists) << c.update;
    EXPECT_EQ(lists.error().message(), c.reason) << c.update;
    EXPECT_LE(lists.error().message().size(), kMaxCloseReason);
  }
}

TEST(FilterUpdate, CloseReasonsAreCutBetweenCharacters) {
  const std::string fits(kMaxCloseReason, 'a');
  EXPECT_EQ(close_reason(fits), fits);
  // "é" would straddle the limit: it goes whole.
  EXPECT_EQ(close_reason(std::string(kMaxCloseReason - 1, 'a') + "\xC3\xA9"), std::string(kMaxCloseReason - 1, 'a'));
}

TEST(UpdateRate, ARunOfPerMinuteThenOneEveryShare) {
  const UpdateRate::Clock::time_point t0{};
  UpdateRate rate(3);  // a run of 3, then one every 20 s
  const struct {
    std::chrono::seconds at;
    bool admitted;
  } steps[] = {
      {0s, true}, {0s, true}, {1s, true}, {2s, false},  // the run is spent
      {20s, true}, {21s, false},                       // one back after a share of the minute
      {100s, true}, {100s, true}, {100s, true}, {100s, false},  // a quiet minute fills it again
  };
  for (const auto& step : steps) EXPECT_EQ(rate.admit(t0 + step.at), step.admitted) << step.at.count() << " s";
}

}  // namespace
}  // namespace qw
