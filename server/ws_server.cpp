#include "ws_server.hpp"

#include "dictionary_route.hpp"
#include "log.hpp"
#include "text.hpp"
#include "utf8.hpp"
#include "ws_codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <zstd.h>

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

Status serve_ws(boost::asio::io_context& main_context, Runtime& runtime, const SocketAddress& bind,
                std::shared_ptr<const SubscribeState> state, bool serve_dictionary) {
  auto acceptor = http::bind(main_context, bind);
  if (!acceptor) return std::move(acceptor.error());
  QW_INFO(log::target::ws_server, "WS server listening on /subscribe", {"bind", bind.to_string()});
  if (serve_dictionary) {
    const std::string& dictionary = state->compressor->dictionary();
    if (dictionary.empty()) {
      QW_WARN(log::target::ws_server, "no zstd dict in use; /dictionary answers 404");
    } else {
      QW_INFO(log::target::ws_server, "serving zstd dict on /dictionary",
              {"dict_id", std::uint64_t{ZSTD_getDictID_fromDict(dictionary.data(), dictionary.size())}});
    }
  }

  auto routes = std::make_shared<const std::vector<http::Route>>(subscriber_routes(std::move(state), serve_dictionary));
  boost::asio::co_spawn(main_context,
                        http::accept_loop(std::move(*acceptor),
                                          [&runtime]() -> boost::asio::io_context& { return runtime.next_worker(); },
                                          std::move(routes), http::Limits::from_env()),
                        boost::asio::detached);
  return Unit{};
}

}  // namespace qw
