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
// Reads happen on the session's thread in slices of at most `max_bytes`, and every replay
// together reads no faster than the history's budget. A replay that reaches its ring position
// after the ring has moved on by more than half its size keeps reading from disk to a newer
// position instead of joining the ring only to lag.
#pragma once

#include "history/history.hpp"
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

class ReplaySource {
public:
  // Replays up to `ring_position`, where the reader behind `seam` joined the ring.
  ReplaySource(History& history, std::uint64_t cursor, std::uint64_t ring_position, RingSeam& seam,
               const boost::asio::any_io_executor& executor);
  ~ReplaySource();
  ReplaySource(const ReplaySource&) = delete;
  ReplaySource& operator=(const ReplaySource&) = delete;

  // Appends the next stored payloads to `out`: at most `max_items`, stopping once `max_bytes`
  // are reached. Returns how many were lost because retention removed them first.
  std::uint64_t take(std::vector<PayloadPtr>& out, std::size_t max_items, std::size_t max_bytes);
  // The replay is over and the seam was told where the ring goes on.
  bool live() const { return phase_ == Phase::live; }
  // When `take` gave nothing and the replay is not over: calls `waiter.on_more()` once there
  // may be more (the budget refilled, or the writer stored more).
  void wait(SourceWaiter& waiter);
  void cancel_wait();

private:
  enum class Phase {
    starting,   // where the cursor starts is not known yet (nothing stored reaches it so far)
    seeking,    // reading past stored payloads from before the cursor
    replaying,  // handing out stored payloads
    live,       // reached the ring position; the ring goes on from there
  };
  // Finds where the cursor starts; false when there is nothing to read (yet).
  bool find_start();
  // At the ring position: go live, or move it on when the ring has gone too far ahead.
  void reached_target();
  void go_live();
  void give_up(const char* why);

  History& history_;
  RingSeam& seam_;
  const std::uint64_t cursor_;
  std::uint64_t ring_position_;
  std::uint64_t target_;  // the sequence number of the ring item at ring_position_
  Phase phase_ = Phase::starting;
  history::SegmentPtr segment_;
  std::optional<history::RecordReader> reader_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t running_max_ = 0;
  SourceWaiter* waiter_ = nullptr;  // set while waiting
  boost::asio::steady_timer timer_;
};

// A subscriber's items when it asked for a cursor: stored payloads first, then the ring from
// where the replay ended, with no gap and no duplicate at the seam.
class ReplayFeed final : public ItemSource, private RingSeam {
public:
  // Joins the ring through `hub` now, and replays what was stored before.
  ReplayFeed(History& history, std::uint64_t cursor, Ring& ring, Hub& hub,
             const boost::asio::any_io_executor& executor);

  std::uint64_t take(std::vector<ItemRef>& out, std::size_t max_items, std::size_t max_bytes) override;
  // While replaying: whether the last take found anything (there may be more at once);
  // afterwards, the ring's answer.
  bool more() const override { return replay_ ? took_ : ring_reader_.more(); }
  void wait(SourceWaiter& waiter) override;
  void cancel_wait() override;

private:
  std::uint64_t ring_head() const override { return ring_.head(); }
  std::uint64_t ring_slots() const override { return ring_.slots(); }
  void continue_at(std::uint64_t position) override { ring_reader_.skip_to(position); }

  Ring& ring_;
  HubReader ring_reader_;
  std::unique_ptr<ReplaySource> replay_;  // until the replay ends
  std::vector<PayloadPtr> stored_;
  bool took_ = false;
};

}  // namespace qw
