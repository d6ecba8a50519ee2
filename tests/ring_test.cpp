#include "hub.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace qw {
namespace {

PayloadPtr item(int n) { return make_payload(std::to_string(n)); }

TEST(Ring, CapacityRule) {
  EXPECT_EQ(Ring::slots_for(0), 1024u);
  EXPECT_EQ(Ring::slots_for(1024), 1024u);
  EXPECT_EQ(Ring::slots_for(4096), 4096u);
  EXPECT_EQ(Ring::slots_for(5000), 8192u);
  EXPECT_TRUE(Ring::create(Ring::kMaxCapacity));
  auto too_big = Ring::create(Ring::kMaxCapacity + 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "creating the event channel");
}

TEST(Ring, ReadersSeeOnlyLaterItemsInOrder) {
  Ring ring(1024);
  EXPECT_FALSE(ring.publish(item(0)));  // nobody listening: dropped
  std::uint64_t a = ring.subscribe();
  ring.publish(item(1));
  std::uint64_t b = ring.subscribe();
  ring.publish(item(2));

  std::vector<PayloadPtr> got;
  EXPECT_EQ(ring.take(a, got, 100, 1 << 20), 0u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->bytes(), "1");
  EXPECT_EQ(got[1]->bytes(), "2");
  got.clear();
  ring.take(b, got, 100, 1 << 20);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->bytes(), "2");
}

// The recorder sees every item at its position, in order, however far behind the readers are
// and whether or not there are any; an item nobody reads is not held by the ring.
TEST(Ring, TheRecorderSeesEveryItemAndTheRingHoldsOnlyWhatIsRead) {
  struct Recorder final : RingRecorder {
    void record(std::uint64_t position, const PayloadPtr& item) override {
      positions.push_back(position);
      items.push_back(item);
    }
    void recorded() override { ++after; }
    std::vector<std::uint64_t> positions;
    std::vector<PayloadPtr> items;
    int after = 0;
  } recorder;
  Ring ring(1024);
  ring.set_recorder(&recorder);
  EXPECT_TRUE(ring.wanted());
  EXPECT_TRUE(ring.publish(item(0)));  // kept by the recorder alone
  EXPECT_EQ(recorder.items[0].use_count(), 1);
  std::uint64_t reader = ring.subscribe();
  for (int i = 1; i <= 3000; ++i) ring.publish(item(i));
  ASSERT_EQ(recorder.positions.size(), 3001u);
  EXPECT_EQ(recorder.after, 3001);
  for (std::uint64_t i = 0; i < recorder.positions.size(); ++i) {
    ASSERT_EQ(recorder.positions[i], i);
    ASSERT_EQ(recorder.items[i]->bytes(), std::to_string(i));
  }
  std::vector<PayloadPtr> got;
  EXPECT_EQ(ring.take(reader, got, 10, 1 << 20), 3000u - 1024u);  // the reader lags as ever
  ring.set_recorder(nullptr);
  ring.unsubscribe();
  EXPECT_FALSE(ring.wanted());
  EXPECT_FALSE(ring.publish(item(3001)));
}

TEST(Ring, LagReportsLostCountAndResumesFromOldest) {
  Ring ring(1024);
  std::uint64_t pos = ring.subscribe();
  for (int i = 0; i < 1024 + 37; ++i) ring.publish(item(i));
  std::vector<PayloadPtr> got;
  EXPECT_EQ(ring.take(pos, got, 1, 1 << 20), 37u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->bytes(), "37");
  got.clear();
  EXPECT_EQ(ring.take(pos, got, 5000, 1 << 30), 0u);
  EXPECT_EQ(got.size(), 1023u);
  EXPECT_EQ(got.back()->bytes(), std::to_string(1024 + 36));
}

TEST(Ring, AnItemIsReleasedOnceEveryReaderHasTakenIt) {
  Ring ring(1024);
  std::uint64_t a = ring.subscribe();
  std::uint64_t b = ring.subscribe();
  auto payload = item(1);
  std::weak_ptr<const Payload> watch = payload;
  ring.publish(std::move(payload));
  std::vector<PayloadPtr> got;
  ring.take(a, got, 10, 1 << 20);
  got.clear();
  EXPECT_FALSE(watch.expired());  // b has not taken it yet
  ring.take(b, got, 10, 1 << 20);
  got.clear();
  EXPECT_TRUE(watch.expired());
}

TEST(Ring, TakeStopsAtByteBudgetButTakesOne) {
  Ring ring(1024);
  std::uint64_t pos = ring.subscribe();
  for (int i = 0; i < 10; ++i) ring.publish(make_payload(std::string(100, 'x')));
  std::vector<PayloadPtr> got;
  ring.take(pos, got, 100, 250);
  EXPECT_EQ(got.size(), 3u);
  got.clear();
  ring.take(pos, got, 100, 1);
  EXPECT_EQ(got.size(), 1u);
}

struct CountingWaiter : RingWaiter {
  int woken = 0;
  void on_ring_ready() override { ++woken; }
};

TEST(RingHub, OneWakePerHubPerPublishAndNoLostWakeups) {
  Ring ring(1024);
  boost::asio::io_context ctx;
  Hub hub(ctx, ring);
  ring.add_hub(hub);
  std::uint64_t pos = ring.subscribe();

  std::vector<CountingWaiter> waiters(50);
  for (auto& w : waiters) hub.park(w, pos);
  EXPECT_EQ(hub.parked(), 50u);
  ring.publish(item(1));
  ring.publish(item(2));  // the hub is already scheduled: no second wake-up
  EXPECT_EQ(ctx.poll(), 1u);
  for (auto& w : waiters) EXPECT_EQ(w.woken, 1);
  EXPECT_EQ(hub.parked(), 0u);

  // Parking behind the head wakes at once: the item was published before arming.
  CountingWaiter late;
  hub.park(late, pos);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(late.woken, 1);

  CountingWaiter gone;
  hub.park(gone, ring.head());
  hub.unpark(gone);
  ring.publish(item(3));
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(gone.woken, 0);
}

TEST(RingHub, ConcurrentPublishAndParkNeverStrandsAReader) {
  Ring ring(1024);
  boost::asio::io_context ctx;
  Hub hub(ctx, ring);
  ring.add_hub(hub);
  struct Reader : RingWaiter {
    Ring& ring;
    Hub& hub;
    std::uint64_t pos;
    std::uint64_t seen = 0;
    std::vector<PayloadPtr> got;
    Reader(Ring& r, Hub& h) : ring(r), hub(h), pos(r.subscribe()) {}
    void drain() {
      got.clear();
      seen += ring.take(pos, got, 1000, 1 << 30);
      seen += got.size();
      hub.park(*this, pos);
    }
    void on_ring_ready() override { drain(); }
  } reader(ring, hub);

  auto busy = boost::asio::make_work_guard(ctx);
  constexpr int kItems = 20000;
  std::thread publisher([&] {
    for (int i = 0; i < kItems; ++i) ring.publish(item(i));
  });
  reader.drain();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reader.seen < kItems && std::chrono::steady_clock::now() < deadline) {
    ctx.run_one_for(std::chrono::milliseconds(100));
  }
  publisher.join();
  EXPECT_EQ(reader.seen, static_cast<std::uint64_t>(kItems));
}

// A ring with one worker's hub, whose wake-ups the test drives itself.
struct OneHub {
  OneHub() { ring.add_hub(hub); }
  Ring ring{1024};
  boost::asio::io_context ctx;
  Hub hub{ctx, ring};
};

TEST(RingHub, ReadersParkingBehindTheHeadShareOneWakeUp) {
  OneHub rig;
  Hub& hub = rig.hub;
  const std::uint64_t start = rig.ring.subscribe();
  // Each reader takes one item per wake-up, so it parks again behind the head while the
  // next items wait.
  struct OneAtATime : RingWaiter {
    Hub* hub = nullptr;
    std::uint64_t position = 0;
    void on_ring_ready() override { hub->park(*this, ++position); }
  };
  std::vector<OneAtATime> readers(100);
  for (auto& r : readers) {
    r.hub = &hub;
    r.position = start;
    hub.park(r, start);
  }
  for (int i = 1; i <= 3; ++i) rig.ring.publish(item(i));
  // One wake-up per item for all of them together, not one per reader that parked behind.
  EXPECT_EQ(rig.ctx.poll(), 3u);
  for (auto& r : readers) EXPECT_EQ(r.position, start + 3);
  EXPECT_EQ(hub.parked(), readers.size());
}

// A wake-up fetches what the next waiters will read before their turns: with many parked
// readers, every one is still resumed once per wake-up with its items in order, including
// when one ends in its own turn (the hints read a waiter's memory, which the sanitizers see).
TEST(RingHub, AWakeUpResumesEachOfManyReadersOnceWhileFetchingAhead) {
  OneHub rig;
  struct Subscriber final : SourceWaiter {
    Subscriber(OneHub& rig) : reader(std::make_unique<HubReader>(rig.ring, rig.hub)) {}
    std::unique_ptr<HubReader> reader;
    std::unique_ptr<int> state = std::make_unique<int>(0);  // what a turn reads, found through a pointer
    std::vector<std::string> got;
    int turns = 0;
    bool ends_in_turn = false;
    void on_more() override {
      ++turns;
      ItemBatch items;
      reader->take(items, 100, 1 << 20);
      for (const ItemRef& i : items) got.emplace_back(i->bytes());
      items.clear();
      if (ends_in_turn) {
        reader.reset();  // gone, as a session that ended
        return;
      }
      reader->wait(*this);
    }
    bool wants(const Payload&) const override { return true; }
    std::shared_ptr<void> hold() override { return nullptr; }
    void prefetch() const override { __builtin_prefetch(state.get()); }
  };
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (int i = 0; i < 8; ++i) subscribers.push_back(std::make_unique<Subscriber>(rig));
  for (auto& s : subscribers) s->reader->wait(*s);
  subscribers[3]->ends_in_turn = true;

  for (int i = 1; i <= 3; ++i) {
    rig.ring.publish(item(i));
    rig.ctx.restart();
    EXPECT_EQ(rig.ctx.poll(), 1u);
  }
  for (std::size_t i = 0; i < subscribers.size(); ++i) {
    const auto want = i == 3 ? std::vector<std::string>{"1"} : std::vector<std::string>{"1", "2", "3"};
    EXPECT_EQ(subscribers[i]->got, want) << "subscriber " << i;
    EXPECT_EQ(subscribers[i]->turns, static_cast<int>(want.size())) << "subscriber " << i;
  }
  EXPECT_EQ(rig.hub.parked(), subscribers.size() - 1);
}

TEST(RingHub, AReaderThatRodeAlongOnAPendingWakeUpIsResumedWhenTheOthersLeave) {
  OneHub rig;
  const std::uint64_t start = rig.ring.subscribe();
  CountingWaiter a, b, c;
  rig.hub.park(a, start);
  rig.ring.publish(item(1));  // schedules the wake-up
  rig.hub.park(b, start);     // behind the head: counts on the wake-up already scheduled
  rig.hub.unpark(a);
  EXPECT_EQ(rig.ctx.poll(), 1u);
  EXPECT_EQ(b.woken, 1);
  EXPECT_EQ(a.woken, 0);

  // A wake-up that finds nobody parked changes nothing for the next reader.
  rig.hub.park(a, rig.ring.head());
  rig.ring.publish(item(2));
  rig.hub.unpark(a);
  rig.ctx.restart();
  EXPECT_EQ(rig.ctx.poll(), 1u);
  rig.hub.park(c, rig.ring.head());
  rig.ring.publish(item(3));
  rig.ctx.restart();
  EXPECT_EQ(rig.ctx.poll(), 1u);
  EXPECT_EQ(c.woken, 1);
}

TEST(Ring, CaughtUpReadersFindNothingWithoutTheLock) {
  OneHub rig;
  HubReader reader(rig.ring, rig.hub);
  rig.ring.publish(item(1));
  rig.hub.refresh();
  ItemBatch got;
  reader.take(got, 100, 1 << 20);
  ASSERT_EQ(got.size(), 1u);
  // A wake-up with nothing new: its window is empty and the reader is at the head.
  rig.hub.refresh();
  const RingCounters before = ring_counters();
  got.clear();
  EXPECT_EQ(reader.take(got, 100, 1 << 20), 0u);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(ring_counters().locks, before.locks);
}

TEST(Ring, CaughtUpReadersBorrowFromTheirHubWithoutTouchingSharedState) {
  OneHub rig;
  Ring& ring = rig.ring;
  Hub& hub = rig.hub;
  HubReader a(ring, hub), b(ring, hub);
  PayloadPtr first = item(1);
  std::weak_ptr<const Payload> first_alive = first;
  ring.publish(std::move(first));
  ring.publish(item(2));
  hub.refresh();  // what a wake-up does first

  const RingCounters before = ring_counters();
  ItemBatch got_a, got_b;
  EXPECT_EQ(a.take(got_a, 100, 1 << 20), 0u);
  EXPECT_EQ(b.take(got_b, 100, 1 << 20), 0u);
  EXPECT_EQ(ring_counters().locks, before.locks);
  EXPECT_EQ(ring_counters().shared_rmw, before.shared_rmw);
  ASSERT_EQ(got_a.size(), 2u);
  ASSERT_EQ(got_b.size(), 2u);
  EXPECT_TRUE(got_a[0].lent());
  EXPECT_EQ(got_a[0]->bytes(), "1");
  EXPECT_EQ(got_b[1]->bytes(), "2");
  EXPECT_FALSE(a.more());

  // Once every reader has had an item and let go of it, neither the hub nor the ring keeps it.
  got_a.clear();
  got_b.clear();
  ring.publish(item(3));
  hub.refresh();
  EXPECT_TRUE(first_alive.expired());
  got_a.clear();
  EXPECT_EQ(a.take(got_a, 100, 1 << 20), 0u);
  ASSERT_EQ(got_a.size(), 1u);
  EXPECT_EQ(got_a[0]->bytes(), "3");
}

TEST(Ring, ACaughtUpReaderPassesOverAWakeUpOnlyWhenNothingInItIsWanted) {
  OneHub rig;
  Ring& ring = rig.ring;
  Hub& hub = rig.hub;
  HubReader reader(ring, hub);
  const std::uint64_t start = reader.position();
  auto wanting = [](std::string_view what) { return [what](const Payload& p) { return p.bytes() == what; }; };
  PayloadPtr first = item(1);
  std::weak_ptr<const Payload> first_alive = first;
  ring.publish(std::move(first));
  ring.publish(item(2));
  hub.refresh();
  EXPECT_FALSE(reader.pass_over_unwanted(wanting("2")));
  EXPECT_EQ(reader.position(), start);
  EXPECT_TRUE(reader.pass_over_unwanted(wanting("9")));
  EXPECT_EQ(reader.position(), start + 2);
  EXPECT_FALSE(reader.more());
  // Passed over counts as taken: the ring lets go of the item at the next wake-up.
  ring.publish(item(3));
  hub.refresh();
  EXPECT_TRUE(first_alive.expired());

  // Items published after the hub's wake-up are not in its window: the reader must look itself.
  ring.publish(item(4));
  EXPECT_FALSE(reader.pass_over_unwanted(wanting("9")));
  ItemBatch got;
  while (reader.more()) reader.take(got, 10, 1 << 20);  // the window's item, then the ring's
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->bytes(), "3");
  EXPECT_EQ(got[1]->bytes(), "4");
}

TEST(RingHub, AWaiterThatPassesOverAWakeUpStaysParkedForTheNextItem) {
  OneHub rig;
  struct Picky : RingWaiter {
    Picky(Ring& ring, Hub& hub) : hub(hub), reader(ring, hub) {}
    Hub& hub;
    HubReader reader;
    int resumed = 0;
    std::vector<std::string> got;
    bool wants_wake_up() override {
      return !reader.pass_over_unwanted([](const Payload& p) { return p.bytes() == "7"; });
    }
    void on_ring_ready() override {
      ++resumed;
      ItemBatch items;
      reader.take(items, 100, 1 << 20);
      for (const ItemRef& i : items) got.emplace_back(i->bytes());
      hub.park(*this, reader.position());
    }
  } picky(rig.ring, rig.hub);
  rig.hub.park(picky, picky.reader.position());
  rig.ring.publish(item(5));
  rig.ring.publish(item(6));
  EXPECT_EQ(rig.ctx.poll(), 1u);
  EXPECT_EQ(picky.resumed, 0);
  EXPECT_EQ(rig.hub.parked(), 1u);
  rig.ring.publish(item(7));
  rig.ctx.restart();
  EXPECT_EQ(rig.ctx.poll(), 1u);
  EXPECT_EQ(picky.resumed, 1);
  EXPECT_EQ(picky.got, std::vector<std::string>{"7"});
}

TEST(Ring, ReadersOutsideTheHubWindowUseTheRingAndCountWhatTheyLost) {
  OneHub rig;
  Ring& ring = rig.ring;
  Hub& hub = rig.hub;
  HubReader behind(ring, hub), ahead(ring, hub);
  for (int i = 0; i < 1030; ++i) ring.publish(item(i));
  hub.refresh();
  ItemBatch got;
  const RingCounters before = ring_counters();
  EXPECT_EQ(behind.take(got, 1, 1 << 20), 6u);  // the ring holds the newest 1024
  EXPECT_EQ(ring_counters().locks, before.locks + 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].lent());
  EXPECT_EQ(got[0]->bytes(), "6");

  // A reader ahead of the window (items published since the hub's wake-up) reads the ring too.
  got.clear();
  EXPECT_EQ(ahead.take(got, 2000, 1 << 30), 6u);
  ASSERT_EQ(got.size(), 1024u);
  ring.publish(item(1030));
  got.clear();
  EXPECT_EQ(ahead.take(got, 10, 1 << 20), 0u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].lent());
  EXPECT_EQ(got[0]->bytes(), "1030");
}

}  // namespace
}  // namespace qw
