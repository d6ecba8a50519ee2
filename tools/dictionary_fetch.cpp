/*
 * Downloads a zstd dictionary with a single HTTP GET and hands it over only if its own ID matches
 * the one the answer announces. The network steps run as a chain of asynchronous handlers on a
 * private io_context, driven to the end inside the call, so the caller sees a blocking function.
 * The handlers share one error and the name of the step that failed, and the answer is examined
 * only after the chain has succeeded.
 */
#include "dictionary_fetch.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <zstd.h>

namespace qw::tail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {
// Far above any useful dictionary (zstd's own tools make them 110 KB by default), and a bound
// on what a hostile service can make us hold.
constexpr std::uint64_t kMaxDictionaryBytes = 16 * 1024 * 1024;
}  // namespace

Result<std::string> fetch_dictionary(const std::string& host, const std::string& port, const std::string& authority,
                                     std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  bhttp::request<bhttp::empty_body> request(bhttp::verb::get, "/dictionary", 11);
  request.set(bhttp::field::host, authority);
  request.set(bhttp::field::connection, "close");
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A body above the limit makes the read fail, so it is reported under "reading the answer".
  parser.body_limit(kMaxDictionaryBytes);
  boost::system::error_code failure;
  std::string failed_step;

  // Resolve, connect, write and read under one time limit.
  asio::ip::tcp::resolver resolver(ioc);
  // The deadline is set once and not renewed, so connecting, writing and reading share the same
  // allowance.
  stream.expires_after(timeout);
  // Each handler starts the next step only on success; after an error nothing is left pending and
  // run() returns. Capturing locals by reference works because run() finishes before they go out
  // of scope.
  resolver.async_resolve(host, port, [&](boost::system::error_code ec, asio::ip::tcp::resolver::results_type found) {
    if (ec) return void((failure = ec, failed_step = "resolving"));
    stream.async_connect(found, [&](boost::system::error_code ec, const asio::ip::tcp::endpoint&) {
      if (ec) return void((failure = ec, failed_step = "connecting"));
      bhttp::async_write(stream, request, [&](boost::system::error_code ec, std::size_t) {
        if (ec) return void((failure = ec, failed_step = "sending the request"));
        bhttp::async_read(stream, buffer, parser, [&](boost::system::error_code ec, std::size_t) {
          if (ec) failure = ec, failed_step = "reading the answer";
        });
      });
    });
  });
  ioc.run();
  if (failure) return Error(failed_step + ": " + failure.message());

  const auto& response = parser.get();
  if (response.result() != bhttp::status::ok) {
    std::string why = "HTTP " + std::to_string(response.result_int()) + " " + std::string(response.reason());
    if (response.result() == bhttp::status::not_found) {
      why += " (the service serves no dictionary: serve_zstd_dict is off, or it compresses without one)";
    }
    return Error(why);
  }
  const std::string& bytes = response.body();
  // zstd returns 0 for bytes that are not in its dictionary format, so such a body passes only if
  // the header also says 0.
  const std::string id = std::to_string(ZSTD_getDictID_fromDict(bytes.data(), bytes.size()));
  auto announced = response.find("zstd-dictionary-id");
  if (announced == response.end()) return Error("the answer has no zstd-dictionary-id header");
  // The comparison is textual: the header must be the plain decimal form, so "007" does not match
  // ID 7.
  if (announced->value() != id) {
    return Error("the answer announces dictionary ID " + std::string(announced->value()) + " but holds ID " + id);
  }
  return std::string(bytes);
}

}  // namespace qw::tail
