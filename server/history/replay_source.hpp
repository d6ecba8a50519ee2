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
#include "item_source.hpp"
#include "hub.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace qw {

class ReplaySource {
public:
  ReplaySource(History& history, std::uint64_t cursor, std::uint64_t ring_position,
               const boost::asio::any_io_executor& executor);
  ~ReplaySource();
  ReplaySource(const ReplaySource&) = delete;
  ReplaySource& operator=(const ReplaySource&) = delete;

  // Appends the next stored payloads to `out`: at most `max_items`, stopping once `max_bytes`
  // are reached. Returns how many were lost because retention removed them first.
  std::uint64_t take(std::vector<PayloadPtr>& out, std::size_t max_items, std::size_t max_bytes);
  // The replay is over: continue on the ring from `ring_position()`.
  bool live() const { return live_; }
  std::uint64_t ring_position() const { return ring_position_; }
  // When `take` gave nothing and the replay is not over: calls `resume` once there may be
  // more (the budget refilled, or the writer stored more).
  void when_ready(std::function<void()> resume);

private:
  enum class Waiting { nothing, budget, writer };
  // Finds where the cursor starts; false when there is nothing to read (yet).
  bool find_start();
  // Reached the ring position: switch, or move it on when the ring has gone too far ahead.
  void reached_target();
  void give_up(const char* why);

  History& history_;
  const std::uint64_t cursor_;
  std::uint64_t ring_position_;
  std::uint64_t target_;  // the sequence number of the ring item at ring_position_
  bool live_ = false;
  bool started_ = false;
  history::SegmentPtr segment_;
  std::optional<history::RecordReader> reader_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t running_max_ = 0;
  bool seeking_ = true;  // still before the first payload reaching the cursor
  Waiting waiting_ = Waiting::nothing;
  boost::asio::steady_timer timer_;
};

// A subscriber's items when it asked for a cursor: stored payloads first, then the ring from
// where the replay ended, with no gap and no duplicate at the seam.
class ReplayFeed final : public ItemSource {
public:
  // `live` is the connection's ring reader; it is moved on to the seam when the replay ends.
  ReplayFeed(std::unique_ptr<ReplaySource> replay, HubReader& live) : replay_(std::move(replay)), live_(live) {}

  std::uint64_t take(std::vector<ItemRef>& out, std::size_t max_items, std::size_t max_bytes) override;
  // While replaying: whether the last take found anything (there may be more at once);
  // afterwards, the ring's answer.
  bool more() const override { return replay_ ? took_ : live_.more(); }

  bool replaying() const { return replay_ != nullptr; }
  // While replaying and take() found nothing: calls `resume` once there may be more.
  void when_ready(std::function<void()> resume) { replay_->when_ready(std::move(resume)); }

private:
  std::unique_ptr<ReplaySource> replay_;
  HubReader& live_;
  std::vector<PayloadPtr> stored_;
  bool took_ = false;
};

}  // namespace qw
