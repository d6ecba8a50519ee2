// The watch over subscribers that stopped reading, on a bare event loop: when the gauge counts
// one, when it lets go, and when a stall timeout ends the connection.
#include "metrics/metrics.hpp"
#include "subscribe/stall_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace qw {
namespace {

using namespace std::chrono_literals;

struct Rig {
  explicit Rig(StallPolicy policy) : watch(policy, context.get_executor()) {
    watch.start(owner, [this] { ++timeouts; });
  }
  void run_for(std::chrono::milliseconds d) {
    context.restart();
    context.run_for(d);
  }
  std::int64_t stalled() const { return metrics::global().subscribers_stalled.value(); }

  boost::asio::io_context context;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  StallWatch watch;
  int timeouts = 0;
};

TEST(StallWatch, CountsASubscriberWaitingLongerThanTheMarkUntilRoomComes) {
  Rig rig({.count = true, .counted_after = 50ms});
  const auto before = rig.stalled();
  rig.watch.waiting();
  rig.run_for(20ms);
  EXPECT_EQ(rig.stalled(), before);  // not yet
  rig.run_for(80ms);
  EXPECT_EQ(rig.stalled(), before + 1);
  rig.watch.waiting();  // still the same wait
  rig.run_for(80ms);
  EXPECT_EQ(rig.stalled(), before + 1);
  rig.watch.progress();
  EXPECT_EQ(rig.stalled(), before);
  // Short waits with room in between never count.
  for (int i = 0; i < 4; ++i) {
    rig.watch.waiting();
    rig.run_for(20ms);
    rig.watch.progress();
  }
  rig.run_for(60ms);
  EXPECT_EQ(rig.stalled(), before);
  EXPECT_EQ(rig.timeouts, 0);
}

TEST(StallWatch, TheTimeoutEndsTheConnectionOnceAndAnEndedOneIsNotCounted) {
  Rig rig({.count = true, .counted_after = 30ms, .timeout = 100ms});
  const auto before = rig.stalled();
  rig.watch.waiting();
  rig.run_for(60ms);
  EXPECT_EQ(rig.stalled(), before + 1);
  EXPECT_EQ(rig.timeouts, 0);
  rig.run_for(100ms);
  EXPECT_EQ(rig.timeouts, 1);
  rig.watch.stop();  // what the connection does as it ends
  EXPECT_EQ(rig.stalled(), before);
  rig.run_for(150ms);
  EXPECT_EQ(rig.timeouts, 1);
}

TEST(StallWatch, NothingRunsOnceTheConnectionIsGone) {
  Rig rig({.timeout = 30ms});
  rig.watch.waiting();
  rig.owner.reset();
  rig.run_for(80ms);
  EXPECT_EQ(rig.timeouts, 0);
}

TEST(StallWatch, DestroyedWhileCountedGivesTheGaugeBack) {
  boost::asio::io_context context;
  const auto before = metrics::global().subscribers_stalled.value();
  auto owner = std::make_shared<int>(0);
  {
    StallWatch watch({.count = true, .counted_after = 10ms}, context.get_executor());
    watch.start(owner, [] {});
    watch.waiting();
    context.run_for(40ms);
    EXPECT_EQ(metrics::global().subscribers_stalled.value(), before + 1);
  }
  EXPECT_EQ(metrics::global().subscribers_stalled.value(), before);
  context.restart();
  context.run_for(10ms);  // the cancelled wait completes without touching the watch
}

}  // namespace
}  // namespace qw
