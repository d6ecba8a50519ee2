// Notices a subscriber that stopped reading while events were owed to it: the socket stays full
// and nothing more can be written. Lag alone does not show it, since lag is noticed only when the
// subscriber reads again. With server.diagnostics such subscribers are counted in a gauge; with
// a stall timeout they are disconnected, so an operator gets the slot back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qw {

struct StallPolicy {
  using Duration = std::chrono::steady_clock::duration;
  bool count = false;  // keep quarrywind_server_subscribers_stalled
  Duration counted_after = std::chrono::seconds(10);  // as the gauge's help text says
  Duration timeout{0};  // 0: never disconnect for stalling
  bool active() const { return count || timeout.count() > 0; }

  // The policy the settings ask for; a counting policy makes its gauge appear (at 0).
  static StallPolicy configured(bool diagnostics, std::uint64_t timeout_secs);
};

class StallWatch {
public:
  // Inactive policies cost nothing: no timer is made.
  StallWatch(const StallPolicy& policy, const boost::asio::any_io_executor& executor);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // `owner` keeps the watch alive in its timer's handler; `on_timeout` ends the connection;
  // `fd` is the connection's socket (-1: none to look at).
  void start(std::weak_ptr<void> owner, std::function<void()> on_timeout, int fd = -1);
  // The socket is full: the clock runs from now until `progress` or `stop`, or until the
  // socket is seen to drain (the kernel says "writable" only once a good part of a full
  // buffer has gone, so a slow reader may wait long without having stopped).
  void waiting();
  // Room came (some bytes went out): the subscriber reads.
  void progress();
  // The connection ends.
  void stop();

private:
  void arm();
  void fired();
  // Bytes the kernel still holds for the peer, or -1 when it cannot say.
  long queued() const;

  const StallPolicy policy_;
  std::optional<boost::asio::steady_timer> timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> on_timeout_;
  int fd_ = -1;
  long queued_ = -1;  // at the start of the wait, or when last seen draining
  std::chrono::steady_clock::time_point since_{};
  bool waiting_ = false;
  bool counted_ = false;
  bool armed_ = false;  // an expiry is pending
};

}  // namespace qw
