#include "command_line.hpp"

#include "cli.hpp"

namespace qw::tools {

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  app.set_version_flag("-V,--version", app.get_name() + " " + kVersion, "Print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's own statuses (105, 109, ...) would break the promise of 2 for usage errors.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

}  // namespace qw::tools
