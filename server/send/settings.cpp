/*
 * Turns the configuration's send table into a SendSection, returning nullopt when it succeeds and
 * otherwise the first error it meets.
 */
#include "send/settings.hpp"

#include "toml_reader.hpp"

#include "text.hpp"

namespace qw {

using namespace toml_reader;

Outcome read_send_section(const toml::node& n, SendSection& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return invalid_type(n, "struct Send");
  // Set before the keys are read, so an empty table also counts as written, with the backend left
  // at its default.
  out.present = true;
  static constexpr std::string_view kExpected = "one of `auto`, `io_uring`, `sendmsg`";
  for (const auto& [key, value] : members_in_order(*t)) {
    // Other keys are passed over here without an error.
    if (key != "backend") continue;
    std::string name;
    if (auto e = read_string(*value, name, kExpected)) return e;
    if (name == "auto") out.backend = SendBackendSetting::automatic;
    else if (name == "io_uring") out.backend = SendBackendSetting::io_uring;
    else if (name == "sendmsg") out.backend = SendBackendSetting::sendmsg;
    else {
      std::string found;
      text::append_quoted(found, name);
      return MapError{"unknown variant " + found + ", expected " + std::string(kExpected), value->source()};
    }
  }
  return std::nullopt;
}

}  // namespace qw
