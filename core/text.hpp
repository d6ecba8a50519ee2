// Text normalisation used by the filters: case mapping and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace qw::text {

// Lower-cases the ASCII letters A-Z only.
std::string ascii_lower(std::string_view s);

// The full Unicode lower-case mapping (as for a string, not per character: final sigma
// and expanding mappings apply). Input must be valid UTF-8.
std::string unicode_lower(std::string_view s);

// Removes Unicode White_Space from both ends. Input must be valid UTF-8.
std::string_view trim_white_space(std::string_view s);

// How control characters are written inside quotes: the way error messages and the filters'
// debug form show text ("a\"b", "\n", "\u{1}"), or as a JSON string ("\u0001").
enum class Quoting { debug, json };

// A string in double quotes with quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view s, Quoting quoting = Quoting::debug);

}  // namespace qw::text
