#include "event_summary.hpp"

#include "event.hpp"

#include <sstream>

namespace qw::tail {

std::string strip_tags(std::string_view html, std::size_t limit) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
      if (out.size() >= limit && !continuation) return out + "...";
      out.push_back(c == '\n' ? ' ' : c);
    }
  }
  return out;
}

namespace {

// Event text comes from anyone on the network: control characters (C0, DEL and C1) would reach
// the reader's terminal as escape sequences (a new window title, a cleared screen, a faked
// line), so each becomes '?'.
std::string printable(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back('?');
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string summary(std::string_view json) {
  auto r = decode_event(json);
  if (!r.event) return "(not an event: " + r.error + ")";
  const Event& e = *r.event;
  static constexpr const char* kinds[] = {"create", "boost", "edit", "delete"};
  static constexpr const char* visibilities[] = {"public", "unlisted", "other"};
  std::ostringstream out;
  out << kinds[static_cast<int>(e.kind)] << ' ' << visibilities[static_cast<int>(e.visibility)] << " @" << e.account
      << '@' << e.author_instance;
  if (!e.languages.empty()) {
    out << " [";
    for (std::size_t i = 0; i < e.languages.size(); ++i) out << (i ? "," : "") << e.languages[i];
    out << ']';
  }
  if (e.text) out << ": " << strip_tags(*e.text, 100);
  return printable(out.str());
}

}  // namespace qw::tail
