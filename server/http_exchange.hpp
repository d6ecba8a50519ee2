// One HTTP/1.1 connection's requests and answers with no I/O: received bytes go in; requests
// are parsed within the limits, routed and answered; the answer bytes and what to do after
// them come out. serve_connection is its I/O shell, and the fuzzer drives it with bytes.
#pragma once

#include "http_server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qw::http {

// An answer as bytes: status line, headers, "content-length" (not for 101 and 304) and
// "connection: close" (not for 101) when the connection ends after it, then the body unless
// the request was a HEAD.
std::string serialize(const Response& response, bool head, bool keep_alive);

// The status that answers a request the parser refused: 431 for an oversized head, 413 for
// an oversized body, 400 for a malformed request; 0 when there is nothing to answer (the peer
// stopped sending, completely or in the middle of a request).
unsigned refusal_status(const boost::system::error_code& parse_error);

class Exchange {
public:
  // `routes` must outlive the exchange.
  Exchange(const std::vector<Route>& routes, const Limits& limits);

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
  Step refuse(const boost::system::error_code& parse_error);
  Step finished();

  const std::vector<Route>& routes_;
  Limits limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  bool input_ended_ = false;
  bool done_ = false;
};

}  // namespace qw::http
