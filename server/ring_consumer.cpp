/*
 * Runs one ring reader on its own thread and event loop. start() posts the first pass; a pass
 * drains the ring, then parks on the hub until on_ring_ready() is called again. stop() ends the
 * loop and joins the thread, so batches not yet taken are abandoned.
 */
#include "ring_consumer.hpp"

#include "runtime.hpp"

#include <boost/asio/post.hpp>


namespace qw {

RingConsumer::RingConsumer(Ring& ring, std::size_t max_items, std::size_t max_bytes)
    : ring_(ring),
      max_items_(max_items),
      max_bytes_(max_bytes),
      work_(context_.get_executor()),
      hub_(context_, ring),
      position_(ring.subscribe()) {
  ring.add_hub(hub_);
}

RingConsumer::~RingConsumer() {
  stop();
  ring_.unsubscribe();
}

void RingConsumer::start(const char* name, Take take, std::function<void()> after_first) {
  take_ = std::move(take);
  boost::asio::post(context_, [this, after_first = std::move(after_first)] {
    on_ring_ready();
    if (after_first) after_first();
  });
  thread_ = std::thread([this, name] { run_event_loop(context_, name); });
}

void RingConsumer::stop() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

void RingConsumer::on_ring_ready() {
  take_all();
  hub_.park(*this, position_);
}

void RingConsumer::take_all() {
  for (;;) {
    batch_.clear();
    const std::uint64_t before = position_;
    const std::uint64_t lost = ring_.take(position_, batch_, max_items_, max_bytes_);
    take_(lost, batch_, position_);
    // A short batch may only have met a limit, so the loop ends on an empty one that skipped
    // nothing.
    if (batch_.empty() && position_ == before) break;
  }
  batch_.clear();
}

}  // namespace qw
