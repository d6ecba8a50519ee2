// The node's payload history: a second reader of the ring, on a thread of its own, that
// appends everything published (by the translator link or a NATS edge) to the segment log
// in batches: whatever the ring holds when the writer wakes is one write. The sources never
// wait for the disk: when the writer falls more than the ring's size behind, the history
// gets a hole, logged and counted, and live delivery goes on.
//
// What a crash loses: a killed process loses only what the writer had not yet taken from
// the ring (it takes everything on each wake-up, so at most one burst); written records are
// in the page cache and survive. A power loss loses at most the last `fsync_interval_ms` of
// records. A record cut by either is detected by its checksum and cut off on the next start.
#pragma once

#include "history/settings.hpp"
#include "error.hpp"
#include "history/segment_log.hpp"
#include "history/replay_budget.hpp"
#include "ring_consumer.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace qw {

class History final {
public:
  // Opens the log and joins the ring; call before anything is published on the ring.
  static Result<std::unique_ptr<History>> start(const HistorySection& settings, Ring& ring);

  // Call only after the ring's publishers and the replaying sessions have stopped.
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // ---- for replaying sessions, on any thread ---------------------------------------------
  const history::Log& log() const { return *log_; }
  ReplayBudget& budget() { return budget_; }
  // The history sequence number of the ring item at `ring_position`.
  std::uint64_t seq_for(std::uint64_t ring_position) const { return seq_origin_ + (ring_position - ring_origin_); }
  // Every item with a smaller sequence number has been stored, or lost.
  std::uint64_t written_end() const { return written_end_.load(std::memory_order_acquire); }

private:
  History(const HistorySection& settings, Ring& ring, std::unique_ptr<history::Log> log);

  void take(std::uint64_t lagged, std::vector<PayloadPtr>& batch, std::uint64_t end);
  void store(std::uint64_t first_seq, std::vector<PayloadPtr>& batch);
  void lost(std::uint64_t count, const char* reason);
  void tick();
  void publish_totals();

  Ring& ring_;
  std::unique_ptr<history::Log> log_;
  const std::chrono::milliseconds fsync_interval_;
  ReplayBudget budget_;
  RingConsumer consumer_;
  const std::uint64_t ring_origin_;
  const std::uint64_t seq_origin_;
  std::atomic<std::uint64_t> written_end_;
  // Owned by the writer thread once it runs.
  std::vector<history::Entry> entries_;
  std::chrono::steady_clock::time_point last_sync_;
  boost::asio::steady_timer timer_;  // on the consumer's loop: goes before it
};

}  // namespace qw
