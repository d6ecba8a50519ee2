/*
 * Turns payloads into event-stream text and reads history ids back. `event` reserves room once,
 * then appends the id line and the data lines in that order; `append_data` also writes the blank
 * line that ends the event, so nothing may be appended to an event after it.
 */
#include "subscribe/event_stream.hpp"

#include <charconv>
#include <cstring>

namespace qw::event_stream {

void append_data(std::string& out, std::string_view payload) {
  // Nearly every payload is one line: two vectorised searches find that out.
  if (std::memchr(payload.data(), '\n', payload.size()) == nullptr &&
      std::memchr(payload.data(), '\r', payload.size()) == nullptr) {
    // The 8 covers "data: " (6) and the two line feeds.
    out.reserve(out.size() + payload.size() + 8);
    out += "data: ";
    out += payload;
    out += "\n\n";
    return;
  }
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = payload.find_first_of("\r\n", at);
    out += "data: ";
    out.append(payload.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    out += '\n';
    // Checked after the line is written, so a payload ending in a line break still yields a last,
    // empty `data` line: "a\n" gives "data: a" and "data: ".
    if (end == std::string_view::npos) break;
    // CRLF is skipped as one break: in "a\r\nb" `end` is 1 and the next line starts at 3.
    at = end + (payload[end] == '\r' && end + 1 < payload.size() && payload[end + 1] == '\n' ? 2 : 1);
  }
  out += '\n';
}

void append_id_line(std::string& out, const Ids& ids, std::uint64_t position) {
  // The largest 64-bit value has 20 digits, so `to_chars` cannot run out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, position + ids.offset).ptr;
  out += "id: ";
  out += ids.prefix;
  out.append(digits, end);
  out += '\n';
}

std::string event(const Ids& ids, std::uint64_t position, std::string_view payload) {
  std::string out;
  out.reserve(Ids::kMaxLine + payload.size() + 8);
  append_id_line(out, ids, position);
  append_data(out, payload);
  return out;
}

std::optional<std::uint64_t> history_seq_of(std::string_view id) {
  if (id.size() < 2 || id.front() != Ids::kHistory) return std::nullopt;
  id.remove_prefix(1);
  std::uint64_t seq = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), seq);
  // A number past 64 bits sets `error`; leftover text, as in "h12x", leaves `end` short of the
  // id's end.
  if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return seq;
}

}  // namespace qw::event_stream
