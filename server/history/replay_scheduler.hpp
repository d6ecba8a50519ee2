// Replays on a worker take what live delivery leaves: the worker's scheduler gives one slice
// (reading and sending up to kSliceBytes) to one replaying session at a time, round robin.
// Its next turn is posted behind everything already queued on the worker's loop, so the live
// wake-ups, sends and pumps that came in during a slice run before the next one; and a turn
// that finds a wake-up of the worker's hub queued behind it steps back behind it, once (on a
// worker that live delivery keeps busy, replays still get a slice between wake-ups). Each
// worker schedules its own replays: nothing is shared between workers but the operator's cap,
// when one is set.
#pragma once

#include "history/replay_budget.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qw {

class Hub;

class ReplayScheduler {
public:
  using Clock = ReplayBudget::Clock;
  // What one turn lets a replaying session read.
  static constexpr std::uint64_t kSliceBytes = 256 * 1024;
  // The most of the read buffer kept from one slice to the next.
  static constexpr std::size_t kKeptBufferBytes = 2 * kSliceBytes;

  // What the scheduler needs of its worker's event loop.
  class Loop {
  public:
    virtual ~Loop() = default;
    virtual Clock::time_point now() const = 0;
    // Calls `turn` once everything already queued on the loop has run.
    virtual void post(std::function<void()> turn) = 0;
    // Calls `turn` at `when`.
    virtual void post_at(Clock::time_point when, std::function<void()> turn) = 0;
    // Whether live work is queued on the loop (a wake-up of the worker's hub).
    virtual bool live_pending() const = 0;
  };

  // A replaying session, enlisted while it waits for its next slice.
  class Member {
  public:
    // Its turn: it may read up to `bytes` now. Returns how many it read.
    virtual std::uint64_t run_slice(std::uint64_t bytes) = 0;

  protected:
    ~Member() = default;
    // Whether it waits in its scheduler's queue.
    bool enlisted() const { return enlisted_; }

  private:
    friend class ReplayScheduler;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
    bool enlisted_ = false;
  };

  ReplayScheduler(std::unique_ptr<Loop> loop, ReplayBudget& budget) : loop_(std::move(loop)), budget_(budget) {}
  ReplayScheduler(const ReplayScheduler&) = delete;
  ReplayScheduler& operator=(const ReplayScheduler&) = delete;

  // On the worker's thread: `m` waits for a slice, after those already waiting.
  void enlist(Member& m);
  // `m` no longer waits; no slice is given to it.
  void withdraw(Member& m);
  std::size_t waiting() const { return count_; }
  // What the member whose slice is under way reads the history into: one buffer per worker, as
  // one replay reads at a time, so that replays between slices hold none.
  std::string& read_buffer() { return read_buffer_; }

private:
  void schedule();
  void turn();

  const std::unique_ptr<Loop> loop_;
  ReplayBudget& budget_;
  Member* head_ = nullptr;
  Member* tail_ = nullptr;
  std::size_t count_ = 0;
  bool turn_queued_ = false;
  bool stepped_back_ = false;  // the queued turn already let live work go first
  std::string read_buffer_;
};

// The scheduler of each worker that has replays, made on the first.
class ReplaySchedulers {
public:
  explicit ReplaySchedulers(ReplayBudget& budget) : budget_(budget) {}
  // The scheduler of `hub`'s worker. Once per replaying connection, on any thread.
  ReplayScheduler& of(Hub& hub);

private:
  ReplayBudget& budget_;
  std::mutex mutex_;
  std::vector<std::pair<Hub*, std::unique_ptr<ReplayScheduler>>> schedulers_;
};

}  // namespace qw
