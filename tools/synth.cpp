/*
 * Builds JSON events from weighted tables and word lists, with a single random engine behind all
 * the choices. EventGenerator::next writes the fields in a fixed order, taking each value from
 * pick, instance, sentence or a direct draw. Strings are pasted in without escaping, so whatever
 * the tables hold must already be valid inside a JSON string. Every draw advances the engine, so
 * adding, removing or moving one changes the events that follow for a given seed.
 */
#include "synth.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

namespace qw::synth {

namespace {

// A weight counts relative to its table's sum. The tables below each add up to 100, so theirs read
// as percentages.
struct Weighted {
  std::string_view value;
  unsigned weight;
};

// Draws a number below the sum of the weights and walks the table, subtracting each weight it
// passes. For kKinds a draw of 75 is not below 70, leaves 5, and 5 is below 16, so the result is
// "boost". The weights must not all be zero, as the sum is a divisor.
template <std::size_t N>
std::string_view pick(std::mt19937_64& rng, const std::array<Weighted, N>& table) {
  unsigned total = 0;
  for (const auto& w : table) total += w.weight;
  unsigned r = static_cast<unsigned>(rng() % total);
  for (const auto& w : table) {
    if (r < w.weight) return w.value;
    r -= w.weight;
  }
  // The draw is below the sum, so the loop has returned by now; this line only gives every path a
  // value.
  return table.back().value;
}

constexpr std::array<Weighted, 4> kKinds = {{{"create", 70}, {"boost", 16}, {"edit", 8}, {"delete", 6}}};
constexpr std::array<Weighted, 3> kVisibilities = {{{"public", 74}, {"unlisted", 21}, {"other", 5}}};
constexpr std::array<Weighted, 7> kSoftware = {{{"mastodon", 70},
                                                {"pleroma", 6},
                                                {"akkoma", 5},
                                                {"go_to_social", 5},
                                                {"misskey", 8},
                                                {"pixelfed", 4},
                                                {"unknown", 2}}};
// The empty entry makes next write an empty languages array, and "EN" differs from "en" only in
// case, so consumers meet both forms.
constexpr std::array<Weighted, 10> kLanguages = {{{"en", 46},
                                                  {"de", 10},
                                                  {"ja", 10},
                                                  {"es", 7},
                                                  {"fr", 6},
                                                  {"pt", 5},
                                                  {"nl", 3},
                                                  {"it", 3},
                                                  {"EN", 1},
                                                  {"", 9}}};

// Order matters: instance() favours the first four entries.
constexpr std::array<std::string_view, 24> kInstances = {
    "mastodon.example",     "social.example.org", "fedi.example.net",   "toot.example",      "chaos.example",
    "photos.example",       "misskey.example.jp", "akko.example.de",    "gts.example.io",    "pleroma.example",
    "hachyderm.example",    "fosstodon.example",  "sciences.example",   "art.example.social", "news.example.com",
    "tech.example.dev",     "Mixed-Case.Example", "kitchen.example",    "birds.example",     "trains.example",
    "university.example.edu", "city.example.gov", "music.example.fm",  "small.example"};

// "the" is listed twice and so comes up twice as often as the other words.
constexpr std::array<std::string_view, 16> kWords = {
    "the",     "federation", "is",       "quiet",  "today",    "new",     "release", "of",
    "photos",  "from",       "the",      "garden", "thread",   "about",   "trains",  "coffee"};

// The quotes and the line break are already JSON escapes, a backslash followed by a quote or an n,
// because next adds none. The second literal is split since a hex escape would otherwise swallow
// the 'b' and 'e' of "ber" as further digits.
constexpr std::array<std::string_view, 8> kFlavour = {
    "caf\xC3\xA9", "\xC3\xBC" "ber", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xF0\x9F\x9A\x82", "na\xC3\xAFve",
    "\\\"quoted\\\"", "line\\nbreak", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"};

std::string_view instance(std::mt19937_64& rng) {
  // A few large instances carry most of the traffic.
  std::size_t i = rng() % 100 < 60 ? rng() % 4 : rng() % kInstances.size();
  // Each of the first four gets 15% from the favoured draw and about 1.7% from the general one,
  // together about two thirds of all picks.
  return kInstances[i];
}

// Adds whole words until the text has at least `target` bytes, so it can run over by part of a
// word. About one word in nine comes from kFlavour.
std::string sentence(std::mt19937_64& rng, std::size_t target) {
  std::string s;
  while (s.size() < target) {
    if (!s.empty()) s += ' ';
    s += rng() % 9 == 0 ? kFlavour[rng() % kFlavour.size()] : kWords[rng() % kWords.size()];
  }
  return s;
}

}  // namespace

std::uint64_t now_us() {
  // The system clock is used because time_us counts from the Unix epoch, which a steady clock does
  // not.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string EventGenerator::next(std::uint64_t time_us) {
  const std::uint64_t serial = ++serial_;
  const std::string_view kind = pick(rng_, kKinds);
  const std::string_view author = instance(rng_);
  // One event in three takes its author's instance as source outright; the others draw one, which
  // may turn out to be the same.
  const std::string_view source = rng_() % 3 == 0 ? author : instance(rng_);
  const std::string account = "user" + std::to_string(rng_() % 5000);
  // The step of 7919 is larger than the random part, at most 999, so IDs rise with every event and
  // never repeat within a generator. Serial 1 with a random part of 500 ends in 8419.
  const std::string id = std::to_string(110000000000000000ULL + serial * 7919 + rng_() % 1000);
  const std::string url = "https://" + std::string(author) + "/@" + account + "/" + id;

  std::string e;
  e.reserve(2048);
  e += "{\"time_us\":" + std::to_string(time_us);
  e += ",\"kind\":\"" + std::string(kind) + "\"";
  e += ",\"source_instance\":\"" + std::string(source) + "\"";
  e += ",\"author_instance\":\"" + std::string(author) + "\"";
  e += ",\"account\":\"" + account + "\"";
  e += ",\"source_software\":\"" + std::string(pick(rng_, kSoftware)) + "\"";
  e += ",\"url\":\"" + url + "\"";
  e += ",\"id\":\"" + id + "\"";
  e += rng_() % 4 == 0 ? ",\"in_reply_to_url\":\"https://" + std::string(instance(rng_)) + "/@someone/" +
                             std::to_string(rng_() % 1000000) + "\""
                       : ",\"in_reply_to_url\":null";
  e += kind == "boost" ? ",\"boost_of_url\":\"https://" + std::string(instance(rng_)) + "/@other/" +
                             std::to_string(rng_() % 1000000) + "\""
                       : ",\"boost_of_url\":null";
  // Text sized so that whole events fall between about 600 and 2000 bytes.
  const std::size_t text_len = 150 + rng_() % 1100;
  // A delete carries no text, though its length has been drawn already.
  e += kind == "delete" ? ",\"text\":null" : ",\"text\":\"<p>" + sentence(rng_, text_len) + "</p>\"";
  const std::string_view language = pick(rng_, kLanguages);
  e += language.empty() ? ",\"languages\":[]" : ",\"languages\":[\"" + std::string(language) + "\"]";
  const bool sensitive = rng_() % 10 == 0;
  e += sensitive ? ",\"sensitive\":true" : ",\"sensitive\":false";
  e += sensitive ? ",\"spoiler_text\":\"" + sentence(rng_, 20) + "\"" : ",\"spoiler_text\":null";
  e += ",\"visibility\":\"" + std::string(pick(rng_, kVisibilities)) + "\"";
  e += ",\"tags\":[";
  // n is drawn once, in the loop's initialiser, and gives 0 to 3 tags; a draw in the condition
  // would change the limit on every pass. The comma goes before each tag but the first.
  for (std::uint64_t i = 0, n = rng_() % 4; i < n; ++i) e += (i ? ",\"" : "\"") + std::string(kWords[rng_() % kWords.size()]) + "\"";
  e += "],\"mention_handles\":[";
  for (std::uint64_t i = 0, n = rng_() % 3; i < n; ++i) {
    e += (i ? ",\"@" : "\"@") + std::string("friend") + std::to_string(rng_() % 300) + "@" + std::string(instance(rng_)) + "\"";
  }
  // One event in five has media, from 1 to 4 items; the rest say 0.
  e += "],\"media_count\":" + std::to_string(rng_() % 5 == 0 ? rng_() % 4 + 1 : 0);
  // A third of the events carry a nested object with an array, a boolean and a fraction, so that
  // readers have to cope with more than flat fields.
  if (rng_() % 3 == 0) {
    e += ",\"raw\":{\"emojis\":[{\"shortcode\":\"blobcat\",\"static\":true}],\"card\":{\"title\":\"" +
         sentence(rng_, 30) + "\",\"width\":640,\"height\":360,\"ratio\":1.7777}}";
  } else {
    e += ",\"raw\":null";
  }
  e += "}";
  return e;
}

}  // namespace qw::synth
