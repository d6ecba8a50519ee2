#include "history/history.hpp"

#include "log.hpp"
#include "metrics/metrics.hpp"
#include "runtime.hpp"
#include "utf8.hpp"

#include <boost/asio/post.hpp>

namespace qw {

namespace {
// What the intake takes from the ring at once; it only moves references.
constexpr std::size_t kTakeItems = 8192;
constexpr std::size_t kTakeBytes = 8 << 20;
// What one write takes from the queue at most.
constexpr std::size_t kWriteBytes = 8 << 20;
// What a queued payload costs beyond its bytes (the payload object and the queue's slot),
// so that the backlog bounds memory also for small payloads.
constexpr std::uint64_t kQueuedOverhead = 256;
// Retention and a due flush are looked at this often when nothing is written.
constexpr std::chrono::milliseconds kTick{500};

std::uint64_t queued_cost(const PayloadPtr& payload) { return payload->size() + kQueuedOverhead; }
}  // namespace

Result<std::unique_ptr<History>> History::start(const HistorySection& settings, Ring& ring) {
  history::Limits limits;
  limits.max_bytes = settings.max_bytes;
  limits.max_age = std::chrono::seconds(settings.max_age_secs);
  limits.segment_bytes = history::Limits::segment_bytes_for(settings.max_bytes);
  auto log = history::Log::prepare(settings.path, limits);
  if (!log) return std::move(log.error()).context("starting the history");

  std::unique_ptr<History> self(new History(settings, ring, std::move(*log)));
  auto& m = metrics::global();
  // Exposed from the start.
  m.history_lost.add(0);
  m.history_write_errors.add(0);
  m.history_damaged.add(0);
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
  h->consumer_.start("history intake", [h](std::uint64_t lagged, std::vector<PayloadPtr>& batch,
                                           std::uint64_t end) { h->take(lagged, batch, end); });
  return self;
}

History::History(const HistorySection& settings, Ring& ring, std::unique_ptr<history::Log> log)
    : ring_(ring),
      log_(std::move(log)),
      shown_path_(utf8::lossy(settings.path)),
      fsync_interval_(settings.fsync_interval_ms),
      backlog_limit_(settings.write_backlog_bytes),
      budget_(settings.replay_bytes_per_sec),
      taken_end_(log_->recovered_end()),
      last_sync_(std::chrono::steady_clock::now()),
      writer_work_(writer_context_.get_executor()),
      flusher_work_(flusher_context_.get_executor()),
      timer_(flusher_context_),
      consumer_(ring, kTakeItems, kTakeBytes),
      ring_origin_(consumer_.origin()),
      seq_origin_(log_->recovered_end()) {}

History::~History() {
  // The intake first, so that nothing more is queued; the writer then writes what is, and the
  // flusher flushes it. The log seals its last segment as it closes.
  consumer_.stop();
  boost::asio::post(writer_context_, [this] { write_queued(); });
  writer_work_.reset();
  if (writer_thread_.joinable()) writer_thread_.join();
  end_losses();
  boost::asio::post(flusher_context_, [this] {
    timer_.cancel();
    flush();
  });
  flusher_work_.reset();
  if (flusher_thread_.joinable()) flusher_thread_.join();
}

// ---- intake -------------------------------------------------------------------------------

void History::take(std::uint64_t lagged, std::vector<PayloadPtr>& batch, std::uint64_t end) {
  if (lagged > 0) losing(lagged, "fell more than the ring's size behind");
  std::uint64_t seq = seq_for(end) - batch.size();
  std::uint64_t dropped = 0;
  bool last_kept = false;
  bool post = false;
  {
    std::lock_guard lock(queue_mutex_);
    for (PayloadPtr& payload : batch) {
      const std::uint64_t cost = queued_cost(payload);
      last_kept = queued_bytes_ + cost <= backlog_limit_;
      if (last_kept) {
        queued_bytes_ += cost;
        queue_.push_back({seq, std::move(payload)});
      } else {
        ++dropped;
      }
      ++seq;
    }
    taken_end_ = seq_for(end);
    post = !write_posted_ && !queue_.empty();
    write_posted_ = write_posted_ || post;
  }
  // The losses of a batch join the run they continue; one that ends with a payload kept
  // ends the run.
  if (dropped > 0) losing(dropped, "the disk fell more than write_backlog_bytes behind");
  if (last_kept) end_losses();
  if (post) boost::asio::post(writer_context_, [this] { write_queued(); });
}

void History::losing(std::uint64_t count, const char* reason) {
  metrics::global().history_lost.add(count);
  if (run_reason_ != nullptr && run_reason_ != reason) end_losses();
  run_reason_ = reason;
  run_lost_ += count;
}

void History::end_losses() {
  if (run_lost_ == 0) return;
  QW_WARN(log::target::history, "history lost payloads", {"count", run_lost_}, {"reason", run_reason_});
  run_lost_ = 0;
  run_reason_ = nullptr;
}

// ---- writer -------------------------------------------------------------------------------

void History::open_log() {
  log_->load();
  const history::Totals totals = log_->totals();
  QW_INFO(log::target::history, "history open", {"path", shown_path_}, {"payloads", totals.payloads},
          {"bytes", totals.bytes}, {"next_seq", seq_origin_});
  boost::asio::post(flusher_context_, [this] { tick(); });
  write_queued();  // and from now on, replays can read
}

void History::write_queued() {
  for (;;) {
    std::uint64_t batch_end = 0;
    std::uint64_t batch_bytes = 0;
    {
      std::lock_guard lock(queue_mutex_);
      while (!queue_.empty() && batch_bytes < kWriteBytes) {
        batch_bytes += queued_cost(queue_.front().payload);
        entries_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (entries_.empty()) {
        write_posted_ = false;
        written_end_.store(taken_end_, std::memory_order_release);
        return;
      }
      // What was lost between these and the next queued ones is passed with them.
      batch_end = queue_.empty() ? taken_end_ : queue_.front().seq;
    }
    std::size_t stored = 0;
    if (int err = log_->append(entries_, &stored)) {
      metrics::global().history_write_errors.add(1);
      QW_ERROR(log::target::history, "history write failed", {"error", describe_os_error(err)});
      metrics::global().history_lost.add(entries_.size() - stored);
      QW_WARN(log::target::history, "history lost payloads", {"count", entries_.size() - stored},
              {"reason", "a write failed"});
    }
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

// ---- flusher ------------------------------------------------------------------------------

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
  if (int err = log_->flush()) {
    metrics::global().history_write_errors.add(1);
    QW_ERROR(log::target::history, "history flush failed", {"error", describe_os_error(err)});
  }
  last_sync_ = std::chrono::steady_clock::now();
  keep_house();
}

void History::keep_house() {
  log_->enforce_retention(history::Clock::now());
  publish_totals();
}

void History::publish_totals() {
  const history::Totals totals = log_->totals();
  auto& m = metrics::global();
  m.history_bytes.set(static_cast<std::int64_t>(totals.bytes));
  m.history_payloads.set(static_cast<std::int64_t>(totals.payloads));
  m.history_oldest_time_us.set(static_cast<std::int64_t>(totals.oldest_time_us.value_or(0)));
}

}  // namespace qw
