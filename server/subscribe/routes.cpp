/*
 * Decides whether a request becomes a subscriber connection, over WebSocket or as an event stream.
 * Both handlers check the request and parse its filters first and ask the connection caps last, so
 * a request refused for its form takes no place in the counts. An admitted one yields a response
 * whose `upgrade` callback carries the filters and the hold on the count into `run_subscriber`.
 * `subscriber_routes` ties the handlers to their paths and keeps the shared state alive through
 * the route closures, while the upgrade callbacks refer to that state by reference.
 */
#include "subscribe/routes.hpp"

#include "subscribe/dictionary_route.hpp"
#include "history/history.hpp"
#include "subscribe/event_stream.hpp"
#include "log.hpp"
#include "metrics/metrics.hpp"
#include "text.hpp"
#include "utf8.hpp"
#include "subscribe/handshake.hpp"
#include "ws_codec.hpp"

#include <boost/range/iterator_range.hpp>

#include <variant>

namespace qw {

namespace bhttp = boost::beast::http;

namespace {

// What a client over a cap is told to wait before it tries again.
constexpr std::string_view kRetryAfterSecs = "10";

// Gives both address families one 16-byte form, so later code compares and masks a single kind of
// address.
IpAddress ip_address(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  IpAddress out;
  out.bytes = address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes()
                              : address.to_v6().to_bytes();
  return out;
}

// Joins repeated header lines in the order received, which HTTP treats as equal to one
// comma-separated line: "a" and "b, c" give "a,b, c". Without the header the result is empty.
std::string forwarded_for_of(const http::Request& request) {
  std::string forwarded_for;
  for (const auto& field : boost::make_iterator_range(request.equal_range("x-forwarded-for"))) {
    if (!forwarded_for.empty()) forwarded_for += ',';
    forwarded_for += field.value();
  }
  return forwarded_for;
}

// The status tells the two caps apart: 429 when this address has too many connections, 503 when
// the service as a whole is full. Used for real refusals and for HEAD probes, so both get the same
// answer.
http::Response refusal_answer(ConnectionCaps::Cap cap) {
  const bool per_address = cap == ConnectionCaps::Cap::address;
  http::Response r = per_address ? http::text(429, "Too many subscriber connections from this address")
                                 : http::text(503, "Too many subscriber connections");
  r.headers.emplace_back("retry-after", kRetryAfterSecs);
  r.close = true;
  return r;
}

// Counts a request that passed every check against the caps: a hold on its count, or the
// refusal to answer with (the connection ends after it, so a refused client holds nothing).
std::variant<std::shared_ptr<ConnectionCaps::Hold>, http::Response> admit(ConnectionCaps& caps,
                                                                         const http::Request& request,
                                                                         const http::Peer& peer) {
  // The counted address is worked out by the caps from the socket's peer and the forwarded list,
  // so it may differ from the peer's own address.
  const IpAddress client = caps.client_of(ip_address(peer.address), forwarded_for_of(request));
  auto admitted = caps.admit(client, ConnectionCaps::Clock::now());
  // The hold is moved out to the caller, who then owns this connection's place in the count.
  if (auto* counted = std::get_if<std::shared_ptr<ConnectionCaps::Hold>>(&admitted)) return std::move(*counted);

  const auto& refusal = std::get<ConnectionCaps::Refusal>(admitted);
  const bool per_address = refusal.cap == ConnectionCaps::Cap::address;
  // Counted for each refusal, whereas the warning below is written only when the caps ask for it
  // through `refusal.log`.
  metrics::global().subscriber_refused(per_address ? metrics::RefusedBy::address : metrics::RefusedBy::total).add(1);
  if (refusal.log) {
    QW_WARN(log::target::ws_server, "subscriber refused: connection cap reached", {"address", client.to_string()},
            {"cap", per_address ? "address" : "total"}, {"limit", refusal.limit});
  }
  return refusal_answer(refusal.cap);
}

// The connection caps, when configured: a hold on the connection's count, or the refusal.
std::variant<std::shared_ptr<ConnectionCaps::Hold>, http::Response> admit_when_capped(const SubscribeState& state,
                                                                                     const http::Request& request,
                                                                                     const http::Peer& peer) {
  // With no caps configured the answer is a null hold, not a response, so callers tell admission
  // from refusal by the variant's type and must not test the pointer.
  if (!state.caps) return std::shared_ptr<ConnectionCaps::Hold>();
  return admit(*state.caps, request, peer);
}

// Where an event stream resumes: after the event its Last-Event-ID names, when that is one
// of this history's and was published already; nowhere otherwise.
std::optional<std::uint64_t> resume_point(const http::Request& request, const SubscribeState& state) {
  // Without a history there is nothing to resume from, so the header is not even looked at.
  if (state.history == nullptr) return std::nullopt;
  auto field = request.find("last-event-id");
  if (field == request.end()) return std::nullopt;
  const auto seq = event_stream::history_seq_of(field->value());
  // `seq_for(head)` is the first number not yet published. If it is 100, "h99" resumes after the
  // latest event, while "h100" names nothing and the stream starts without a resume point.
  if (!seq || *seq >= state.history->seq_for(state.events->head())) return std::nullopt;
  return seq;
}

}  // namespace

// Each check answers with its own error and returns, so the order decides which message a request
// with several faults gets. Only a request that passes them all reaches the caps and the 101.
http::Response subscribe_handler(const http::Request& request, const http::Peer& peer, const SubscribeState& state) {
  if (request.method() != bhttp::verb::get) return http::text(405, "Request method must be `GET`");

  auto connection = request.find(bhttp::field::connection);
  // The header is a list, so "upgrade" is searched for within it: "keep-alive, Upgrade" passes.
  // The encoding is checked before the value is lowered and searched.
  if (connection == request.end() || !utf8::valid(connection->value()) ||
      text::ascii_lower(connection->value()).find("upgrade") == std::string::npos) {
    return http::text(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = request.find(bhttp::field::upgrade);
  // Unlike Connection, this value must equal "websocket" as a whole, in any letter case.
  if (upgrade == request.end() || text::ascii_lower(upgrade->value()) != "websocket") {
    return http::text(400, "`Upgrade` header did not include 'websocket'");
  }
  auto version = request.find(bhttp::field::sec_websocket_version);
  if (version == request.end() || version->value() != "13") {
    return http::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  auto key = request.find(bhttp::field::sec_websocket_key);
  if (key == request.end()) return http::text(400, "`Sec-WebSocket-Key` header missing");
  // 11 is Beast's form of HTTP/1.1; the upgrade mechanism used here belongs to that version.
  if (request.version() != 11) {
    return http::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  auto filters = from_query(http::split_target(request.target()).second);
  if (!filters) return http::text(400, "Failed to deserialize query string: " + filters.error().message());

  // The last step that can refuse. From here the hold travels with the response, and returning
  // without it would give the place up.
  auto admitted = admit_when_capped(state, request, peer);
  if (auto* refused = std::get_if<http::Response>(&admitted)) return std::move(*refused);
  auto counted = std::get<std::shared_ptr<ConnectionCaps::Hold>>(std::move(admitted));

  // Logged before `filters` is moved into the callback below.
  QW_DEBUG(log::target::ws_server, "subscribe upgrade", {"filters", filters->debug()});

  http::Response r;
  r.status = 101;
  r.headers = {{"connection", "upgrade"}, {"upgrade", "websocket"},
               {"sec-websocket-accept", ws::accept_key(key->value())}};
  // `mutable` lets the callback move its captures on, which makes it good for one call. `state` is
  // captured by reference and has to outlive the connection. `received` is handed on with the
  // socket so that bytes already read from it are not lost.
  r.upgrade = [filters = std::move(*filters), &state, counted = std::move(counted)](http::tcp::socket socket,
                                                                                     std::string received) mutable {
    run_subscriber(std::move(socket), std::move(filters), state, std::move(received), std::move(counted));
  };
  return r;
}

// Follows the same path as the WebSocket handler without the handshake checks: filters, caps, then
// a callback that runs the subscriber. The extra `start` argument is what makes `run_subscriber`
// differ from the WebSocket case.
http::Response event_stream_handler(const http::Request& request, const http::Peer& peer,
                                    const SubscribeState& state) {
  auto filters = from_query(http::split_target(request.target()).second);
  if (!filters) return http::text(400, "Failed to deserialize query string: " + filters.error().message());
  // Events are text lines, while compressed messages are binary, so the option is refused rather
  // than ignored.
  if (filters->compress) return http::text(400, "`compress` is not available on an event stream");

  http::Response r;
  // `x-accel-buffering: no` asks a proxy such as nginx to pass events on at once instead of
  // collecting them.
  r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
  if (state.event_stream && state.event_stream->allow_origin) {
    r.headers.emplace_back("access-control-allow-origin", *state.event_stream->allow_origin);
  }
  if (request.method() == bhttp::verb::head) {
    // Answered as its GET would be, a cap's refusal included; a probe, so counted nowhere.
    if (state.caps) {
      const IpAddress client = state.caps->client_of(ip_address(peer.address), forwarded_for_of(request));
      // `would_refuse` only asks: no hold is taken and the refusal metric is not raised, unlike in
      // `admit`.
      if (const auto refusal = state.caps->would_refuse(client)) return refusal_answer(refusal->cap);
    }
    r.unsized = true;
    return r;
  }
  auto admitted = admit_when_capped(state, request, peer);
  if (auto* refused = std::get_if<http::Response>(&admitted)) return std::move(*refused);
  auto counted = std::get<std::shared_ptr<ConnectionCaps::Hold>>(std::move(admitted));

  // Worked out here because the callback gets only the socket and the received bytes, not the
  // request.
  EventStreamStart start{resume_point(request, state)};
  QW_DEBUG(log::target::ws_server, "event stream opened", {"filters", filters->debug()});
  // The events follow the head until the connection ends: the stream's end is its close.
  r.close = true;
  // `start` is copied in, and the hold moves from this callback to the subscriber, as for a
  // WebSocket.
  r.upgrade = [filters = std::move(*filters), &state, counted = std::move(counted), start](
                  http::tcp::socket socket, std::string received) mutable {
    run_subscriber(std::move(socket), std::move(filters), state, std::move(received), std::move(counted), start);
  };
  return r;
}

// Each closure copies the shared pointer, so the state lives at least as long as the routes. The
// dictionary and event-stream paths exist only when asked for; otherwise no route is added for
// them.
std::vector<http::Route> subscriber_routes(std::shared_ptr<const SubscribeState> state, bool serve_dictionary) {
  std::vector<http::Route> routes;
  routes.push_back({"/subscribe", [state](const http::Request& request, const http::Peer& peer) {
                      return subscribe_handler(request, peer, *state);
                    }});
  // Added even when the dictionary is empty; the route itself then answers 404.
  if (serve_dictionary) routes.push_back(dictionary_route(state->compressor->dictionary()));
  if (state->event_stream) {
    // The path comes from the configuration, unlike the fixed "/subscribe".
    routes.push_back({state->event_stream->path, [state](const http::Request& request, const http::Peer& peer) {
                        return event_stream_handler(request, peer, *state);
                      }});
  }
  return routes;
}

}  // namespace qw
