// The tools' command lines end the way quarrywind-server's does: help and version on standard
// output with status 0, a usage error on standard error with status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>

namespace qw::tools {

// Adds -V,--version ("{program} {version}", the service's version) and parses. nullopt: run;
// otherwise the status to exit with, after the help, the version or the error was printed.
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv);

}  // namespace qw::tools
