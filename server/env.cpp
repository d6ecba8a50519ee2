/*
 * Reads a bounded whole number from the environment: unset or empty text gives an empty optional,
 * and text that does not parse or lies out of range an error quoting it.
 */
#include "env.hpp"

#include "text.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace qw::env {

Result<std::optional<std::uint64_t>> whole_number(const char* name, std::uint64_t low, std::uint64_t high) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::optional<std::uint64_t>{};
  const std::string_view text(raw);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end rejects trailing text: "12x" parses as 12 without an error code.
  if (ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high) {
    return std::optional<std::uint64_t>{value};
  }
  std::string found;
  text::append_quoted(found, text);
  return Error("expected a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ", found " +
               found)
      .context(std::string("invalid environment variable ") + name);
}

}  // namespace qw::env
