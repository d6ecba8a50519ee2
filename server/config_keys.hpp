// Every key of the configuration file that the service reads, by its dotted path: the one list
// that a check of an operator's file compares against (the loader skips keys it does not read).
#pragma once

#include <span>
#include <string_view>

namespace qw::config_keys {

enum class Kind {
  table,   // holds keys of its own, listed here too
  value,   // a string, number, boolean or array
  opaque,  // any value, whatever it holds is accepted and not read (`translator`)
};

struct Key {
  std::string_view path;  // "server.metrics.bind"
  Kind kind;
};

// In the order the example configuration shows them.
std::span<const Key> all();

// The key at `path`, or nullptr when the service does not read it.
const Key* find(std::string_view path);

}  // namespace qw::config_keys
