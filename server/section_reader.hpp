// What a section of the configuration declares to be read by: a function from its table in
// the TOML document to its settings, failing with a message and a place (toml_reader.hpp).
// Light on purpose: the settings headers that include it are included widely.
#pragma once

#include <toml++/impl/forward_declarations.h>

#include <optional>

namespace qw::toml_reader {

struct MapError;
using Outcome = std::optional<MapError>;

}  // namespace qw::toml_reader
