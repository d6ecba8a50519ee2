// HTTP/1.1 with no I/O: requests, answers, the path router, and one connection's exchange,
// where received bytes go in, requests are parsed within the limits, routed and answered, and
// the answer bytes and what to do after them come out. serve_connection (http_server.hpp) is
// its I/O shell, and a fuzzer drives it with bytes.
#pragma once

#include "error.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qw::http {

using tcp = boost::asio::ip::tcp;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// What one HTTP connection may cost before it is served.
struct Limits {
  std::size_t header_bytes = 8 * 1024;  // request line and headers
  std::size_t body_bytes = 64 * 1024;   // bodies are read and ignored
  // Time allowed to receive a complete request, counted from when the connection (or the
  // previous answer) is ready for it; idle keep-alive connections close after it too.
  std::chrono::milliseconds request_timeout{30000};

  // The defaults, with the time-out taken from QUARRYWIND_HTTP_REQUEST_TIMEOUT_MS (1 to
  // 86,400,000) when set; an error for any other value of the variable.
  static Result<Limits> from_env();
};

struct Response {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The connection ends after this answer, whatever the request asked.
  bool close = false;
  // Set for 101 (or for a body the connection then sends itself, until it closes, with no
  // content-length): called on the connection's thread with the socket and any bytes the
  // client sent after the request, once the answer has been written.
  std::function<void(tcp::socket, std::string leftover)> upgrade;
  // The answer to a HEAD of what is sent that way: no content-length, as for the GET.
  bool unsized = false;
};

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";
Response text(unsigned status, std::string body);

// Who sent a request: the connection's remote address (unspecified when the exchange was not
// told, as when it is driven without a socket).
struct Peer {
  boost::asio::ip::address address;
};

using Handler = std::function<Response(const Request&, const Peer&)>;

struct Route {
  // `handler` takes the request, and the peer when it needs it.
  template <class F>
  Route(std::string path, F handler) : path(std::move(path)) {
    if constexpr (std::is_invocable_v<F&, const Request&, const Peer&>) {
      this->handler = std::move(handler);
    } else {
      this->handler = [handler = std::move(handler)](const Request& request, const Peer&) { return handler(request); };
    }
  }

  std::string path;
  Handler handler;  // reached by GET and HEAD (a HEAD answer is sent without its body)
};

// 404 for unknown paths, 405 with "allow: GET,HEAD" for other methods, else the handler.
Response dispatch(const std::vector<Route>& routes, const Request& request, const Peer& peer = {});

// The request target split at the first '?': the path, and the query ("" when absent).
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// An answer as bytes: status line, headers, "content-length" (not for 101, 304 and an answer
// whose connection is handed over) and
// "connection: close" (not for 101) when the connection ends after it, then the body unless
// the request was a HEAD.
std::string serialize(const Response& response, bool head, bool keep_alive);

// The status that answers a request the parser refused: 431 for an oversized head, 413 for
// an oversized body, 400 for a malformed request; 0 when there is nothing to answer (the peer
// stopped sending, completely or in the middle of a request).
unsigned refusal_status(const boost::system::error_code& parse_error);

class Exchange {
public:
  // `routes` must outlive the exchange; `peer` is handed to them with every request.
  Exchange(const std::vector<Route>& routes, const Limits& limits, Peer peer = {});

  // Room for the next read, then how many bytes of it were filled.
  boost::asio::mutable_buffer read_buffer();
  void received(std::size_t n);
  // Takes bytes the caller already holds.
  void receive(std::string_view bytes);
  // The peer will send nothing more.
  void end_of_input();

  enum class Action {
    read,   // more bytes are needed first
    write,  // write `answer`, then go on as `after` says
    close,  // end the connection without an answer
  };
  enum class After { next_request, close, upgrade };

  struct Step {
    Action action = Action::read;
    std::string answer;
    After after = After::close;
    std::chrono::milliseconds write_timeout{0};
    std::optional<Request> request;  // the request answered; none for a refused one
    Response response;               // its status and headers; `upgrade` takes the socket
  };

  // What to do next. After a step that closes or upgrades, every later step closes.
  Step next();

  // Bytes received after the request that was answered last (what an upgraded connection
  // received ahead of time).
  std::string leftover() const;

private:
  Step answer(Request request);
  // Whether the request head being received is longer than the limit allows.
  bool head_too_large() const;
  Step refuse(const boost::system::error_code& parse_error);
  Step finished();

  const std::vector<Route>& routes_;
  Limits limits_;
  Peer peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  bool input_ended_ = false;
  bool done_ = false;
};

}  // namespace qw::http
