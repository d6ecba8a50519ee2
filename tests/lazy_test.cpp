#include "lazy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qw {
namespace {

using namespace std::chrono_literals;

// A computation that stays in progress until released, so a test can ask again meanwhile.
struct HeldComputation {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  void start_and_hold() {
    started.set_value();
    // Bounded: a waiting bug shows as a wrong value, not as a hung test.
    released.wait_for(10s);
  }
};

TEST(Lazy, AskingWhileAnotherComputesNeverWaits) {
  for (const bool first_throws : {false, true}) {
    Lazy<std::string> value;
    HeldComputation held;
    auto started = held.started.get_future();
    auto first = std::async(std::launch::async, [&] {
      return value.get([&]() -> std::string {
        held.start_and_hold();
        if (first_throws) throw std::runtime_error("no memory");
        return "first";
      });
    });
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);

    // The first computation is still in progress: this asker computes its own and stores it.
    EXPECT_EQ(value.get([] { return std::string("second"); }), "second");
    held.release.set_value();
    if (first_throws) {
      EXPECT_THROW(first.get(), std::runtime_error);
    } else {
      EXPECT_EQ(first.get(), "second");  // its own result came too late and was dropped
    }
    EXPECT_EQ(value.get([] { return std::string("third"); }), "second");
  }
}

TEST(Lazy, AThrowingComputationLeavesItEmptyForTheNextAsker) {
  Lazy<int> value;
  EXPECT_THROW(value.get([]() -> int { throw std::bad_alloc(); }), std::bad_alloc);
  int calls = 0;
  EXPECT_EQ(value.get([&] { return ++calls; }), 1);
  EXPECT_EQ(value.get([&] { return ++calls; }), 1);
  EXPECT_EQ(calls, 1);
}

TEST(Lazy, ConcurrentAskersAllGetTheOneStoredValue) {
  constexpr int kThreads = 4;
  constexpr int kValues = 2000;
  std::vector<Lazy<int>> values(kValues);
  std::vector<std::vector<const int*>> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kValues; ++i) seen[t].push_back(&values[i].get([i] { return i; }));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kValues; ++i) {
    EXPECT_EQ(*seen[0][i], i);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << "value " << i;
  }
}

}  // namespace
}  // namespace qw
