#include "history/history.hpp"

#include "log.hpp"
#include "metrics/metrics.hpp"
#include "utf8.hpp"

namespace qw {

namespace {
// What one write takes from the ring at most.
constexpr std::size_t kBatchItems = 8192;
constexpr std::size_t kBatchBytes = 8 << 20;
// Retention and a due flush are looked at this often when no batch comes.
constexpr std::chrono::milliseconds kTick{500};
}  // namespace

Result<std::unique_ptr<History>> History::start(const HistorySection& settings, Ring& ring) {
  history::Limits limits;
  limits.max_bytes = settings.max_bytes;
  limits.max_age = std::chrono::seconds(settings.max_age_secs);
  limits.segment_bytes = history::Limits::segment_bytes_for(settings.max_bytes);
  auto log = history::Log::open(settings.path, limits);
  if (!log) return std::move(log.error()).context("starting the history");

  std::unique_ptr<History> self(new History(settings, ring, std::move(*log)));
  auto& m = metrics::global();
  // Exposed from the start.
  m.history_lost.add(0);
  m.history_write_errors.add(0);
  m.replay_sessions.add(0);
  m.replayed_payloads.add(0);
  self->log_->enforce_retention(history::Clock::now());
  self->publish_totals();
  const history::Totals totals = self->log_->totals();
  QW_INFO(log::target::history, "history open", {"path", utf8::lossy(settings.path)}, {"payloads", totals.payloads},
          {"bytes", totals.bytes}, {"next_seq", self->seq_origin_});
  History* h = self.get();
  h->consumer_.start(
      "history writer",
      [h](std::uint64_t lagged, std::vector<PayloadPtr>& batch, std::uint64_t end) { h->take(lagged, batch, end); },
      [h] { h->tick(); });
  return self;
}

History::History(const HistorySection& settings, Ring& ring, std::unique_ptr<history::Log> log)
    : ring_(ring),
      log_(std::move(log)),
      fsync_interval_(settings.fsync_interval_ms),
      budget_(settings.replay_bytes_per_sec),
      consumer_(ring, kBatchItems, kBatchBytes),
      ring_origin_(consumer_.origin()),
      seq_origin_(log_->recovered_end()),
      written_end_(seq_origin_),
      last_sync_(std::chrono::steady_clock::now()),
      timer_(consumer_.context()) {}

History::~History() { consumer_.stop(); }

void History::take(std::uint64_t lagged, std::vector<PayloadPtr>& batch, std::uint64_t end) {
  if (lagged > 0) lost(lagged, "fell more than the ring's size behind");
  if (!batch.empty()) store(seq_for(end) - batch.size(), batch);
  written_end_.store(seq_for(end), std::memory_order_release);
}

void History::store(std::uint64_t first_seq, std::vector<PayloadPtr>& batch) {
  entries_.clear();
  for (PayloadPtr& payload : batch) entries_.push_back({first_seq++, std::move(payload)});
  std::size_t stored = 0;
  if (int err = log_->append(entries_, &stored)) {
    metrics::global().history_write_errors.add(1);
    QW_ERROR(log::target::history, "history write failed", {"error", describe_os_error(err)});
    lost(entries_.size() - stored, "a write failed");
  }
  entries_.clear();
  const auto now = std::chrono::steady_clock::now();
  if (fsync_interval_.count() == 0 || now - last_sync_ >= fsync_interval_) {
    if (int err = log_->sync()) {
      metrics::global().history_write_errors.add(1);
      QW_ERROR(log::target::history, "history flush failed", {"error", describe_os_error(err)});
    }
    last_sync_ = now;
  }
  log_->enforce_retention(history::Clock::now());
  publish_totals();
}

void History::lost(std::uint64_t count, const char* reason) {
  metrics::global().history_lost.add(count);
  QW_WARN(log::target::history, "history lost payloads", {"count", count}, {"reason", reason});
}

void History::tick() {
  if (std::chrono::steady_clock::now() - last_sync_ >= fsync_interval_) {
    log_->sync();
    last_sync_ = std::chrono::steady_clock::now();
  }
  log_->enforce_retention(history::Clock::now());
  publish_totals();
  timer_.expires_after(fsync_interval_.count() > 0 ? std::min(kTick, fsync_interval_) : kTick);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) tick();
  });
}

void History::publish_totals() {
  const history::Totals totals = log_->totals();
  auto& m = metrics::global();
  m.history_bytes.set(static_cast<std::int64_t>(totals.bytes));
  m.history_payloads.set(static_cast<std::int64_t>(totals.payloads));
  m.history_oldest_time_us.set(static_cast<std::int64_t>(totals.oldest_time_us.value_or(0)));
}

}  // namespace qw
