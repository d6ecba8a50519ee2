/*
 * Fills a HistorySection from a parsed TOML table, checking each known key against its range and
 * stopping at the first error, while absent optional keys keep the struct's defaults.
 */
#include "history/settings.hpp"

#include "toml_reader.hpp"

namespace qw {

using namespace toml_reader;

// The optional [history] table; older versions ignore it.
Outcome read_history_section(const toml::node& n, HistorySection& out) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return invalid_type(n, "struct History");
  constexpr std::uint64_t kMax = std::uint64_t{1} << 50;
  bool have_path = false;
  for (const auto& [key, value] : members_in_order(*t)) {
    Outcome e;
    if (key == "path") {
      e = read_string(*value, out.path, "path string");
      // Checked only after a successful read, so a wrong-type error is not replaced.
      if (!e && out.path.empty()) e = MapError{"invalid value: empty string, expected path string", value->source()};
      have_path = true;
    } else if (key == "max_age_secs") {
      e = read_bounded(*value, out.max_age_secs, 1, kMax, false);
    } else if (key == "max_bytes") {
      e = read_bounded(*value, out.max_bytes, HistorySection::kMinBytes, kMax, false);
    } else if (key == "replay_bytes_per_sec") {
      // Only here is the last argument true: 0, meaning no cap, lies below the minimum.
      e = read_bounded(*value, out.replay_bytes_per_sec, HistorySection::kMinReplayBytesPerSec, kMax, true);
    } else if (key == "fsync_interval_ms") {
      e = read_bounded(*value, out.fsync_interval_ms, 0, HistorySection::kMaxFsyncIntervalMs, false);
    } else if (key == "write_backlog_bytes") {
      e = read_bounded(*value, out.write_backlog_bytes, HistorySection::kMinWriteBacklogBytes, kMax, false);
    }
    // An unknown key leaves `e` empty and is skipped; on an error, fields read earlier stay
    // changed in `out`.
    if (e) return e;
  }
  if (!have_path) return missing("path", *t);
  return std::nullopt;
}

}  // namespace qw
