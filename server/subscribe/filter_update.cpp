/*
 * Reads a filter update in one pass over the message and bounds how often updates may come.
 * `parse_filter_update` checks the encoding, then walks the object member by member: the key picks
 * a field of `FilterLists`, and `read_list` fills a local list that is stored only once it was
 * read whole. The first problem ends the parse with an error, so a caller gets a complete set of
 * lists or none. `UpdateRate` keeps a single time point as its state and needs no timer.
 */
#include "subscribe/filter_update.hpp"

#include "json_scanner.hpp"
#include "utf8.hpp"

#include <algorithm>

namespace qw {

std::string close_reason(std::string_view reason) {
  if (reason.size() <= kMaxCloseReason) return std::string(reason);
  // `reason[cut]` exists because the reason is longer than the limit here. If a two-byte character
  // fills bytes 122 and 123, byte 123 is a continuation byte, so the cut moves back to 122 and
  // drops the whole character.
  std::size_t cut = kMaxCloseReason;
  // Back off continuation bytes so the cut falls before a character, not inside one.
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  return std::string(reason.substr(0, cut));
}

namespace {

using List = std::optional<std::vector<std::string>> FilterLists::*;

// Maps a key to a pointer to member, so that one code path in the parser can test and fill
// whichever list the key names. Null means an unknown key; the comparison is exact, case included.
List member_for(std::string_view key) {
  static constexpr std::pair<std::string_view, List> kMembers[] = {
      {"wantedKinds", &FilterLists::wanted_kinds},
      {"wantedLanguages", &FilterLists::wanted_languages},
      {"wantedInstances", &FilterLists::wanted_instances},
      {"excludeInstances", &FilterLists::exclude_instances},
      {"wantedVisibilities", &FilterLists::wanted_visibilities},
  };
  for (const auto& [name, member] : kMembers) {
    if (name == key) return member;
  }
  return nullptr;
}

Error named(std::string_view what, std::string_view key, std::string_view after = "") {
  // The key comes from the client and may be long, so the finished text is cut to fit a close
  // frame.
  return Error(close_reason(std::string(what) + " `" + std::string(key) + "`" + std::string(after)));
}

Error malformed(json::Scanner& s) { return Error("filter update is not valid JSON: " + s.error()); }

// The array of strings at the position, into `out`.
Result<Unit> read_list(json::Scanner& s, std::string_view key, std::vector<std::string>& out) {
  const auto wrong_type = [&] { return named("invalid type for", key, ": expected an array of strings"); };
  if (!s.at('[')) return wrong_type();
  s.advance();
  // An empty array is accepted and leaves `out` empty; the caller still stores it, so the member
  // counts as present.
  if (s.empty_container(']')) return Unit{};
  for (bool done = false; !done;) {
    s.skip_ws();
    if (!s.at('"')) return wrong_type();
    if (!s.string(&out.emplace_back(), true) || !s.after_element(']', done)) return malformed(s);
  }
  return Unit{};
}

}  // namespace

Result<FilterLists> parse_filter_update(std::string_view message) {
  // Checked whole first: the scanner checks strings only, and a reason must name this.
  if (!utf8::valid(message)) return Error("filter update is not valid UTF-8");
  json::Scanner s(message);
  s.skip_ws();
  if (!s.at('{')) return Error("filter update must be a JSON object");
  s.advance();
  FilterLists lists;
  if (!s.empty_container('}')) {
    for (bool done = false; !done;) {
      std::string key;
      if (!s.member_key(&key, true)) return malformed(s);
      const List member = member_for(key);
      if (member == nullptr) return named("unknown field", key);
      // Tests presence rather than content, so `"wantedKinds":[]` followed by a second
      // `wantedKinds` is refused too.
      if ((lists.*member).has_value()) return named("duplicate field", key);
      std::vector<std::string> list;
      if (auto read = read_list(s, key, list); !read) return std::move(read.error());
      lists.*member = std::move(list);
      if (!s.after_element('}', done)) return malformed(s);
    }
  }
  s.skip_ws();
  if (!s.at_end()) return Error("filter update is not valid JSON: trailing characters");
  return lists;
}

// The time one update costs: 60 per minute gives one second. A rate of 0 is raised to 1, which
// avoids a division by zero and allows one update a minute.
UpdateRate::UpdateRate(std::uint64_t per_minute)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)) /
                static_cast<Clock::rep>(std::max<std::uint64_t>(per_minute, 1))) {}

bool UpdateRate::admit(Clock::time_point now) {
  // After a quiet spell `next_` lies in the past; starting from `now` instead keeps idle time from
  // adding up to more than one full burst.
  const Clock::time_point from = std::max(next_, now);
  // Full bucket: `next_` at most one minute ahead of now once this update counts.
  if (from + interval_ - now > std::chrono::minutes(1)) return false;
  // With 2 per minute the interval is 30 s: updates at 0 s move `next_` to 30 s, then 60 s, and a
  // third would reach 90 s and is refused. At 30 s one more fits exactly. A refusal returns before
  // this line, so it costs nothing.
  next_ = from + interval_;
  return true;
}

}  // namespace qw
