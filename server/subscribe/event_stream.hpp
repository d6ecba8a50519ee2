// The event stream (text/event-stream) without I/O: how a payload becomes one event, how
// events are numbered, and what a reconnecting client's Last-Event-ID names.
//
// Each event is "id: <id>\n", then the payload's lines each as "data: <line>\n", then "\n".
// A client's parser splits at CR, LF and CRLF alike and joins the `data` lines with LF, so a
// payload's LF comes back exactly and its CR or CRLF comes back as LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qw::event_stream {

// A comment: sent when nothing else was for a while, so that proxies keep the stream open.
inline constexpr std::string_view kHeartbeat = ":\n\n";

// The `data` lines of a payload and the blank line that ends its event.
void append_data(std::string& out, std::string_view payload);

// How events are numbered. With a history, an id is "h" and the payload's history sequence
// number, which a later Last-Event-ID resumes after; without, "r" and its ring position,
// which names the event only for this run of the service.
struct Ids {
  char prefix = 'r';
  std::uint64_t offset = 0;  // added to a ring position, modulo 2^64

  static constexpr char kHistory = 'h';
  static constexpr char kRing = 'r';
  // The longest "id: ...\n" line.
  static constexpr std::size_t kMaxLine = 4 + 1 + 20 + 1;
};

// Appends "id: <id>\n" for the item at ring position `position`.
void append_id_line(std::string& out, const Ids& ids, std::uint64_t position);

// The whole event: its id line, then its `data` lines. Every stream numbers an item alike, so
// this is made once per payload and sent by every stream as one piece.
std::string event(const Ids& ids, std::uint64_t position, std::string_view payload);

// The history sequence number a Last-Event-ID names: "h" then decimal digits, within 64 bits.
// Nothing for anything else (another server's id, or a ring position).
std::optional<std::uint64_t> history_seq_of(std::string_view last_event_id);

}  // namespace qw::event_stream
