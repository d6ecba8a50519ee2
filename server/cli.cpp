/*
 * Maps a command line to either the arguments of a run or an exit status with its text, leaving
 * the printing and exiting to the caller.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>

namespace qw {

std::variant<Args, CliExit> parse_args(int argc, const char* const* argv) {
  CLI::App app(kDescription, "quarrywind-server");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("quarrywind-server ") + kVersion, "Print version");
  app.allow_extras(false);

  std::string env_note = "[env: QUARRYWIND_CONFIG";
  if (const char* env = std::getenv("QUARRYWIND_CONFIG")) env_note += std::string("=") + env;
  env_note += "]";

  Args args;
  // Set before parsing, because CLI11 writes to the bound string just when the flag or the
  // variable supplies a value; the flag wins over the variable.
  args.config = kDefaultConfigPath;
  app.add_option("--config", args.config,
                 "Path of the configuration file " + env_note + " [default: " + kDefaultConfigPath + "]")
      ->type_name("<CONFIG>")
      // The description names the variable with its value; CLI11's "(Env:...)" would name it twice.
      ->option_text("<CONFIG>")
      ->envname("QUARRYWIND_CONFIG")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // CLI11 signals help and version with exceptions derived from ParseError, so their handlers must
  // precede the general one, which would turn them into status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help()};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, std::string(e.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    return CliExit{2, std::string("error: ") + e.what() +
                          "\n\nUsage: quarrywind-server [--config <CONFIG>]\n\n"
                          "For more information, try '--help'.\n"};
  }
  return args;
}

}  // namespace qw
