/*
 * Decides which log records pass, formats them and writes them to one descriptor for the whole
 * process. Environment text becomes a filter inside a settings object, and install() publishes
 * that object along with the highest level its directives allow. A logging call tests that level
 * first, then the full filter, and only then reaches emit(). Formatting happens in a buffer owned
 * by the calling thread, and a mutex is taken once the text is ready. Records emitted before
 * install() are dropped.
 */
#include "log.hpp"

#include "error.hpp"
#include "text.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace qw::log {

namespace {

// Ignores letter case but does not trim. For a bare word, nullopt is not yet an error:
// Filter::parse() then tries it as a target.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// A refused character fails the whole parse. In "a = info" the part before the sign is "a " with
// its space, so that filter is malformed.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::none_of(t.begin(), t.end(), [](char c) {
    return c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ' ' || c == '"';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view value) {
  Filter f;
  std::size_t start = 0;
  // An empty item is skipped, not an error: "warn," has size 5, gives "warn", then an empty item
  // at 5, and start becomes 6, which ends the loop.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = trim(value.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    Directive d;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      std::string_view target = item.substr(0, eq);
      // Only the first equals sign splits, so "a=b=info" looks for a level named "b=info" and
      // fails.
      auto level = parse_level(item.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      d = {std::string(target), *level};
    } else if (auto level = parse_level(item)) {
      // An empty target is a prefix of every target, which makes a bare level the default for
      // whatever no longer target matches.
      d = {std::string(), *level};
    } else if (valid_target(item)) {
      d = {std::string(item), Level::Trace};  // a bare target enables everything for it
    } else {
      return std::nullopt;
    }
    // A later directive for the same target replaces an earlier one.
    std::erase_if(f.directives_, [&](const Directive& o) { return o.target == d.target; });
    f.directives_.push_back(std::move(d));
  }
  // enabled() stops at its first prefix match, so longer targets must come first. Two different
  // targets of equal length cannot both be prefixes of one name, so their relative order has no
  // effect.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const auto& d : f.directives_) f.max_ = std::max(f.max_, d.level);
  return f;
}

Filter Filter::from_env(const char* value) {
  if (value == nullptr || !utf8::valid(value)) return info();
  if (auto f = parse(value)) return *f;
  return info();
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Off is the lowest value, so without this test a record marked Off would pass the comparison
  // below, even against an "off" directive.
  if (level == Level::Off) return false;
  for (const auto& d : directives_) {
    // The first match decides even when it refuses: with "info,a::b=off" an error from a::b is
    // dropped. The prefix is plain text, so "a::b" also covers "a::bc".
    if (target.starts_with(d.target)) return level <= d.level;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Formatting

namespace {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

void json_string(std::string& out, std::string_view s) {
  if (utf8::valid(s)) {
    text::append_quoted(out, s, text::Quoting::json);
  } else {
    text::append_quoted(out, utf8::lossy(s), text::Quoting::json);
  }
}

}  // namespace

std::string utc_timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  // Splits one reading of the clock, so seconds and fraction agree: 1000042 microseconds give
  // second 1 and the fraction ".000042".
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(us % 1000000));
  return buf;
}

void format_json(std::string& out, const Record& r, std::string_view timestamp) {
  out += "{\"timestamp\":";
  json_string(out, timestamp);
  out += ",\"level\":";
  json_string(out, level_name(r.level));
  out += ",\"fields\":{\"message\":";
  json_string(out, r.message);
  for (const Field& f : r.fields) {
    // No special case for the first field: "message" already stands before it in the object.
    out.push_back(',');
    json_string(out, f.name);
    out.push_back(':');
    if (f.number) {
      out += std::to_string(*f.number);
    } else {
      json_string(out, f.text);
    }
  }
  out += "},\"target\":";
  json_string(out, r.target);
  out += "}\n";
}

void format_pretty(std::string& out, const Record& r, std::string_view timestamp, bool color) {
  auto styled = [&](std::string_view style, std::string_view text) {
    if (color) {
      out += style;
      out += text;
      out += "\x1b[0m";
    } else {
      out += text;
    }
  };
  std::string_view name = level_name(r.level);
  // Pads on the left to five columns, so "WARN" gets one space. The min keeps the unsigned
  // subtraction from wrapping if a name is longer than five.
  std::string level(5 - std::min<std::size_t>(5, name.size()), ' ');
  level += name;

  out += "  ";
  styled("\x1b[2m", timestamp);
  out.push_back(' ');
  styled(level_color(r.level), level);
  out.push_back(' ');
  styled("\x1b[1m", r.target);
  out += ": ";
  styled(level_color(r.level), r.message);
  for (const Field& f : r.fields) {
    out += ", ";
    styled("\x1b[1m", f.name);
    out += ": ";
    out += f.number ? std::to_string(*f.number) : std::string(f.text);
  }
  out += "\n    ";
  styled("\x1b[2m", "at");
  out += ' ';
  out += r.file;
  out.push_back(':');
  out += std::to_string(r.line);
  out += "\n\n";
}

// ---------------------------------------------------------------------------------------
// The installed logger

Settings settings_from_env() {
  Settings s;
  s.filter = Filter::from_env(std::getenv("QUARRYWIND_LOG"));
  const char* format = std::getenv("QUARRYWIND_LOG_FORMAT");
  s.format = (format != nullptr && std::string_view(format) == "pretty") ? Format::Pretty : Format::Json;
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR leaves colour on, as does one that is not valid UTF-8.
  s.color = !(no_color != nullptr && *no_color != '\0' && utf8::valid(no_color));
  return s;
}

namespace detail {
Level max_level = Level::Off;
}

namespace {

struct Installed {
  Settings settings;
  std::mutex out_mutex;
};

// The process-wide logger, written once by install() before any other thread exists.
Installed* installed = nullptr;

// A write may accept only part of the text, so this loops until nothing is left. On an error other
// than EINTR the rest of the record is dropped.
void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the notice is built, since allocating strings may change errno.
      int err = errno;
      std::string notice = "quarrywind-server: a log record could not be written: " +
                           std::string(std::strerror(err)) + "\n";
      // Goes straight to standard error: emit() calls this with out_mutex held, and logging from
      // here would lock it again.
      [[maybe_unused]] auto ignored = ::write(2, notice.data(), notice.size());
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void install(Settings settings) {
  if (installed != nullptr) fatal("the logger was installed twice");
  // Never deleted, so the pointer stays valid for records emitted during shutdown.
  installed = new Installed{std::move(settings), {}};
  detail::max_level = installed->settings.filter.max_level();
}

bool detail::enabled_slow(Level level, std::string_view target) {
  return installed != nullptr && installed->settings.filter.enabled(level, target);
}

// Does not apply the filter itself; the logging macros do that before building the record.
void emit(const Record& record) {
  if (installed == nullptr) return;
  thread_local std::string buffer;
  buffer.clear();
  // Taken before the lock, so records from different threads can appear slightly out of time
  // order.
  const std::string ts = utc_timestamp();
  if (installed->settings.format == Format::Pretty) {
    format_pretty(buffer, record, ts, installed->settings.color);
  } else {
    format_json(buffer, record, ts);
  }
  // Held over the whole write loop, so a record written in several pieces is not mixed with
  // another thread's.
  std::lock_guard lock(installed->out_mutex);
  write_all(installed->settings.fd, buffer);
  // Keep a huge one-off record from pinning memory in every thread.
  if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);
}

}  // namespace qw::log
