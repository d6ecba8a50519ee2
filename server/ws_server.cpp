/*
 * Binds the listening socket before returning, so a bind failure reaches the caller, and leaves an
 * accept loop spawned on the main context, which serves nothing until the caller runs that
 * context.
 */
#include "ws_server.hpp"

#include "log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <zstd.h>

namespace qw {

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
      // The id is 0 for a raw content dictionary, which has no zstd header.
      QW_INFO(log::target::ws_server, "serving zstd dict on /dictionary",
              {"dict_id", std::uint64_t{ZSTD_getDictID_fromDict(dictionary.data(), dictionary.size())}});
    }
  }

  // Moves `state`, so the dictionary must be read before this line.
  auto routes = std::make_shared<const std::vector<http::Route>>(subscriber_routes(std::move(state), serve_dictionary));
  // The lambda keeps a reference to `runtime`, which must outlive the loop.
  boost::asio::co_spawn(main_context,
                        http::accept_loop(std::move(*acceptor),
                                          [&runtime]() -> boost::asio::io_context& { return runtime.next_worker(); },
                                          std::move(routes), http::Limits::from_env()),
                        boost::asio::detached);
  return Unit{};
}

}  // namespace qw
