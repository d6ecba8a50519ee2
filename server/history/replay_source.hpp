// What a subscriber that resumes with a cursor receives before live events: the stored
// payloads from the first whose running maximum of time_us reaches the cursor, in arrival
// order, up to the ring position the session joined at. Then the session continues on the
// ring from that position: no gap and no duplicate at the seam.
//
// The rule for "at or after": the first stored payload at which the largest time_us seen so
// far (over everything the node stored, in arrival order) is at least the cursor. A client
// that passes the time_us of the last event it processed therefore never misses a later one;
// that event itself may come again.
//
// A replay reads on its session's worker, a slice at a time when the worker's replay
// scheduler gives it one (replay_scheduler.hpp): live delivery first, then a fair share of
// what is left. A replay that reaches its ring position after the ring has moved on by more
// than half its size keeps reading from disk to a newer position instead of joining the ring
// only to lag.
//
// An event stream resumes by sequence number instead: from the payload right after the last
// one its client received, so that nothing comes twice.
#pragma once

#include "history/history.hpp"
#include "history/replay_scheduler.hpp"
#include "hub.hpp"
#include "item_source.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>

namespace qw {

// All a replay sees of the ring it hands over to.
class RingSeam {
public:
  // The ring position after the newest item, and how many items the ring holds: how far
  // behind a replay would join.
  virtual std::uint64_t ring_head() const = 0;
  virtual std::uint64_t ring_slots() const = 0;
  // The replay has ended: the reader goes on from ring position `position`.
  virtual void continue_at(std::uint64_t position) = 0;

protected:
  ~RingSeam() = default;
};

// Where a replay starts: at a time (a `cursor`), or after the payload with a given sequence
// number.
struct ReplayStart {
  enum class By { time, after_seq };
  By by = By::time;
  std::uint64_t value = 0;
  static ReplayStart at_time(std::uint64_t cursor) { return {By::time, cursor}; }
  static ReplayStart after_seq(std::uint64_t seq) { return {By::after_seq, seq}; }
};

class ReplaySource {
public:
  // Replays up to `ring_position`, where the reader behind `seam` joined the ring.
  ReplaySource(History& history, ReplayStart start, std::uint64_t ring_position, RingSeam& seam);
  ReplaySource(History& history, std::uint64_t cursor, std::uint64_t ring_position, RingSeam& seam)
      : ReplaySource(history, ReplayStart::at_time(cursor), ring_position, seam) {}
  ~ReplaySource();
  ReplaySource(const ReplaySource&) = delete;
  ReplaySource& operator=(const ReplaySource&) = delete;

  struct Taken {
    std::uint64_t lost = 0;   // payloads retention removed before they were read
    std::uint64_t read = 0;   // stored bytes read, those before the cursor included
    bool at_writer = false;   // stopped at the end of what the writer has stored so far
  };
  // Appends the next stored payloads to `out`: at most `max_items`, and stops once it has
  // read `max_bytes`. Their sequence numbers go to `seqs` when it is given.
  Taken take(std::vector<PayloadPtr>& out, std::size_t max_items, std::size_t max_bytes,
             std::vector<std::uint64_t>* seqs = nullptr);
  // The replay is over and the seam was told where the ring goes on.
  bool live() const { return phase_ == Phase::live; }
  // Reads into `buffer` from now on, or into one of its own when null: a worker lends its one
  // buffer to the replay whose slice is under way, so a replay between slices holds none.
  void read_into(std::string* buffer);
  // Memory held for reading ahead in a buffer of its own.
  std::size_t own_buffer_bytes() const { return reader_ ? reader_->own_buffer_bytes() : 0; }

private:
  enum class Phase {
    starting,   // where the replay starts is not known yet (nothing stored reaches it so far)
    seeking,    // reading past stored payloads from before the start
    replaying,  // handing out stored payloads
    live,       // reached the ring position; the ring goes on from there
  };
  // Finds where the replay starts; false when there is nothing to read (yet).
  bool find_start();
  bool before_start(std::uint64_t seq) const;
  void read(std::vector<PayloadPtr>& out, std::size_t max_items, std::size_t max_bytes, Taken& taken,
            std::vector<std::uint64_t>* seqs);
  void open_reader(std::uint64_t offset);
  // Counts as lost the records retention removed between the last record read and `seq`, and
  // moves on to it. Only what the replay would have handed out: never what lies past the ring
  // position it goes live at, nor a sequence number the history never stored a record under.
  void skip_removed(std::uint64_t seq, Taken& taken);
  // At the ring position: go live, or move it on when the ring has gone too far ahead.
  void reached_target();
  void go_live();
  void give_up(const char* why);

  History& history_;
  RingSeam& seam_;
  const ReplayStart start_;
  std::uint64_t ring_position_;
  std::uint64_t target_;  // the sequence number of the ring item at ring_position_
  Phase phase_ = Phase::starting;
  bool handed_out_ = false;  // a stored payload was handed out
  // The segment being read, held only while reading: between takes only `paused_` refers to
  // it, so that retention's removing it gives its space back to the disk at once.
  history::SegmentPtr segment_;
  std::weak_ptr<const history::Segment> paused_;
  std::optional<history::RecordReader> reader_;  // reads segment_ (paused_ between takes)
  std::string* buffer_ = nullptr;
  std::uint64_t next_seq_ = 0;
  std::uint64_t running_max_ = 0;
  // The segment the replay reads in (by its first sequence) and how many of its records it
  // read: what retention took of it is its record count less those.
  std::uint64_t segment_first_ = 0;
  std::uint64_t segment_read_ = 0;
};

// A subscriber's items when it asked for a cursor: stored payloads first, then the ring from
// where the replay ended, with no gap and no duplicate at the seam. While it replays, it waits
// for its worker's replay scheduler to give it a slice, or first for the writer to store more.
class ReplayFeed final : public ItemSource, private RingSeam, private ReplayScheduler::Member {
public:
  // Joins the ring through `hub` now, and replays what was stored before.
  ReplayFeed(History& history, ReplayStart start, Ring& ring, Hub& hub, const boost::asio::any_io_executor& executor);
  ReplayFeed(History& history, std::uint64_t cursor, Ring& ring, Hub& hub, const boost::asio::any_io_executor& executor)
      : ReplayFeed(history, ReplayStart::at_time(cursor), ring, hub, executor) {}
  ~ReplayFeed() override;

  std::uint64_t take(ItemBatch& out, std::size_t max_items, std::size_t max_bytes) override;
  // While replaying: whether the slice has room left and the replay more to read at once;
  // afterwards, the ring's answer.
  bool more() const override {
    return replay_ ? replay_->allowance > 0 && !replay_->at_writer : ring_reader_.more();
  }
  // A replay reads on to find out; afterwards, the ring's answer, once a take has let go of
  // the replay's last sequence numbers.
  bool drained() const override { return !replay_ && taken_seqs_.capacity() == 0 && ring_reader_.drained(); }
  // Replayed items by their sequence numbers against the one ring position `at` stands for.
  std::size_t taken_before(std::uint64_t at) const override;
  bool passed(std::uint64_t at) const override { return !replay_ && ring_reader_.passed(at); }
  void wait(SourceWaiter& waiter) override;
  void cancel_wait() override;
  // Memory the replay holds for reading ahead of its own (none between its slices).
  std::size_t read_buffer_bytes() const { return replay_ ? replay_->source.own_buffer_bytes() : 0; }

private:
  // What only a replay needs, let go of when it ends.
  struct Replay {
    Replay(History& history, ReplayStart start, std::uint64_t ring_position, RingSeam& seam,
           const boost::asio::any_io_executor& executor)
        : source(history, start, ring_position, seam), timer(executor) {}
    ReplaySource source;
    boost::asio::steady_timer timer;  // waits for the writer
    std::vector<PayloadPtr> stored;
    std::uint64_t allowance = 0;  // what the slice under way may still read
    bool at_writer = false;       // the last take stopped at the end of what was stored
  };

  std::uint64_t ring_head() const override { return ring_.head(); }
  std::uint64_t ring_slots() const override { return ring_.slots(); }
  void continue_at(std::uint64_t position) override { ring_reader_.skip_to(position); }
  std::uint64_t run_slice(std::uint64_t bytes) override;

  History& history_;
  Ring& ring_;
  HubReader ring_reader_;
  ReplayScheduler& scheduler_;
  std::unique_ptr<Replay> replay_;  // until the replay ends
  SourceWaiter* waiter_ = nullptr;  // while waiting to replay on
  std::uint64_t read_ = 0;          // stored bytes read
  // The sequence numbers of what the latest take() replayed (each item's position, and where a
  // filter change takes over); empty when it read the ring.
  std::vector<std::uint64_t> taken_seqs_;
};

}  // namespace qw
