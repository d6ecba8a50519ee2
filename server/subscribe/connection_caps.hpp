// The counting behind [server.subscriber_limits]: the subscriber connections each client
// address (an IPv6 client by its prefix) and all clients together hold, and which refusals
// are worth a record. No I/O: the subscribe route asks before it upgrades, and the connection
// gives its count back by dropping its hold.
#pragma once

#include "subscribe/client_address.hpp"
#include "subscribe/settings.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace qw {

// Which refusals are logged: the first for an address in a minute, and of those at most
// kAddresses a minute, so that a crowd of addresses costs bounded memory and log volume.
class RefusalLog {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kAddresses = 1024;
  static constexpr Clock::duration kQuiet = std::chrono::minutes(1);

  // Whether to log a refusal of `address` at `now` (which never goes back).
  bool worth_logging(const IpAddress& address, Clock::time_point now);

private:
  std::deque<std::pair<IpAddress, Clock::time_point>> logged_;  // oldest first
  std::map<IpAddress, Clock::time_point> recent_;               // the same, by address
};

class ConnectionCaps : public std::enable_shared_from_this<ConnectionCaps> {
public:
  using Clock = std::chrono::steady_clock;
  enum class Cap { address, total };

  // One connection counted against the caps until this is destroyed, on any thread.
  class Hold {
    struct Counted {};  // only the caps make holds, for connections they have counted

  public:
    Hold(Counted, std::shared_ptr<ConnectionCaps> caps, const IpAddress& key) : caps_(std::move(caps)), key_(key) {}
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    friend class ConnectionCaps;
    std::shared_ptr<ConnectionCaps> caps_;
    IpAddress key_;
  };

  struct Refusal {
    Cap cap;
    std::uint64_t limit;
    bool log;  // the first for this address in a minute (see RefusalLog)
  };

  // nullptr when `limits` caps nothing.
  static std::shared_ptr<ConnectionCaps> configured(const SubscriberLimitsSection& limits);

  // The client of a request from `peer` with the given X-Forwarded-For values ("" when none).
  IpAddress client_of(const IpAddress& peer, std::string_view forwarded_for) const;

  // Counts a new connection of `client`, or says which cap refuses it: its address's first
  // (429 material), else the total (503). Any thread.
  std::variant<std::shared_ptr<Hold>, Refusal> admit(const IpAddress& client, Clock::time_point now);
  // The cap that would refuse `client` now, without counting anything: for a request that
  // asks what a connection would be answered (a HEAD). Never worth a record.
  std::optional<Refusal> would_refuse(const IpAddress& client);

  const SubscriberLimitsSection& limits() const { return limits_; }

  // Use configured().
  explicit ConnectionCaps(SubscriberLimitsSection limits) : limits_(std::move(limits)) {}

private:
  // The address a client is counted under: IPv4 as it is, IPv6 cut to its prefix.
  IpAddress counted_as(const IpAddress& client) const;
  void release(const IpAddress& key);
  // The cap `key` is over, with its limit; under mutex_.
  std::optional<std::pair<Cap, std::uint64_t>> over_cap(const IpAddress& key) const;

  const SubscriberLimitsSection limits_;
  std::mutex mutex_;
  std::map<IpAddress, std::uint64_t> per_address_;  // only addresses holding connections; guarded by mutex_
  std::uint64_t total_ = 0;                          // guarded by mutex_
  RefusalLog refusals_;                              // guarded by mutex_
};

}  // namespace qw
