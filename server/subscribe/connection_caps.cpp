/*
 * Counts open connections per address and in total, refusing new ones at a cap. admit() checks and
 * counts under one lock, then returns a Hold whose destructor calls release() to undo the count.
 * Refusals pass through RefusalLog, which limits how many get logged.
 */
#include "subscribe/connection_caps.hpp"

namespace qw {

bool RefusalLog::worth_logging(const IpAddress& address, Clock::time_point now) {
  // Entries are in time order, so expiry stops at the first one still young. Both containers drop
  // the same address.
  while (!logged_.empty() && now - logged_.front().second >= kQuiet) {
    recent_.erase(logged_.front().first);
    logged_.pop_front();
  }
  // A repeat does not renew the time: after a record at 0 s, a refusal at 59 s is silent and one
  // at 60 s is logged.
  if (recent_.contains(address) || recent_.size() >= kAddresses) return false;
  recent_.emplace(address, now);
  logged_.emplace_back(address, now);
  return true;
}

ConnectionCaps::Hold::~Hold() { caps_->release(key_); }

std::shared_ptr<ConnectionCaps> ConnectionCaps::configured(const SubscriberLimitsSection& limits) {
  if (!limits.caps_anything()) return nullptr;
  return std::make_shared<ConnectionCaps>(limits);
}

IpAddress ConnectionCaps::client_of(const IpAddress& peer, std::string_view forwarded_for) const {
  return client_address(peer, forwarded_for, limits_.trusted_proxies);
}

IpAddress ConnectionCaps::counted_as(const IpAddress& client) const {
  return client.is_v4() ? client : client.masked(static_cast<unsigned>(limits_.ipv6_prefix_length));
}

std::optional<std::pair<ConnectionCaps::Cap, std::uint64_t>> ConnectionCaps::over_cap(const IpAddress& key) const {
  if (limits_.max_per_address != 0) {
    auto found = per_address_.find(key);
    // Asked before counting, so with a limit of 2 the third connection is refused. A limit of 0
    // means no cap.
    if (found != per_address_.end() && found->second >= limits_.max_per_address) {
      return std::pair(Cap::address, limits_.max_per_address);
    }
  }
  if (limits_.max_total != 0 && total_ >= limits_.max_total) return std::pair(Cap::total, limits_.max_total);
  return std::nullopt;
}

std::optional<ConnectionCaps::Refusal> ConnectionCaps::would_refuse(const IpAddress& client) {
  const IpAddress key = counted_as(client);
  std::lock_guard lock(mutex_);
  const auto over = over_cap(key);
  if (!over) return std::nullopt;
  // Leaves refusals_ untouched, so asking does not use up the address's next record.
  return Refusal{over->first, over->second, false};
}

std::variant<std::shared_ptr<ConnectionCaps::Hold>, ConnectionCaps::Refusal> ConnectionCaps::admit(
    const IpAddress& client, Clock::time_point now) {
  const IpAddress key = counted_as(client);
  {
    std::lock_guard lock(mutex_);
    if (const auto over = over_cap(key)) return Refusal{over->first, over->second, refusals_.worth_logging(key, now)};
    // Still under the lock that checked the caps, so two threads cannot both take the last place.
    ++per_address_[key];
    ++total_;
  }
  // Outside the lock, which the hold's end takes; counted, the hold must exist or the count go.
  try {
    return std::make_shared<Hold>(Hold::Counted{}, shared_from_this(), key);
  } catch (...) {
    release(key);
    throw;
  }
}

void ConnectionCaps::release(const IpAddress& key) {
  std::lock_guard lock(mutex_);
  --total_;
  auto found = per_address_.find(key);
  // Relies on admit() having counted this key, since the lookup result is used unchecked. Erasing
  // at zero keeps the map from growing with past clients.
  if (--found->second == 0) per_address_.erase(found);
}

}  // namespace qw
