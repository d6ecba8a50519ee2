#include "history/replay_source.hpp"

#include "log.hpp"
#include "metrics/metrics.hpp"

#include <algorithm>

namespace qw {

namespace {
// How soon a replay waiting for the writer looks again; the writer stores a burst within
// microseconds of its publication, so this is only ever waited at the seam.
constexpr std::chrono::milliseconds kWriterWait{2};
}  // namespace

ReplaySource::ReplaySource(History& history, ReplayStart start, std::uint64_t ring_position, RingSeam& seam)
    : history_(history),
      seam_(seam),
      start_(start),
      ring_position_(ring_position),
      target_(history.seq_for(ring_position)) {
  metrics::global().replay_sessions.add(1);
}

ReplaySource::~ReplaySource() {
  metrics::global().replay_sessions.sub(1);
  // Only a replay that handed out stored payloads leaves copies behind to give back.
  if (handed_out_) history_.replay_ended();
}

bool ReplaySource::find_start() {
  // Payloads published before the session joined may still be on their way to the disk.
  const std::uint64_t written = history_.written_end();
  const bool by_seq = start_.by == ReplayStart::By::after_seq;
  // Resuming after the last payload joined at: the ring has all that follows.
  if (by_seq && start_.value + 1 >= target_) {
    go_live();
    return false;
  }
  auto start = by_seq ? history_.log().find_seq(start_.value + 1) : history_.log().find(start_.value);
  if (!start) {
    if (written >= target_) go_live();  // nothing stored reaches the cursor: live only
    return false;
  }
  segment_ = std::move(start->segment);
  open_reader(start->offset);
  running_max_ = start->prior_max;
  next_seq_ = segment_->first_seq();
  segment_first_ = next_seq_;
  phase_ = Phase::seeking;
  return true;
}

bool ReplaySource::before_start(std::uint64_t seq) const {
  return start_.by == ReplayStart::By::after_seq ? seq <= start_.value : running_max_ < start_.value;
}

void ReplaySource::read_into(std::string* buffer) {
  buffer_ = buffer;
  if (reader_) reader_->read_into(buffer);
}

void ReplaySource::open_reader(std::uint64_t offset) {
  reader_.emplace(segment_->reader(offset));
  if (buffer_ != nullptr) reader_->read_into(buffer_);
}

void ReplaySource::skip_removed(std::uint64_t seq, Taken& taken) {
  if (seq <= next_seq_) return;
  taken.lost += history_.log().removed_records(next_seq_, seq, segment_first_, segment_read_);
  next_seq_ = seq;
}

ReplaySource::Taken ReplaySource::take(std::vector<PayloadPtr>& out, std::size_t max_items, std::size_t max_bytes,
                                       std::vector<std::uint64_t>* seqs) {
  Taken taken;
  if (live()) return taken;
  // A segment that retention removed while the replay paused is not read on: the replay goes
  // on with the oldest one left, as when retention overtakes it between two segments.
  segment_ = paused_.lock();
  if (!segment_ || segment_->removed()) {
    segment_.reset();
    reader_.reset();
  }
  read(out, max_items, max_bytes, taken, seqs);
  paused_ = std::exchange(segment_, nullptr);
  return taken;
}

void ReplaySource::read(std::vector<PayloadPtr>& out, std::size_t max_items, std::size_t max_bytes, Taken& taken,
                        std::vector<std::uint64_t>* seqs) {
  if (phase_ == Phase::starting && !find_start()) {
    taken.at_writer = !live();
    return;
  }
  std::size_t count = 0;
  while (!live() && count < max_items && taken.read < max_bytes) {
    if (!segment_) {
      // The writer's progress first: a segment it announced is found after it.
      const std::uint64_t written = history_.written_end();
      segment_ = history_.log().segment_from(next_seq_);
      if (!segment_) {
        if (written >= target_) {
          skip_removed(target_, taken);
          reached_target();
        } else {
          taken.at_writer = true;
        }
        break;
      }
      open_reader(0);
    }
    history::RecordView record;
    const std::uint64_t before = reader_->offset();
    // The writer's progress first: a size read after it covers everything it announced.
    const std::uint64_t written = history_.written_end();
    switch (reader_->next(segment_->size(), record)) {
      case history::RecordReader::Status::record:
        taken.read += reader_->offset() - before;
        if (record.seq >= target_) {
          skip_removed(target_, taken);  // the ring has what follows, unless it has moved on
          reached_target();
          // Moved on: this record is below the new target; read it again below.
          if (!live()) open_reader(before);
          continue;
        }
        skip_removed(record.seq, taken);
        next_seq_ = record.seq + 1;
        if (segment_->first_seq() != segment_first_) {
          segment_first_ = segment_->first_seq();
          segment_read_ = 0;
        }
        ++segment_read_;
        running_max_ = std::max(running_max_, record.time_us);
        if (phase_ == Phase::seeking) {
          if (before_start(record.seq)) continue;
          phase_ = Phase::replaying;
        }
        out.push_back(prepared(make_payload(record.payload)));
        handed_out_ = true;
        if (seqs != nullptr) seqs->push_back(record.seq);
        ++count;
        continue;
      case history::RecordReader::Status::end:
        if (segment_->sealed()) {
          // Records appended just before it was sealed are read before moving on.
          if (reader_->offset() >= segment_->size()) segment_.reset();
          continue;
        }
        if (written >= target_) reached_target();
        else taken.at_writer = true;
        break;
      case history::RecordReader::Status::damaged:
      case history::RecordReader::Status::io_error:
        give_up("a stored record could not be read");
        break;
    }
    break;
  }
  if (count > 0) metrics::global().replayed_payloads.add(count);
}

void ReplaySource::reached_target() {
  const std::uint64_t head = seam_.ring_head();
  if (head - ring_position_ <= seam_.ring_slots() / 2) return go_live();
  // The ring has gone on without us: joining it now would only lose events. Replay further
  // from disk, to where the ring is now.
  ring_position_ = head;
  target_ = history_.seq_for(head);
}

void ReplaySource::go_live() {
  phase_ = Phase::live;
  seam_.continue_at(ring_position_);
}

void ReplaySource::give_up(const char* why) {
  QW_WARN(log::target::history, "replay ended early; continuing live", {"reason", why});
  go_live();
}

ReplayFeed::ReplayFeed(History& history, ReplayStart start, Ring& ring, Hub& hub,
                       const boost::asio::any_io_executor& executor)
    : history_(history),
      ring_(ring),
      ring_reader_(ring, hub),
      scheduler_(history.replay_scheduler(hub)),
      replay_(std::make_unique<Replay>(history, start, ring_reader_.position(), static_cast<RingSeam&>(*this),
                                       executor)) {}

ReplayFeed::~ReplayFeed() { scheduler_.withdraw(*this); }

std::uint64_t ReplayFeed::take(ItemBatch& out, std::size_t max_items, std::size_t max_bytes) {
  if (!replay_) {
    taken_seqs_ = std::vector<std::uint64_t>();  // no room kept once the replay is over
    return ring_reader_.take(out, max_items, max_bytes);
  }
  taken_seqs_.clear();
  Replay& r = *replay_;
  if (r.allowance == 0) return 0;  // outside a slice
  r.stored.clear();
  const ReplaySource::Taken taken =
      r.source.take(r.stored, max_items, std::min<std::uint64_t>(max_bytes, r.allowance),
                    &taken_seqs_);
  read_ += taken.read;
  r.allowance -= std::min(r.allowance, taken.read);
  r.at_writer = taken.at_writer;
  for (std::size_t i = 0; i < r.stored.size(); ++i) {
    out.push_back(ItemRef::own(std::move(r.stored[i]), history_.position_of(taken_seqs_[i])));
  }
  if (r.source.live()) replay_.reset();  // the ring reader stands at the seam
  return taken.lost;
}

std::size_t ReplayFeed::taken_before(std::uint64_t at) const {
  if (taken_seqs_.empty()) return ring_reader_.taken_before(at);
  // Stored in arrival order; a record from before this run counts as earlier than any position.
  return static_cast<std::size_t>(std::lower_bound(taken_seqs_.begin(), taken_seqs_.end(), history_.seq_for(at)) -
                                  taken_seqs_.begin());
}

std::uint64_t ReplayFeed::run_slice(std::uint64_t bytes) {
  SourceWaiter* waiter = std::exchange(waiter_, nullptr);
  if (waiter == nullptr || !replay_) return 0;
  const auto keep = waiter->hold();  // the session may end in its turn
  const std::uint64_t before = read_;
  replay_->allowance = bytes;
  replay_->source.read_into(&scheduler_.read_buffer());
  waiter->on_more();
  if (replay_) {
    replay_->allowance = 0;  // what is left of the slice is not kept for later
    replay_->source.read_into(nullptr);
  }
  return read_ - before;
}

void ReplayFeed::wait(SourceWaiter& waiter) {
  if (!replay_) return ring_reader_.wait(waiter);
  waiter_ = &waiter;
  // Still queued from a wait that was withdrawn: it keeps its place.
  if (!replay_->at_writer || enlisted()) return scheduler_.enlist(*this);
  replay_->timer.expires_after(kWriterWait);
  replay_->timer.async_wait([this, keep = waiter.hold()](boost::system::error_code ec) {
    if (!ec && waiter_ != nullptr) scheduler_.enlist(*this);
  });
}

void ReplayFeed::cancel_wait() {
  if (!replay_) return ring_reader_.cancel_wait();
  // The feed stays in the queue, where a turn that finds no waiter passes it by: a session that
  // stops waiting only to answer its client (a ping) and waits again must not go to the back
  // each time, or a client that pings more often than the queue goes round never replays.
  // The destructor leaves the queue, on the worker's thread like every other use of it.
  waiter_ = nullptr;
  replay_->timer.cancel();
}

}  // namespace qw
