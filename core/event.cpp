#include "event.hpp"

#include "json_scanner.hpp"
#include "text.hpp"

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

// The event record read from JSON: which member goes to which field, what each field's value
// must be, and the two forms of the record. The JSON itself is read by the scanner.
class Decoder {
public:
  // What the decoder keeps of the record: all of it, or only the fields of the filter summary
  // (kind, visibility, author_instance, languages). Both check every byte the same way.
  enum class Keep : std::uint8_t { record, summary_fields };

  Decoder(std::string_view s, Keep keep) : in_(s), keep_(keep) {}

  // Decodes into `event`; on failure, error() tells why.
  bool run(Event& event) {
    in_.skip_ws();
    bool ok;
    if (in_.at_end()) {
      ok = in_.fail("empty payload");
    } else if (in_.at('{')) {
      ok = object(event);
    } else if (in_.at('[')) {
      ok = sequence(event);
    } else {
      ok = in_.fail("expected an object");
    }
    if (ok) {
      in_.skip_ws();
      if (!in_.at_end()) ok = in_.fail("trailing characters");
    }
    return ok;
  }

  std::string& error() { return in_.error(); }

private:
  // Where a field's value goes: into the record, or nowhere when only the summary is wanted.
  template <class T>
  T* kept(T& field) {
    return keep_ == Keep::record ? &field : nullptr;
  }

  // Field texts are checked for UTF-8 and lone surrogates whether or not they are kept.
  bool kept_string(std::string* out) {
    if (!in_.at('"')) return in_.fail("invalid type: expected a string");
    return in_.string(out, true);
  }

  bool optional_string(std::optional<std::string>* out) {
    if (in_.at('n')) {
      if (out != nullptr) out->reset();
      return in_.literal("null");
    }
    if (out == nullptr) return kept_string(nullptr);
    out->emplace();
    return kept_string(&**out);
  }

  bool string_list(std::vector<std::string>* out, int depth) {
    if (!in_.at('[')) return in_.fail("invalid type: expected a sequence of strings");
    if (depth > json::kMaxDepth) return in_.fail("recursion limit exceeded");
    in_.advance();
    if (out != nullptr) out->clear();
    if (in_.empty_container(']')) return true;
    // A kept list is read twice: checked and counted first, so that it is stored with one
    // allocation of the exact size however many entries it has.
    const char* const first = in_.position();
    std::size_t count;
    if (!list_entries(nullptr, count)) return false;
    if (out == nullptr) return true;
    in_.rewind(first);
    out->reserve(count);
    return list_entries(out, count);
  }

  // The entries of a list of strings up to its closing bracket, each checked as kept text and
  // appended to `out` when given.
  bool list_entries(std::vector<std::string>* out, std::size_t& count) {
    count = 0;
    for (bool done = false; !done; ++count) {
      in_.skip_ws();
      if (!kept_string(out != nullptr ? &out->emplace_back() : nullptr) || !in_.after_element(']', done)) return false;
    }
    return true;
  }

  template <class Enum>
  bool enumeration(Enum& out, std::optional<Enum> (*from)(std::string_view)) {
    if (!kept_string(&scratch_)) return false;
    auto v = from(scratch_);
    if (!v) return in_.fail("unknown variant");
    out = *v;
    return true;
  }

  bool unsigned_integer(std::uint64_t& out, std::uint64_t max) {
    if (!in_.at_number()) return in_.fail("invalid type: expected an unsigned integer");
    std::string_view lexeme;
    bool plain, negative;
    if (!in_.number(lexeme, plain, negative)) return false;
    if (negative || !plain) return in_.fail("invalid value: expected an unsigned integer");
    std::uint64_t v = 0;
    for (char c : lexeme) {
      auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (max - d) / 10) return in_.fail("integer out of range");
      v = v * 10 + d;
    }
    out = v;
    return true;
  }

  // `raw`: null for none; anything else checked in full, and built only when the record is
  // kept.
  bool raw(std::optional<JsonValue>& out) {
    if (in_.at('n')) {
      out.reset();
      return in_.literal("null");
    }
    if (keep_ == Keep::summary_fields) {
      json::CheckSink check;
      return in_.value(check, 2);
    }
    json::TreeSink tree(out.emplace());
    return in_.value(tree, 2);
  }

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
        if (in_.at('t')) {
          e.sensitive = true;
          return in_.literal("true");
        }
        if (in_.at('f')) {
          e.sensitive = false;
          return in_.literal("false");
        }
        return in_.fail("invalid type: expected a boolean");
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
    return in_.fail("unknown field");
  }

  // The object form: members in any order, unknown ones skipped, each field at most once.
  bool object(Event& e) {
    in_.advance();
    std::uint32_t seen = 0;
    if (!in_.empty_container('}')) {
      for (bool done = false; !done;) {
        if (!in_.member_key(&scratch_, false)) return false;
        const int f = field_index(scratch_);
        if (f < 0) {
          if (!in_.skip_value()) return false;
        } else {
          if (seen & (1u << f)) return in_.fail("duplicate field `" + std::string(kFieldNames[f]) + "`");
          seen |= 1u << f;
          if (!field(f, e)) return false;
        }
        if (!in_.after_element('}', done)) return false;
      }
    }
    for (int f = 0; f < kFieldCount; ++f) {
      if (kRequired[f] && !(seen & (1u << f))) return in_.fail("missing field `" + std::string(kFieldNames[f]) + "`");
    }
    return true;
  }

  // The array form: the field values in declaration order; only `raw` may be left off.
  bool sequence(Event& e) {
    in_.advance();
    for (int f = 0; f < kFieldCount; ++f) {
      in_.skip_ws();
      if (f > 0) {
        if (in_.at(']')) {
          if (f == f_raw) break;
          return in_.fail("invalid length: expected 18 or 19 elements");
        }
        if (!in_.at(',')) return in_.fail("expected , or ]");
        in_.advance();
        in_.skip_ws();
      } else if (in_.at(']')) {
        return in_.fail("invalid length: expected 18 or 19 elements");
      }
      if (!field(f, e)) return false;
    }
    in_.skip_ws();
    if (!in_.at(']')) return in_.fail("invalid length: expected 18 or 19 elements");
    in_.advance();
    return true;
  }

  json::Scanner in_;
  const Keep keep_;
  std::string scratch_;  // record keys and enumeration values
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
