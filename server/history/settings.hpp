// The optional [history] table.
#pragma once

#include "section_reader.hpp"

#include <cstdint>
#include <string>

namespace qw {

// The optional [history] table: every payload the node reads is kept on disk for a while,
// so subscribers can resume with `cursor`.
struct HistorySection {
  static constexpr std::uint64_t kMinBytes = 64 * 1024;
  static constexpr std::uint64_t kMinReplayBytesPerSec = 64 * 1024;
  static constexpr std::uint64_t kMaxFsyncIntervalMs = 60000;
  static constexpr std::uint64_t kMinWriteBacklogBytes = 1024 * 1024;

  std::string path;  // a directory of this node's own; created when missing
  // Retention: both bounds hold; the oldest payloads go first. 64 GiB keeps a night of a busy
  // stream (about 7 hours of 2,000 events/s of 1.2 KB) for clients to resume after.
  std::uint64_t max_age_secs = 24 * 3600;
  std::uint64_t max_bytes = std::uint64_t{64} << 30;
  // The most all replaying subscribers together read from disk per second; 0: no cap, replays
  // take what live delivery leaves of the workers.
  std::uint64_t replay_bytes_per_sec = 0;
  // How often what was written is flushed to the disk; 0 flushes every batch.
  std::uint64_t fsync_interval_ms = 1000;
  // How far the disk may fall behind the source (payload bytes taken but not yet written)
  // before the history gets a hole: at a write rate of R bytes/s, a stall of this ÷ R seconds.
  std::uint64_t write_backlog_bytes = std::uint64_t{256} << 20;
};

toml_reader::Outcome read_history_section(const toml::node& n, HistorySection& out);

}  // namespace qw
