// Numeric settings read from the environment: checked once at start-up, so a value the
// service cannot honour ends start-up with a report instead of misbehaving later.
#pragma once

#include "error.hpp"

#include <cstdint>
#include <optional>

namespace qw::env {

// The value of variable `name` as a whole number in [low, high]; nullopt when the variable is
// unset or empty. Anything else (a sign, a fraction, text, an out-of-range number) is an error
// naming the variable.
Result<std::optional<std::uint64_t>> whole_number(const char* name, std::uint64_t low, std::uint64_t high);

}  // namespace qw::env
