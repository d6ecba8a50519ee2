// The command line: quarrywind-server [--config <CONFIG>].
#pragma once

#include <string>
#include <variant>

namespace qw {

struct Args {
  std::string config;  // an operating-system path, used exactly as given
};

inline constexpr const char* kDefaultConfigPath = "/etc/quarrywind/quarrywind.toml";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDescription =
    "Reads normalized events from UDS, serves them over WebSocket with optional zstd-dict compression.";

// What the process does when the command line does not name a run: print `text` to
// standard output (help, version; status 0) or to standard error (usage error; status 2).
struct CliExit {
  int status;
  std::string text;
};

// Parses argv; QUARRYWIND_CONFIG is read from the environment when --config is absent.
std::variant<Args, CliExit> parse_args(int argc, const char* const* argv);

}  // namespace qw
