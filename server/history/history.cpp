#include "history/history.hpp"

#include "log.hpp"
#include "metrics/metrics.hpp"
#include "runtime.hpp"
#include "utf8.hpp"

#include <boost/asio/post.hpp>

#include <csignal>
#include <future>

#include <malloc.h>
#include <sys/statvfs.h>

namespace qw {

namespace {
// What one write takes from the queue at most.
constexpr std::size_t kWriteBytes = 8 << 20;
// What a queued payload costs beyond its bytes (the payload object and the queue's slot),
// so that the backlog bounds memory also for small payloads.
constexpr std::uint64_t kQueuedOverhead = 256;
// Retention and a due flush are looked at this often when nothing is written.
constexpr std::chrono::milliseconds kTick{500};
// A run of losses that goes on is logged this often.
constexpr std::chrono::seconds kLossLogEvery{60};
// How long a stop signal waits for the queue to be written (a disk that hangs) before the
// process ends anyway.
constexpr std::chrono::seconds kStopWait{10};
// How long after a replay ends the memory replays freed is handed back: what their sessions
// held goes with them, around the same time.
constexpr std::chrono::seconds kReleaseDelay{1};

std::uint64_t queued_cost(const PayloadPtr& payload) { return payload->size() + kQueuedOverhead; }

// Where this run numbers from, once the first block after it is reserved on disk: nothing is
// published before that, and a reservation that cannot be made ends start-up. Once the file
// exists it is overwritten in place, so a full disk does not stop a start; only its very
// first writing needs a free block, and going on without it could reuse numbers at the next
// start, when nothing was stored meanwhile.
Result<std::uint64_t> reserve_numbers(const std::string& dir, std::uint64_t recovered_end, std::uint64_t block) {
  const std::string shown = utf8::lossy(dir + "/" + std::string(history::kReservationFile));
  auto found = history::read_reservation(dir);
  if (!found) return std::move(found.error()).context("reading the history's sequence reservation");
  const std::uint64_t origin = history::first_seq_after(recovered_end, *found);
  if (found->state == history::FoundReservation::State::damaged) {
    QW_WARN(log::target::history, "history sequence reservation damaged; numbering jumps ahead", {"file", shown},
            {"next_seq", origin});
  }
  if (origin > history::kSeqLimit - block) {
    return Error("the history's sequence numbers are used up").context("reserving sequence numbers in " + shown);
  }
  if (const int err = history::write_reservation(dir, origin + block)) {
    return Error::os(err).context("reserving sequence numbers in " + shown);
  }
  return origin;
}
}  // namespace

Result<std::unique_ptr<History>> History::start(const HistorySection& settings, Ring& ring,
                                                std::uint64_t reserve_block) {
  history::Limits limits;
  limits.max_bytes = settings.max_bytes;
  limits.max_age = std::chrono::seconds(settings.max_age_secs);
  limits.segment_bytes = history::Limits::segment_bytes_for(settings.max_bytes);
  auto log = history::Log::prepare(settings.path, limits);
  if (!log) return std::move(log.error()).context("starting the history");
  auto origin = reserve_numbers(settings.path, (*log)->recovered_end(), reserve_block);
  if (!origin) return std::move(origin.error()).context("starting the history");

  std::unique_ptr<History> self(
      new History(settings, ring, std::move(*log), *origin, history::Reservation(*origin + reserve_block, reserve_block)));
  auto& m = metrics::global();
  // Exposed from the start.
  m.history_lost.add(0);
  m.history_unreserved.add(0);
  m.history_write_errors.add(0);
  m.history_damaged.add(0);
  m.history_time_ahead.add(0);
  m.replay_sessions.add(0);
  m.replayed_payloads.add(0);
  History* h = self.get();
  boost::asio::post(h->writer_context_, [h] { h->open_log(); });
  try {
    h->writer_thread_ = std::thread([h] { run_event_loop(h->writer_context_, "history writer"); });
    h->flusher_thread_ = std::thread([h] { run_event_loop(h->flusher_context_, "history flusher"); });
  } catch (const std::system_error& e) {
    return Error(describe_os_error(e.code().value())).context("starting the history");
  }
  ring.set_recorder(h);
  h->stop_signals_.async_wait([h](boost::system::error_code ec, int signal) {
    if (!ec) h->on_stop_signal(signal);
  });
  return self;
}

History::History(const HistorySection& settings, Ring& ring, std::unique_ptr<history::Log> log,
                 std::uint64_t seq_origin, history::Reservation reservation)
    : ring_(ring),
      log_(std::move(log)),
      path_(settings.path),
      shown_path_(utf8::lossy(settings.path)),
      max_bytes_(settings.max_bytes),
      fsync_interval_(settings.fsync_interval_ms),
      backlog_limit_(settings.write_backlog_bytes),
      budget_(settings.replay_bytes_per_sec),
      taken_end_(seq_origin),
      reservation_(reservation),
      last_sync_(std::chrono::steady_clock::now()),
      writer_work_(writer_context_.get_executor()),
      flusher_work_(flusher_context_.get_executor()),
      timer_(flusher_context_),
      stop_signals_(flusher_context_, SIGTERM, SIGINT),
      ring_origin_(ring.head()),
      seq_origin_(seq_origin) {}

History::~History() {
  // Nothing more is recorded; the writer writes what is queued, and the flusher flushes it.
  // The log seals its last segment as it closes.
  ring_.set_recorder(nullptr);
  boost::asio::post(writer_context_, [this] {
    write_queued();
    write_losses_.end();
  });
  writer_work_.reset();
  if (writer_thread_.joinable()) writer_thread_.join();
  {
    std::lock_guard lock(losses_mutex_);
    intake_losses_.end();
  }
  boost::asio::post(flusher_context_, [this] {
    timer_.cancel();
    stop_signals_.cancel();
    flush();
  });
  flusher_work_.reset();
  if (flusher_thread_.joinable()) flusher_thread_.join();
}

// ---- the publishers' side -----------------------------------------------------------------

void History::record(std::uint64_t position, const PayloadPtr& item) {
  std::lock_guard lock(queue_mutex_);
  const std::uint64_t seq = seq_for(position);
  // Its number may reach a subscriber as soon as the ring's lock is released, stored or not.
  if (const history::Reservation::Use use = reservation_.use(seq); use.extend || use.unreserved) [[unlikely]] {
    extend_due_ = extend_due_ || use.extend;
    unreserved_ += use.unreserved ? 1 : 0;
  }
  if (stopping_) return;
  taken_end_ = seq + 1;
  if (!item->summary().valid) return passed_unstored();
  const std::uint64_t cost = queued_cost(item);
  if (queued_bytes_ + cost > backlog_limit_) {
    ++dropped_;
    losing_ = true;
    return passed_unstored();
  }
  queued_bytes_ += cost;
  queue_.push_back({seq, item});
  ends_losses_ = ends_losses_ || std::exchange(losing_, false);
}

void History::passed_unstored() {
  // With the writer idle everything before is written, and so is this position: replays wait
  // for the writer to pass every position they join the ring after, and need not wait for the
  // next event to be stored.
  if (!write_posted_ && queue_.empty()) written_end_.store(taken_end_, std::memory_order_release);
}

void History::recorded() {
  std::uint64_t dropped = 0;
  bool ends_losses = false;
  bool post = false;
  bool extend = false;
  std::uint64_t unreserved = 0;
  bool log_unreserved = false;
  {
    std::lock_guard lock(queue_mutex_);
    dropped = std::exchange(dropped_, 0);
    ends_losses = std::exchange(ends_losses_, false);
    post = !write_posted_ && !queue_.empty();
    write_posted_ = write_posted_ || post;
    extend = std::exchange(extend_due_, false);
    unreserved = std::exchange(unreserved_, 0);
    log_unreserved = unreserved > 0 && !std::exchange(unreserved_logged_, true);
  }
  if (extend) boost::asio::post(flusher_context_, [this] { extend_reservation(); });
  if (unreserved > 0) {
    metrics::global().history_unreserved.add(unreserved);
    if (log_unreserved) {
      QW_WARN(log::target::history, "history sequence numbers handed out before their reservation reached the disk",
              {"path", shown_path_});
    }
  }
  if (dropped > 0 || ends_losses) {
    // Losses join the run they continue; a payload kept after them ends the run.
    std::lock_guard lock(losses_mutex_);
    if (dropped > 0) intake_losses_.add(dropped, "the disk fell more than write_backlog_bytes behind");
    if (ends_losses) intake_losses_.end();
  }
  if (post) boost::asio::post(writer_context_, [this] { write_queued(); });
}

namespace history {

void LossRun::add(std::uint64_t count, const char* reason) {
  metrics::global().history_lost.add(count);
  const auto now = std::chrono::steady_clock::now();
  if (reason_ != nullptr && reason_ != reason) end();
  if (count_ == 0) logged_ = now;
  reason_ = reason;
  count_ += count;
  if (now - logged_ >= kLossLogEvery) end();  // still going on: logged so far
}

void LossRun::end() {
  if (count_ == 0) return;
  QW_WARN(log::target::history, "history lost payloads", {"count", count_}, {"reason", reason_});
  count_ = 0;
  reason_ = nullptr;
}

}  // namespace history

// ---- writer -------------------------------------------------------------------------------

void History::open_log() {
  log_->load();
  const history::Totals totals = log_->totals();
  QW_INFO(log::target::history, "history open", {"path", shown_path_}, {"payloads", totals.payloads},
          {"bytes", totals.bytes}, {"next_seq", seq_origin_});
  check_room(totals.bytes);
  boost::asio::post(flusher_context_, [this] { tick(); });
  write_queued();  // and from now on, replays can read
}

void History::check_room(std::uint64_t held) const {
  struct statvfs fs {};
  if (::statvfs(path_.c_str(), &fs) != 0) return;  // the first write says what is wrong
  const std::uint64_t room = held + std::uint64_t{fs.f_bavail} * fs.f_frsize;
  if (room >= max_bytes_) return;
  QW_WARN(log::target::history, "history file system cannot hold max_bytes", {"path", shown_path_},
          {"max_bytes", max_bytes_}, {"room", room});
}

void History::write_queued() {
  for (;;) {
    // The whole queue at once, so that the publishers, who queue under the ring's lock, never
    // wait for more than a swap.
    std::uint64_t taken_end = 0;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) {
        write_posted_ = false;
        written_end_.store(taken_end_, std::memory_order_release);
        return;
      }
      writing_.swap(queue_);
      taken_end = taken_end_;
    }
    while (!writing_.empty()) {
      std::uint64_t batch_bytes = 0;
      while (!writing_.empty() && batch_bytes < kWriteBytes) {
        batch_bytes += queued_cost(writing_.front().payload);
        entries_.push_back(std::move(writing_.front()));
        writing_.pop_front();
      }
      // What was lost between these and the next ones is passed with them.
      const std::uint64_t batch_end = writing_.empty() ? taken_end : writing_.front().seq;
      append_entries();
      entries_.clear();
      {
        std::lock_guard lock(queue_mutex_);
        queued_bytes_ -= batch_bytes;
      }
      written_end_.store(batch_end, std::memory_order_release);
      if (!flush_posted_.exchange(true, std::memory_order_acq_rel)) {
        boost::asio::post(flusher_context_, [this] { after_write(); });
      }
    }
  }
}

void History::append_entries() {
  std::size_t stored = 0;
  int err = log_->append(entries_, &stored);
  while (err == ENOSPC && log_->make_room()) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(stored));
    err = log_->append(entries_, &stored);
  }
  if (err == 0) {
    // A run of failed writes ends with the first that succeeds.
    if (std::exchange(failing_, 0) != 0) write_losses_.end();
    return;
  }
  metrics::global().history_write_errors.add(1);
  // Once per run of failures with the same cause, however many writes fail in it.
  if (std::exchange(failing_, err) != err) {
    QW_ERROR(log::target::history, "history write failed", {"error", describe_os_error(err)});
  }
  write_losses_.add(entries_.size() - stored, "a write failed");
}

// ---- flusher ------------------------------------------------------------------------------

void History::extend_reservation() {
  for (;;) {
    std::uint64_t end = 0;
    {
      std::lock_guard lock(queue_mutex_);
      end = reservation_.next_end(taken_end_);
    }
    const int err = history::write_reservation(path_, end);
    if (err != 0) {
      metrics::global().history_write_errors.add(1);
      // Once per run of failures with the same cause; each tick tries again.
      if (std::exchange(reserve_failing_, err) != err) {
        QW_ERROR(log::target::history, "history sequence reservation failed", {"error", describe_os_error(err)});
      }
      return;
    }
    reserve_failing_ = 0;
    std::lock_guard lock(queue_mutex_);
    reservation_.extended(end);
    unreserved_logged_ = false;
    if (!reservation_.due_again(taken_end_)) return;
  }
}

void History::on_stop_signal(int signal) {
  // A second signal ends the process at once.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  // What was published before the signal is written and flushed; nothing after it is queued.
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  {
    std::lock_guard lock(losses_mutex_);
    intake_losses_.end();
  }
  auto written = std::make_shared<std::promise<void>>();
  boost::asio::post(writer_context_, [this, written] {
    write_queued();
    write_losses_.end();
    written->set_value();
  });
  if (written->get_future().wait_for(kStopWait) == std::future_status::ready) {
    log_->seal_active();
    flush();
  }
  std::raise(signal);
}

void History::after_write() {
  flush_posted_.store(false, std::memory_order_release);
  log_->start_writeback();
  if (fsync_interval_.count() == 0 || std::chrono::steady_clock::now() - last_sync_ >= fsync_interval_) {
    flush();
  } else {
    keep_house();
  }
}

void History::tick() {
  if (reserve_failing_ != 0) extend_reservation();
  if (std::chrono::steady_clock::now() - last_sync_ >= fsync_interval_) {
    flush();
  } else {
    keep_house();
  }
  timer_.expires_after(fsync_interval_.count() > 0 ? std::min(kTick, fsync_interval_) : kTick);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) tick();
  });
}

void History::flush() {
  const int err = log_->flush();
  if (err != 0) metrics::global().history_write_errors.add(1);
  // Once per run of failures with the same cause, however many flushes fail in it.
  if (err != 0 && std::exchange(flush_failing_, err) != err) {
    QW_ERROR(log::target::history, "history flush failed", {"error", describe_os_error(err)});
  }
  if (err == 0) flush_failing_ = 0;
  last_sync_ = std::chrono::steady_clock::now();
  keep_house();
}

void History::keep_house() {
  log_->enforce_retention(history::Clock::now());
  publish_totals();
  release_replay_memory();
}

void History::release_replay_memory() {
  // Replayed payloads are copies, small allocations spread over the workers' malloc arenas, and
  // free() gives such memory back to the system only where it ends an arena: without this, the
  // peak of many replays (clients that stopped reading) stays with the process for good. Once
  // a second after the first replay that ended since the last time: the arenas are locked while
  // this runs, so it is not done for every replay.
  const auto now = std::chrono::steady_clock::now();
  if (replays_ended_.exchange(0, std::memory_order_relaxed) > 0 && !release_at_) release_at_ = now + kReleaseDelay;
  if (!release_at_ || now < *release_at_) return;
  release_at_.reset();
  ::malloc_trim(0);
}

void History::publish_totals() {
  const history::Totals totals = log_->totals();
  auto& m = metrics::global();
  m.history_bytes.set(static_cast<std::int64_t>(totals.bytes));
  m.history_payloads.set(static_cast<std::int64_t>(totals.payloads));
  m.history_oldest_time_us.set(static_cast<std::int64_t>(totals.oldest_time_us.value_or(0)));
}

}  // namespace qw
