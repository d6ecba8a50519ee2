#include "subscribe/routes.hpp"

#include "subscribe/dictionary_route.hpp"
#include "log.hpp"
#include "text.hpp"
#include "utf8.hpp"
#include "subscribe/handshake.hpp"
#include "ws_codec.hpp"

namespace qw {

namespace bhttp = boost::beast::http;

http::Response subscribe_handler(const http::Request& request, const SubscribeState& state) {
  if (request.method() != bhttp::verb::get) return http::text(405, "Request method must be `GET`");

  auto connection = request.find(bhttp::field::connection);
  if (connection == request.end() || !utf8::valid(connection->value()) ||
      text::ascii_lower(connection->value()).find("upgrade") == std::string::npos) {
    return http::text(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = request.find(bhttp::field::upgrade);
  if (upgrade == request.end() || text::ascii_lower(upgrade->value()) != "websocket") {
    return http::text(400, "`Upgrade` header did not include 'websocket'");
  }
  auto version = request.find(bhttp::field::sec_websocket_version);
  if (version == request.end() || version->value() != "13") {
    return http::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  auto key = request.find(bhttp::field::sec_websocket_key);
  if (key == request.end()) return http::text(400, "`Sec-WebSocket-Key` header missing");
  if (request.version() != 11) {
    return http::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  auto filters = from_query(http::split_target(request.target()).second);
  if (!filters) return http::text(400, "Failed to deserialize query string: " + filters.error().message());

  QW_DEBUG(log::target::ws_server, "subscribe upgrade", {"filters", filters->debug()});

  http::Response r;
  r.status = 101;
  r.headers = {{"connection", "upgrade"}, {"upgrade", "websocket"},
               {"sec-websocket-accept", ws::accept_key(key->value())}};
  r.upgrade = [filters = std::move(*filters), &state](http::tcp::socket socket, std::string received) mutable {
    run_subscriber(std::move(socket), std::move(filters), state, std::move(received));
  };
  return r;
}

std::vector<http::Route> subscriber_routes(std::shared_ptr<const SubscribeState> state, bool serve_dictionary) {
  std::vector<http::Route> routes;
  routes.push_back({"/subscribe", [state](const http::Request& request) { return subscribe_handler(request, *state); }});
  if (serve_dictionary) routes.push_back(dictionary_route(state->compressor->dictionary()));
  return routes;
}

}  // namespace qw
