// The node's payload history: it records everything published on the ring (by the translator
// link or a NATS edge) and appends it to the segment log. The publisher only queues a
// reference to each payload, under the ring's lock; two threads of its own keep the disk out
// of everyone's way:
//
//   writer   opens the log (in the background: live delivery does not wait for it), then
//            appends whatever is queued when it wakes in one write;
//   flusher  starts the writing out of appended data, flushes it every `fsync_interval_ms`,
//            writes the index of each sealed segment and removes what retention lets go.
//
// The queue is bounded in bytes (`write_backlog_bytes`), not by the ring's size: however busy
// the workers keep the cores, the history falls behind only when the disk does. Then it gets
// a hole, logged once per run of losses and counted, and live delivery goes on. Payloads that
// are not events are not stored: no subscriber could ever receive them.
//
// Sequence numbers reach live subscribers before their payloads are stored, so they are
// reserved on disk ahead of their use (seq_reservation.hpp): a restart numbers on after
// everything that may have been handed out, whatever a crash lost. Should the publishers ever
// outrun an extension (the disk took longer than half a block of payloads to take a tiny
// file), live delivery goes on: the numbers handed out beyond the reservation are counted and
// the run of them logged once.
//
// SIGTERM and SIGINT end the process only once what was queued is written, flushed and the
// segment being written sealed. What a crash loses: a killed process loses only what was
// queued and not yet written; written records are in the page cache and survive. A power loss
// loses at most the last `fsync_interval_ms` of records. A record cut by either is detected by
// its checksum and cut off on the next start.
#pragma once

#include "history/settings.hpp"
#include "error.hpp"
#include "history/segment_log.hpp"
#include "history/seq_reservation.hpp"
#include "history/replay_budget.hpp"
#include "history/replay_scheduler.hpp"
#include "ring.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qw {

namespace history {

// Payloads lost in a row for one reason, counted as they go: logged once when the run ends
// (or its reason changes), and once a minute while it lasts.
class LossRun {
public:
  void add(std::uint64_t count, const char* reason);
  void end();

private:
  std::uint64_t count_ = 0;
  const char* reason_ = nullptr;
  std::chrono::steady_clock::time_point logged_;
};

}  // namespace history

class History final : private RingRecorder {
public:
  // Locks the history's directory, finds where its sequence ends and becomes the ring's
  // recorder; call before anything is published on the ring. Reading the stored records goes on in the
  // background: until it is done, replays wait and what is published is queued. The first
  // block of sequence numbers is reserved on disk before this returns; `reserve_block` is for
  // tests.
  static Result<std::unique_ptr<History>> start(const HistorySection& settings, Ring& ring,
                                                std::uint64_t reserve_block = history::kReserveBlock);

  // Call only after the ring's publishers and the replaying sessions have stopped. Writes
  // what is queued before it returns.
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // ---- for replaying sessions, on any thread ---------------------------------------------
  const history::Log& log() const { return *log_; }
  // The replay scheduler of `hub`'s worker.
  ReplayScheduler& replay_scheduler(Hub& hub) { return replay_schedulers_.of(hub); }
  // The history sequence number of the ring item at `ring_position`.
  std::uint64_t seq_for(std::uint64_t ring_position) const { return seq_origin_ + (ring_position - ring_origin_); }
  // Its inverse: the ring position of the payload with sequence number `seq`, counted back
  // from the ring's first modulo 2^64 for what was stored before this run.
  std::uint64_t position_of(std::uint64_t seq) const { return ring_origin_ + (seq - seq_origin_); }
  // Every item with a smaller sequence number has been stored, or lost; 0 until the stored
  // records can be read.
  std::uint64_t written_end() const { return written_end_.load(std::memory_order_acquire); }
  // Numbers below this are reserved on disk, as far as the publishers go by.
  std::uint64_t reserved_end() {
    std::lock_guard lock(queue_mutex_);
    return reservation_.end();
  }
  // A replay ended: what replays freed is handed back to the system shortly after.
  void replay_ended() { replays_ended_.fetch_add(1, std::memory_order_relaxed); }

private:
  History(const HistorySection& settings, Ring& ring, std::unique_ptr<history::Log> log, std::uint64_t seq_origin,
          history::Reservation reservation);

  // ---- the publishers' threads
  void record(std::uint64_t position, const PayloadPtr& item) override;
  void recorded() override;
  // A position recorded and not stored (not an event, or lost); under the queue's lock.
  void passed_unstored();
  // ---- the writer's thread
  void open_log();
  // Warns when the file system cannot give the history `max_bytes`.
  void check_room(std::uint64_t held) const;
  void write_queued();
  // Appends the entries; on a full disk, retention first makes room by removing the oldest.
  void append_entries();
  // ---- the flusher's thread
  void extend_reservation();
  void on_stop_signal(int signal);
  void after_write();
  void tick();
  void flush();
  // Retention, the totals' metrics, and the memory of replays that ended.
  void keep_house();
  void publish_totals();
  void release_replay_memory();

  Ring& ring_;
  std::unique_ptr<history::Log> log_;
  const std::string path_;
  const std::string shown_path_;
  const std::uint64_t max_bytes_;
  const std::chrono::milliseconds fsync_interval_;
  const std::uint64_t backlog_limit_;
  ReplayBudget budget_;
  ReplaySchedulers replay_schedulers_{budget_};

  // The queue between the publishers and the writer.
  std::mutex queue_mutex_;
  std::deque<history::Entry> queue_;
  std::uint64_t queued_bytes_ = 0;  // with the batch being written
  std::uint64_t taken_end_;         // after the last sequence recorded, kept or lost
  std::uint64_t dropped_ = 0;       // lost since the publishers last looked (`recorded`)
  bool losing_ = false;             // the last payload offered was lost
  bool ends_losses_ = false;        // a payload was kept after losses: their run ends
  bool stopping_ = false;           // a stop signal came: nothing more is queued
  bool write_posted_ = true;  // a write is on its way; the first opens the log
  history::Reservation reservation_;
  bool extend_due_ = false;          // for the flusher to extend the reservation
  std::uint64_t unreserved_ = 0;     // handed out beyond the reservation since last looked at
  bool unreserved_logged_ = false;   // since the reservation last grew

  // The publishers' count of what the queue could not take.
  std::mutex losses_mutex_;
  history::LossRun intake_losses_;

  // The writer's.
  std::deque<history::Entry> writing_;  // taken from the queue, being written
  std::vector<history::Entry> entries_;
  int failing_ = 0;  // the error of a run of failed writes, logged when it starts
  history::LossRun write_losses_;
  // The flusher's.
  std::chrono::steady_clock::time_point last_sync_;
  int flush_failing_ = 0;  // the error of a run of failed flushes, logged when it starts
  int reserve_failing_ = 0;  // the same for extending the reservation, retried on each tick
  std::atomic<bool> flush_posted_{false};
  std::atomic<std::uint64_t> replays_ended_{0};
  std::optional<std::chrono::steady_clock::time_point> release_at_;

  boost::asio::io_context writer_context_{1};
  boost::asio::io_context flusher_context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> writer_work_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> flusher_work_;
  boost::asio::steady_timer timer_;  // on the flusher's loop
  boost::asio::signal_set stop_signals_;  // on the flusher's loop
  std::thread writer_thread_;
  std::thread flusher_thread_;

  const std::uint64_t ring_origin_;
  const std::uint64_t seq_origin_;
  std::atomic<std::uint64_t> written_end_{0};
};

}  // namespace qw
