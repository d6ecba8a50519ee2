// Long-lived tasks that fail: the process ends with status 101, or the translator link starts
// again with /health and the metrics telling the truth meanwhile.
#include "ipc_client.hpp"
#include "metrics/metrics.hpp"
#include "runtime.hpp"
#include "supervise.hpp"
#include "support/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace qw {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Checks both ways of handling a failed long-lived task. Where the process must end, the code runs
// in a child whose exit status and error text are matched, for a task that throws, a task that
// merely returns, and a handler that throws on a worker thread. Where the link must restart, its
// context runs on a second thread while the test plays the translator and watches the shared flag
// and the metrics.
TEST(SuperviseDeathTest, EndedTasksAndWorkersEndTheProcessWith101) {
  // This style runs the test program afresh for each child instead of only forking, which matters
  // when threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context ctx;
        asio::co_spawn(ctx, []() -> asio::awaitable<void> { throw std::runtime_error("boom"); co_return; },
                       fatal_when_ended("test", "listener exited"));
        ctx.run();
      },
      ::testing::ExitedWithCode(101), "listener exited: boom");
  EXPECT_EXIT(
      {
        asio::io_context ctx;
        asio::co_spawn(ctx, []() -> asio::awaitable<void> { co_return; }, fatal_when_ended("test", "loop exited"));
        ctx.run();
      },
      ::testing::ExitedWithCode(101), "loop exited: the task returned");
  // The failure happens on the worker, so the sleep only keeps the child's main thread from
  // finishing first.
  EXPECT_EXIT(
      {
        Runtime runtime(1);
        (void)runtime.start();
        asio::post(runtime.worker(0), [] { throw std::runtime_error("handler threw"); });
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(101), "worker thread failed: handler threw");
}

// A fault inside the link (here the sink throws, as an allocation failure would) resets the
// connected flag and gauge, counts the lost connection, and the link connects again.
TEST(SuperviseLink, TranslatorLinkRestartsAfterAFault) {
  const auto dir = std::filesystem::temp_directory_path() / ("qw-supervise-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  test::FakeTranslator translator((dir / "t.sock").string());
  auto& metrics = metrics::global();
  // The metrics are shared by the whole process, so the test compares with the value before, not
  // with zero.
  const auto dropouts_before = metrics.dropout(metrics::Dropout::uds_disconnected).value();

  std::mutex mutex;
  std::vector<std::string> received;
  bool fail_next = true;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  asio::io_context ctx;
  spawn_translator_link(
      ctx, (dir / "t.sock").string(),
      [&](PayloadPtr payload) {
        // The sink runs on the runner thread while the test thread reads received.
        std::lock_guard lock(mutex);
        // The exchange clears the flag before the throw, so only the first payload fails and it is
        // never recorded.
        if (std::exchange(fail_next, false)) throw std::bad_alloc();
        received.emplace_back(payload->bytes());
      },
      flag);
  std::thread runner([&] { ctx.run(); });

  ASSERT_TRUE(translator.accept(10s));
  ASSERT_TRUE(test::eventually([&] { return flag->load(); }));
  EXPECT_EQ(metrics.translator_connected.value(), 1);
  ASSERT_TRUE(translator.send_frame("first"));
  ASSERT_TRUE(test::eventually([&] { return !flag->load(); }));
  EXPECT_EQ(metrics.translator_connected.value(), 0);
  EXPECT_EQ(metrics.dropout(metrics::Dropout::uds_disconnected).value(), dropouts_before + 1);

  // A second accept succeeds only if the link has connected anew.
  ASSERT_TRUE(translator.accept(10s));
  ASSERT_TRUE(test::eventually([&] { return flag->load(); }));
  ASSERT_TRUE(translator.send_frame("second"));
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    // The exact match also shows that "first" is not delivered again after the restart.
    return received == std::vector<std::string>{"second"};
  }));

  // The runner must be finished before the locals that the sink captured by reference go away.
  ctx.stop();
  runner.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qw
