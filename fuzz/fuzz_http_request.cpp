// Arbitrary bytes as one connection to either listener, through the same request path the
// server runs (limits, routing, the subscribe checks and query, the dictionary and metrics
// routes). Beyond never crashing: every answer is well formed and allowed for its request; a
// 101 answers only a subscribe request that passes every check, with the right accept key;
// a 304 only a conditional request for the dictionary; and how the bytes are split into reads
// changes no answer to a request. The first byte picks the listener and the size of the reads.
#include "compression.hpp"
#include "subscribe/dictionary_route.hpp"
#include "filters.hpp"
#include "http/exchange.hpp"
#include "metrics/routes.hpp"
#include "text.hpp"
#include "utf8.hpp"
#include "subscribe/routes.hpp"
#include "subscribe/handshake.hpp"
#include "ws_codec.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using qw::http::Exchange;
using qw::http::Request;

struct Listener {
  std::vector<qw::http::Route> routes;
  bool subscriber = false;
};

const Listener& listener(bool subscriber) {
  static const Listener subscribers = [] {
    auto state = std::make_shared<qw::SubscribeState>();
    state->compressor = std::make_shared<const qw::SharedCompressor>(ZSTD_createCCtx(), "a raw-content dictionary");
    return Listener{qw::subscriber_routes(state, true), true};
  }();
  static const Listener metrics{qw::metrics_routes(std::make_shared<std::atomic<bool>>(true)), false};
  return subscriber ? subscribers : metrics;
}

void check(bool holds) {
  if (!holds) std::abort();
}

std::string_view header(const Request& r, bhttp::field f) {
  auto it = r.find(f);
  return it == r.end() ? std::string_view{} : std::string_view(it->value());
}

bool has_header(const qw::http::Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return true;
  }
  return false;
}

// The subscribe endpoint's conditions for an upgrade, written out independently.
bool may_upgrade(const Request& r) {
  const std::string_view connection = header(r, bhttp::field::connection);
  return r.method() == bhttp::verb::get && r.version() == 11 && qw::utf8::valid(connection) &&
         qw::text::ascii_lower(connection).find("upgrade") != std::string::npos &&
         boost::beast::iequals(header(r, bhttp::field::upgrade), "websocket") &&
         header(r, bhttp::field::sec_websocket_version) == "13" &&
         r.find(bhttp::field::sec_websocket_key) != r.end() &&
         qw::from_query(qw::http::split_target(r.target()).second).ok();
}

// One answer against what its request allows.
void check_answer(const Exchange::Step& step, const Listener& on) {
  const unsigned status = step.response.status;
  check(step.answer.starts_with("HTTP/1.1 " + std::to_string(status) + " "));
  check(bhttp::obsolete_reason(static_cast<bhttp::status>(status)) != "<unknown-status>");
  check((status == 101) == (step.after == Exchange::After::upgrade));
  if (!step.request) {  // a request that could not be read
    check(status == 400 || status == 413 || status == 431);
    check(step.after == Exchange::After::close);
    return;
  }
  const Request& r = *step.request;
  const std::string_view path = qw::http::split_target(r.target()).first;
  const bool get_or_head = r.method() == bhttp::verb::get || r.method() == bhttp::verb::head;
  const bool subscribe = on.subscriber && path == "/subscribe";
  const bool dictionary = on.subscriber && path == qw::kDictionaryPath;
  const bool metrics = !on.subscriber && (path == "/metrics" || path == "/health");
  if (r.method() == bhttp::verb::head) check(step.answer.ends_with("\r\n\r\n"));
  switch (status) {
    case 101:
      check(subscribe && may_upgrade(r));
      check(step.answer.find("\r\nsec-websocket-accept: " +
                             qw::ws::accept_key(header(r, bhttp::field::sec_websocket_key)) + "\r\n") !=
            std::string::npos);
      break;
    case 200: check((dictionary || metrics) && get_or_head); break;
    case 304: check(dictionary && get_or_head && r.find(bhttp::field::if_none_match) != r.end()); break;
    case 400:
    case 426: check(subscribe && r.method() == bhttp::verb::get && !may_upgrade(r)); break;
    case 404: check(!subscribe && !dictionary && !metrics); break;
    case 405:
      check(subscribe || dictionary || metrics);
      check(get_or_head ? subscribe && r.method() == bhttp::verb::head : has_header(step.response, "allow"));
      break;
    default: check(false);
  }
}

struct Conversation {
  std::string answers;  // to every request that was read, in order
  std::string ending;   // "upgrade:" and the bytes after the request, "closed after an answer", or "refused"
};

// What the connection does with `input` read `chunk` bytes at a time.
Conversation converse(const Listener& on, std::string_view input, std::size_t chunk) {
  Exchange exchange(on.routes, qw::http::Limits{});
  Conversation out;
  std::size_t at = 0;
  for (;;) {
    Exchange::Step step = exchange.next();
    switch (step.action) {
      case Exchange::Action::read:
        if (at == input.size()) {
          exchange.end_of_input();
        } else {
          const std::size_t n = std::min(chunk, input.size() - at);
          exchange.receive(input.substr(at, n));
          at += n;
        }
        continue;
      case Exchange::Action::close: out.ending = "refused"; return out;
      case Exchange::Action::write: break;
    }
    check_answer(step, on);
    if (!step.request) {
      out.ending = "refused";
      return out;
    }
    out.answers += step.answer;
    if (step.after == Exchange::After::upgrade) {
      // The bytes after the request: those received with it, then those not read yet.
      out.ending = "upgrade:" + exchange.leftover() + std::string(input.substr(at));
      return out;
    }
    if (step.after == Exchange::After::close) {
      check(exchange.next().action == Exchange::Action::close);  // nothing after the last answer
      out.ending = "closed after an answer";
      return out;
    }
  }
}

}  // namespace

// Connections are never handed over here: a 101 ends the conversation before its upgrade runs.
void qw::run_subscriber(boost::asio::ip::tcp::socket, Filters, const SubscribeState&, std::string,
                        std::shared_ptr<ConnectionCaps::Hold>, std::optional<EventStreamStart>) {
  std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Listener& on = listener(data[0] & 1);
  const std::size_t chunk = 1 + (data[0] >> 1) % 61;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Conversation whole = converse(on, input, input.size() + 1);
  const Conversation pieces = converse(on, input, chunk);
  // Every request that was read gets the same answer, and the connection ends the same way.
  // Only an unfinished head that is malformed may be refused (400, 431) or just closed: the
  // parser checks a head as far as it has received it.
  check(whole.answers == pieces.answers && whole.ending == pieces.ending);
  return 0;
}
