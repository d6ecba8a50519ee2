// The socket side of one subscriber connection after the upgrade: takes batches from its
// outbox and hands them to its worker's sender, waits on its item source when it has caught
// up, and reads the client's frames to answer pings, notice when it leaves and, when the node
// allows them, take its filter updates. An event stream's client sends nothing more: what it
// sends is dropped, and a stream that sent nothing for a while sends a heartbeat.
#pragma once

#include "hot_path.hpp"
#include "item_source.hpp"
#include "send/sender.hpp"
#include "subscribe/filter_update.hpp"
#include "subscribe/outbox.hpp"
#include "subscribe/stall_watch.hpp"
#include "subscribe/subscriber.hpp"
#include "ws_codec.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qw {

class Session final : public SourceWaiter, public send::Client, public std::enable_shared_from_this<Session> {
public:
  // `counted` is held until the session and its socket are gone.
  Session(boost::asio::ip::tcp::socket socket, Filters filters, const SubscribeState& state, std::size_t worker,
          const std::optional<EventStreamStart>& stream = std::nullopt, std::shared_ptr<void> counted = {});
  ~Session();

  // Runs until the connection ends; `received` holds bytes the client sent right after its
  // upgrade request.
  void start(std::string received);

private:
  // Forwarding.
  QW_HOT_PATH bool wants(const Payload& item) const override;
  QW_HOT_PATH void on_more() override;
  QW_HOT_PATH void prefetch() const override;
  QW_HOT_PATH void pump();
  QW_HOT_PATH bool transmit();
  QW_HOT_PATH void written(std::size_t bytes);
  void send_failed();
  // Sends control bytes the outbox now owes, unless a batch is on its way.
  void send_owed();

  // An event stream's heartbeat: looks when the stream may have been silent for an interval.
  void arm_heartbeat();
  void heartbeat_due();

  // The sender's report on a send that did not finish at once.
  void sent(std::size_t bytes) override;
  void failed() override;
  // Keeps the session alive for a sender's report or a source's call back.
  std::shared_ptr<void> hold() override { return shared_from_this(); }

  // Reading the client.
  void wait_readable();
  void read_available();
  bool consume(std::string_view bytes);
  void on_message(const ws::ClientFrameReader::Message& message);
  // Closes with status 1008 and `reason` once the batch in flight is out.
  void refuse(std::string_view reason);
  // After the close frame: lingers until the client's end of stream (its bytes read and
  // dropped) or kCloseLinger, whichever comes first.
  void end_after_close();
  // Reads and drops what the client sent; false when it has closed (the session then ended).
  bool drop_client_bytes();

  // Ending.
  void end(const char* reason);
  void close_socket();

  // Held until everything below is gone, the socket closed: a connection cap's place.
  const std::shared_ptr<void> counted_;
  // What a turn reads comes next, the outbox's front included: a wake-up fetches a waiter's
  // first SourceWaiter::kFrontBytes ahead of its turn (and its filters, when it has any, one
  // turn ahead).
  send::Sender& sender_;
  std::shared_ptr<Session> parked_self_;  // set while waiting on the source
  std::shared_ptr<Session>* turn_self_ = nullptr;  // during on_more(): what holds the session
  std::uint64_t sent_ = 0;
  // An event stream's heartbeat timer.
  std::unique_ptr<boost::asio::steady_timer> heartbeat_;
  const std::unique_ptr<ItemSource> source_;
  bool sending_ = false;  // the sender owes a report
  bool closed_ = false;
  boost::asio::ip::tcp::socket socket_;  // a turn reads only its descriptor, which comes first
  Outbox outbox_;

  std::chrono::steady_clock::time_point last_sent_{};  // an event stream's, for its heartbeat
  std::uint64_t lagged_ = 0;
  const Ring& ring_;
  StallWatch stall_;
  std::chrono::steady_clock::duration heartbeat_interval_{};
  ws::ClientFrameReader reader_;
  // Set when the node takes filter updates.
  const std::optional<FilterUpdatesSection> updates_;
  UpdateRate update_rate_;
  bool refused_ = false;  // a close frame is owed or out: nothing the client sends counts now
  bool lingering_ = false;  // the close frame is out and our side shut: draining the client
  boost::asio::steady_timer linger_;

  // For the end-of-connection record (server.diagnostics).
  const bool log_end_;
  std::string peer_;
  const char* end_reason_ = nullptr;
};

}  // namespace qw
