// One subscriber connection after the upgrade (or after an event stream's answer): forwards
// matching ring items as WebSocket messages (or as events), and reads the client only to
// answer pings and notice when it leaves.
#pragma once

#include "compression.hpp"
#include "filters.hpp"
#include "hub.hpp"
#include "send/sender.hpp"
#include "subscribe/connection_caps.hpp"
#include "subscribe/settings.hpp"
#include "subscribe/stall_watch.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qw {

class History;

// Shared by the listener with every connection; read-only.
struct SubscribeState {
  Ring* events = nullptr;
  std::shared_ptr<const SharedCompressor> compressor;
  std::vector<Hub*> hubs;  // one per worker thread
  bool log_connection_ends = false;  // server.diagnostics: a DEBUG record as each connection ends
  History* history = nullptr;  // set when the node keeps a history: `cursor` replays from it
  // The sender of each worker, in the order of `hubs`.
  std::vector<send::Sender*> senders;
  // Subscribers that stopped reading: counted (server.diagnostics) or disconnected after a time.
  StallPolicy stalls;
  // Set when [server.subscriber_limits] caps connections: each is counted from its upgrade on.
  std::shared_ptr<ConnectionCaps> caps;
  // Set with [server.filter_updates]: a subscriber's text messages replace its filters.
  std::optional<FilterUpdatesSection> filter_updates;
  // Set when [server.event_stream] serves the event stream route.
  std::optional<EventStreamSection> event_stream;

  // The worker (index into `hubs`) that runs `executor`.
  std::size_t worker_of(const boost::asio::any_io_executor& executor) const;
};

// What sets an event stream connection apart from a WebSocket one.
struct EventStreamStart {
  // The history sequence number of the last event the client received: the stream resumes
  // right after it. None: live (or from the query's `cursor`).
  std::optional<std::uint64_t> after_seq;
};

// Runs the connection on the socket's own thread until it ends; `received` holds bytes the
// client sent right after its upgrade request. `counted` (null without caps) is let go of as
// the connection ends, however it ends. With `stream`, the connection is an event stream.
void run_subscriber(boost::asio::ip::tcp::socket socket, Filters filters, const SubscribeState& state,
                    std::string received, std::shared_ptr<ConnectionCaps::Hold> counted = nullptr,
                    std::optional<EventStreamStart> stream = std::nullopt);

}  // namespace qw
