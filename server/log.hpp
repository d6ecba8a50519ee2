// Structured logging: level, target, fixed message and typed fields, written as one JSON
// line (default) or in a multi-line pretty form. The filter comes from QUARRYWIND_LOG.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qw::log {

// Ordered by verbosity: a record passes when its level is at most the allowed one.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace target {
inline constexpr std::string_view main = "quarrywind_server";
inline constexpr std::string_view ipc_client = "quarrywind_server::ipc_client";
inline constexpr std::string_view ws_server = "quarrywind_server::ws_server";
inline constexpr std::string_view compression = "quarrywind_server::compression";
inline constexpr std::string_view metrics = "quarrywind_server::metrics";
// The optional NATS link: forwarding on a publishing node, the subscription of an edge.
inline constexpr std::string_view nats = "quarrywind_server::nats";
// The HTTP layer shared by both listeners.
inline constexpr std::string_view http = "quarrywind_server::http";
// The optional payload history and replays from it.
inline constexpr std::string_view history = "quarrywind_server::history";
}  // namespace target

// One named field: text (display form) or an unsigned integer.
struct Field {
  Field(std::string_view n, std::string_view text) : name(n), text(text) {}
  Field(std::string_view n, const std::string& text) : name(n), text(text) {}
  Field(std::string_view n, const char* text) : name(n), text(text) {}
  Field(std::string_view n, std::uint64_t number) : name(n), number(number) {}

  std::string_view name;
  std::string_view text;
  std::optional<std::uint64_t> number;
};

// Level filter built from comma-separated directives: "warn", "target=debug", "target".
class Filter {
public:
  // Parses directives strictly; nullopt when any directive is malformed.
  static std::optional<Filter> parse(std::string_view directives);
  // What the service uses for a given value of the filter variable (nullptr when unset):
  // unset, invalid UTF-8 or malformed gives "info"; set but empty enables nothing.
  static Filter from_env(const char* value);
  static Filter info() { return *parse("info"); }

  bool enabled(Level level, std::string_view target) const;
  Level max_level() const { return max_; }

private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;  // most specific first
  Level max_ = Level::Off;
};

enum class Format { Json, Pretty };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const char* file;
  int line;
  std::initializer_list<Field> fields;
};

// Formatting, exposed for tests; `timestamp` is the RFC 3339 text with microseconds.
void format_json(std::string& out, const Record& r, std::string_view timestamp);
void format_pretty(std::string& out, const Record& r, std::string_view timestamp, bool color);
std::string utc_timestamp();

struct Settings {
  Filter filter = Filter::info();
  Format format = Format::Json;
  bool color = true;
  int fd = 1;  // standard output
};

// Reads QUARRYWIND_LOG, QUARRYWIND_LOG_FORMAT and NO_COLOR.
Settings settings_from_env();

// Installs the process-wide logger; a second installation is a fatal fault.
void install(Settings settings);

namespace detail {
extern Level max_level;  // Off until installed
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  return level <= detail::max_level && detail::enabled_slow(level, target);
}

void emit(const Record& record);

}  // namespace qw::log

// Fields are evaluated only when the record passes the filter.
#define QW_LOG(level, target, message, ...)                                               \
  do {                                                                                    \
    if (::qw::log::enabled((level), (target)))                                            \
      ::qw::log::emit(::qw::log::Record{(level), (target), (message), __FILE__, __LINE__, \
                                        {__VA_ARGS__}});                                  \
  } while (0)

#define QW_ERROR(target, message, ...) QW_LOG(::qw::log::Level::Error, target, message, __VA_ARGS__)
#define QW_WARN(target, message, ...) QW_LOG(::qw::log::Level::Warn, target, message, __VA_ARGS__)
#define QW_INFO(target, message, ...) QW_LOG(::qw::log::Level::Info, target, message, __VA_ARGS__)
#define QW_DEBUG(target, message, ...) QW_LOG(::qw::log::Level::Debug, target, message, __VA_ARGS__)
#define QW_TRACE(target, message, ...) QW_LOG(::qw::log::Level::Trace, target, message, __VA_ARGS__)
