// A reader of the ring on a thread of its own, for a part that must see the payloads yet may
// never hold up the publisher (the NATS forwarder): it takes what was published in batches,
// hands each batch to its owner on that thread, and parks on its own hub when it has caught up.
// Falling more than the ring's size behind loses payloads, counted in the batch that follows, as
// for a slow subscriber.
#pragma once

#include "hub.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <thread>
#include <vector>

namespace qw {

class RingConsumer final : private RingWaiter {
public:
  // One batch, on the consumer's thread: `lost` payloads were skipped before `items`, and the
  // consumer now stands at ring position `end`. The last batch of a wake-up may be empty.
  using Take = std::function<void(std::uint64_t lost, std::vector<PayloadPtr>& items, std::uint64_t end)>;

  // Joins the ring (before anything is published on it) at its head.
  RingConsumer(Ring& ring, std::size_t max_items, std::size_t max_bytes);
  ~RingConsumer();
  RingConsumer(const RingConsumer&) = delete;
  RingConsumer& operator=(const RingConsumer&) = delete;

  // Runs the consumer on a thread named `name` (in its failure record): first the batches
  // already published, then `after_first` (say, timers of the owner's), then what comes.
  void start(const char* name, Take take, std::function<void()> after_first = {});
  // Stops the thread; nothing is called after it returns. Call before the owner's state goes.
  void stop();

  // The consumer's event loop, for the owner's timers.
  boost::asio::io_context& context() { return context_; }

private:
  void on_ring_ready() override;
  // Hands over batches until the consumer has caught up.
  void take_all();

  Ring& ring_;
  const std::size_t max_items_;
  const std::size_t max_bytes_;
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Hub hub_;
  // Owned by the consumer's thread once it runs.
  std::uint64_t position_;
  std::vector<PayloadPtr> batch_;
  Take take_;
  std::thread thread_;
};

}  // namespace qw
