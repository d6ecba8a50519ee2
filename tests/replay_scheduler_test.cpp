// A worker's replay scheduler on a loop of its own making: a queue of handlers run one at a
// time in order, timed handlers that move a fake clock on, and "live" handlers standing for the
// wake-ups of the worker's hub. Fairness between replays, live work first, and the cap.
#include "history/replay_scheduler.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace qw {
namespace {

using Clock = ReplayScheduler::Clock;
using namespace std::chrono_literals;

struct LoopState {
  Clock::time_point now{};
  std::deque<std::pair<bool, std::function<void()>>> queue;  // (live, handler)
  std::multimap<Clock::time_point, std::function<void()>> timed;
  std::vector<std::string> log;  // what ran, in order

  void post_live(const std::string& name) {
    queue.emplace_back(true, [this, name] { log.push_back(name); });
  }
  // Runs the next handler, moving the clock on to a timed one when nothing else is queued.
  bool step() {
    if (!queue.empty()) {
      auto handler = std::move(queue.front().second);
      queue.pop_front();
      handler();
      return true;
    }
    if (timed.empty()) return false;
    auto first = timed.begin();
    now = std::max(now, first->first);
    auto handler = std::move(first->second);
    timed.erase(first);
    handler();
    return true;
  }
};

class FakeLoop final : public ReplayScheduler::Loop {
public:
  explicit FakeLoop(LoopState& s) : s_(s) {}
  Clock::time_point now() const override { return s_.now; }
  void post(std::function<void()> turn) override { s_.queue.emplace_back(false, std::move(turn)); }
  void post_at(Clock::time_point when, std::function<void()> turn) override { s_.timed.emplace(when, std::move(turn)); }
  bool live_pending() const override {
    for (const auto& [live, handler] : s_.queue) {
      if (live) return true;
    }
    return false;
  }

private:
  LoopState& s_;
};

// A replaying session that reads its whole slice each turn and asks for the next one at once,
// as a session on a long history does; `during` runs inside its slice.
struct Replayer final : ReplayScheduler::Member {
  Replayer(std::string n, ReplayScheduler& s, LoopState& l) : name(std::move(n)), scheduler(s), loop(l) {}
  ~Replayer() { scheduler.withdraw(*this); }
  std::uint64_t run_slice(std::uint64_t bytes) override {
    ++slices;
    read += bytes;
    loop.log.push_back(name);
    scheduler.enlist(*this);
    if (during) during();
    return bytes;
  }
  std::string name;
  ReplayScheduler& scheduler;
  LoopState& loop;
  std::function<void()> during;
  int slices = 0;
  std::uint64_t read = 0;
};

struct Rig {
  explicit Rig(std::uint64_t cap = 0) : budget(cap), scheduler(std::make_unique<FakeLoop>(loop), budget) {}
  void run(int steps) {
    for (int i = 0; i < steps && loop.step(); ++i) {
    }
  }
  LoopState loop;
  ReplayBudget budget;
  ReplayScheduler scheduler;
};

TEST(ReplayScheduler, ReplaysOnAWorkerTakeTurnsSliceBySlice) {
  Rig rig;
  Replayer a("a", rig.scheduler, rig.loop), b("b", rig.scheduler, rig.loop), c("c", rig.scheduler, rig.loop);
  rig.scheduler.enlist(a);
  rig.scheduler.enlist(b);
  rig.scheduler.enlist(c);
  rig.run(30);
  ASSERT_EQ(rig.loop.log.size(), 30u);
  for (std::size_t i = 0; i < rig.loop.log.size(); ++i) EXPECT_EQ(rig.loop.log[i], std::string(1, "abc"[i % 3])) << i;
  EXPECT_EQ(a.read, 10 * ReplayScheduler::kSliceBytes);

  // One that leaves gives up its turns; the others go on sharing.
  rig.scheduler.withdraw(b);
  const int b_slices = b.slices;
  rig.run(10);
  EXPECT_EQ(b.slices, b_slices);
  EXPECT_EQ(a.slices, c.slices);
  EXPECT_EQ(a.slices, 15);
}

// Live work that arrives while a slice runs goes before the next slice, even when the next
// turn was already queued ahead of it; live work queued before a turn runs first anyway.
TEST(ReplayScheduler, LiveWorkOnTheWorkerRunsBeforeTheNextSlice) {
  Rig rig;
  Replayer a("a", rig.scheduler, rig.loop), b("b", rig.scheduler, rig.loop);
  int published = 0;
  a.during = [&] { rig.loop.post_live("live" + std::to_string(published++)); };  // after a asked again
  b.during = a.during;
  rig.scheduler.enlist(a);
  rig.loop.post_live("first");
  rig.scheduler.enlist(b);
  rig.run(40);
  ASSERT_GE(rig.loop.log.size(), 10u);
  EXPECT_EQ(rig.loop.log[0], "first");
  for (std::size_t i = 1; i + 1 < rig.loop.log.size(); i += 2) {
    EXPECT_EQ(rig.loop.log[i], i / 2 % 2 == 0 ? "a" : "b") << i;
    EXPECT_EQ(rig.loop.log[i + 1], "live" + std::to_string(i / 2)) << i;
  }
}

// On a worker that live work never leaves idle (each live handler brings the next), replays
// still progress: a slice for every other live handler, and never two slices in a row.
TEST(ReplayScheduler, ReplaysProgressOnAWorkerBusyWithLiveWork) {
  Rig rig;
  Replayer a("a", rig.scheduler, rig.loop), b("b", rig.scheduler, rig.loop);
  int lives = 0;
  std::function<void()> live = [&] {
    ++lives;
    rig.loop.log.push_back("live");
    rig.loop.queue.emplace_back(true, live);
  };
  rig.loop.queue.emplace_back(true, live);
  rig.scheduler.enlist(a);
  rig.scheduler.enlist(b);
  rig.run(200);
  EXPECT_GE(a.slices + b.slices + 1, lives / 2);
  EXPECT_LE(std::abs(a.slices - b.slices), 1);
  for (std::size_t i = 1; i < rig.loop.log.size(); ++i) {
    EXPECT_FALSE(rig.loop.log[i] != "live" && rig.loop.log[i - 1] != "live") << i;
  }
}

// With a cap, every replay together reads at most the cap over time (plus one burst and one
// slice of overdraft); without one, turns follow each other with no wait at all.
TEST(ReplayScheduler, TheOperatorsCapBoundsWhatReplaysReadTogether) {
  constexpr std::uint64_t kCap = 4 << 20;
  constexpr auto kRun = 10s;
  Rig capped(kCap);
  Replayer a("a", capped.scheduler, capped.loop), b("b", capped.scheduler, capped.loop);
  capped.scheduler.enlist(a);
  capped.scheduler.enlist(b);
  while (capped.loop.now < Clock::time_point(kRun) && capped.loop.step()) {
  }
  const std::uint64_t read = a.read + b.read;
  const std::uint64_t allowed = kCap * static_cast<std::uint64_t>(kRun / 1s);
  EXPECT_LE(read, allowed + 256 * 1024 + ReplayScheduler::kSliceBytes);
  EXPECT_GE(read + ReplayScheduler::kSliceBytes, allowed);
  EXPECT_LE(std::abs(a.slices - b.slices), 1);  // shared

  Rig uncapped;
  Replayer c("c", uncapped.scheduler, uncapped.loop);
  uncapped.scheduler.enlist(c);
  uncapped.run(1000);
  EXPECT_EQ(c.slices, 1000);
  EXPECT_EQ(uncapped.loop.now, Clock::time_point{});
  EXPECT_TRUE(uncapped.loop.timed.empty());
}

}  // namespace
}  // namespace qw
