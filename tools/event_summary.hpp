// The one-line human form of an event that quarrywind-tail --summary prints.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qw::tail {

// "create public @alice@social.example [de]: text without its tags...", the text cut to about
// 100 bytes; "(not an event: reason)" for a payload that does not decode.
std::string summary(std::string_view json);

// The text of an HTML fragment without its tags, on one line. Longer than `limit` bytes, it is
// cut at the first character that starts after them, never inside one, and ends in "...".
std::string strip_tags(std::string_view html, std::size_t limit);

}  // namespace qw::tail
