// The normalized event record and its strict JSON decoder.
#pragma once

#include "json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qw {

enum class EventKind : std::uint8_t { Create, Boost, Edit, Delete };
enum class Visibility : std::uint8_t { Public, Unlisted, Other };
enum class SourceSoftware : std::uint8_t { Mastodon, Pleroma, Akkoma, GoToSocial, Misskey, Pixelfed, Unknown };

// Enumerator names as shown in debug output ("Create", "Public", ...).
std::string_view name_of(EventKind k);
std::string_view name_of(Visibility v);
// The JSON forms ("create", "public", ...); nullopt for anything else.
std::optional<EventKind> event_kind_from(std::string_view s);
std::optional<Visibility> visibility_from(std::string_view s);
std::optional<SourceSoftware> source_software_from(std::string_view s);

struct Event {
  std::uint64_t time_us = 0;
  EventKind kind = EventKind::Create;
  std::string source_instance;
  std::string author_instance;
  std::string account;
  SourceSoftware source_software = SourceSoftware::Unknown;
  std::string url;
  std::string id;
  std::optional<std::string> in_reply_to_url;
  std::optional<std::string> boost_of_url;
  std::optional<std::string> text;
  std::vector<std::string> languages;
  bool sensitive = false;
  std::optional<std::string> spoiler_text;
  Visibility visibility = Visibility::Public;
  std::vector<std::string> tags;
  std::vector<std::string> mention_handles;
  std::uint32_t media_count = 0;
  std::optional<JsonValue> raw;
};

struct DecodeResult {
  std::optional<Event> event;
  std::string error;  // a short diagnostic when decoding failed
};

// The fields the subscription filters look at, normalised once per payload: the author's
// instance with ASCII letters lower-cased, the languages with the full Unicode mapping.
struct EventSummary {
  bool valid = false;  // false when the payload does not decode
  EventKind kind = EventKind::Create;
  Visibility visibility = Visibility::Public;
  std::string author_instance;
  std::vector<std::string> languages;
  std::uint64_t time_us = 0;  // as the translator set it; the history indexes by it

  bool operator==(const EventSummary&) const = default;
};

EventSummary summarize(const Event& event);

// The summary of a payload, as summarize(*decode_event(payload).event) when that decodes and
// invalid when it does not, with exactly the same checks; but `raw` and the fields the summary
// does not need are only validated, never built. Linear time; memory bounded by what the
// summary keeps. Pure; never throws.
EventSummary summarize_payload(std::string_view payload);
// The same; when the payload does not decode, `error` (if given) names why.
EventSummary summarize_payload(std::string_view payload, std::string* error);

// Decodes one payload: a JSON object (or the 18/19-element array form) with optional JSON
// white space around it and nothing else. Pure; never throws.
DecodeResult decode_event(std::string_view payload);

}  // namespace qw
