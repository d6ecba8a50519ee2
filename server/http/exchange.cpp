#include "http/exchange.hpp"

#include "env.hpp"

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qw::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {
// Time allowed to write the answer to a refused request before the connection is dropped.
constexpr std::chrono::seconds kRefusalWriteTimeout{5};
}  // namespace

Result<Limits> Limits::from_env() {
  Limits limits;
  auto ms = env::whole_number("QUARRYWIND_HTTP_REQUEST_TIMEOUT_MS", 1, 86'400'000);
  if (!ms) return std::move(ms.error());
  if (ms->has_value()) limits.request_timeout = std::chrono::milliseconds(**ms);
  return limits;
}

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("content-type", kTextPlain);
  return r;
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

Response dispatch(const std::vector<Route>& routes, const Request& request, const Peer& peer) {
  auto [path, query] = split_target(request.target());
  for (const Route& route : routes) {
    if (route.path != path) continue;
    if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
      Response r;
      r.status = 405;
      r.headers.emplace_back("allow", "GET,HEAD");
      return r;
    }
    return route.handler(request, peer);
  }
  Response r;
  r.status = 404;
  return r;
}

std::string serialize(const Response& r, bool head, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " ";
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  out += "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (r.status != 101) {
    // A 304 has no content; its length would have to be that of the 200 it stands for. A
    // connection handed over after its answer sends the body itself, ended by its close.
    if (r.status != 304 && !r.upgrade && !r.unsized) out += "content-length: " + std::to_string(r.body.size()) + "\r\n";
    if (!keep_alive) out += "connection: close\r\n";
  }
  out += "\r\n";
  if (!head) out += r.body;
  return out;
}

unsigned refusal_status(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  // Silence and closed peers just end the connection.
  const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  return malformed ? 400 : 0;
}

Exchange::Exchange(const std::vector<Route>& routes, const Limits& limits, Peer peer)
    : routes_(routes), limits_(limits), peer_(std::move(peer)) {}

boost::asio::mutable_buffer Exchange::read_buffer() { return buffer_.prepare(beast::read_size(buffer_, 65536)); }

void Exchange::received(std::size_t n) { buffer_.commit(n); }

void Exchange::receive(std::string_view bytes) {
  while (!bytes.empty()) {
    auto room = read_buffer();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    received(n);
    bytes.remove_prefix(n);
  }
}

void Exchange::end_of_input() { input_ended_ = true; }

std::string Exchange::leftover() const {
  auto data = buffer_.cdata();
  return std::string(static_cast<const char*>(data.data()), data.size());
}

Exchange::Step Exchange::next() {
  if (done_) return finished();
  if (!parser_) {
    parser_.emplace();
    // The head's limit is applied in head_too_large(), the same however the bytes arrive;
    // the parser's own check (which depends on how much it has been given) never comes first.
    parser_->header_limit(static_cast<std::uint32_t>(2 * limits_.header_bytes + 4));
    parser_->body_limit(limits_.body_bytes);
    parser_->eager(true);
  }
  // Parse what is buffered; read more only when the parser asks for it, so bytes after a
  // complete request stay buffered for the next one (or for the upgraded connection).
  for (;;) {
    if (parser_->is_done()) return answer(parser_->release());
    boost::system::error_code ec = bhttp::error::need_more;
    if (!parser_->is_header_done() && head_too_large()) return refuse(bhttp::error::header_limit);
    if (buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && used == 0 && !parser_->is_done()) ec = bhttp::error::need_more;  // no progress without more
    }
    if (ec != bhttp::error::need_more) {
      if (ec) return refuse(ec);
      continue;
    }
    if (!input_ended_) return Step{};
    if (!parser_->got_some()) return refuse(bhttp::error::end_of_stream);
    ec = {};
    parser_->put_eof(ec);
    if (ec) return refuse(ec);
  }
}

bool Exchange::head_too_large() const {
  // The parser takes nothing of a head until all of it is here, so the buffer starts with it.
  const auto data = buffer_.data();
  const std::string_view buffered(static_cast<const char*>(data.data()), data.size());
  const std::size_t end = buffered.find("\r\n\r\n");
  if (end != std::string_view::npos) return end + 4 > limits_.header_bytes;
  // No end yet: the head will be longer than what is buffered.
  return buffered.size() >= limits_.header_bytes;
}

Exchange::Step Exchange::answer(Request request) {
  parser_.reset();
  const bool head = request.method() == bhttp::verb::head;
  Step step;
  step.action = Action::write;
  step.response = dispatch(routes_, request, peer_);
  const bool keep_alive = request.keep_alive() && !step.response.close;
  step.answer = serialize(step.response, head, keep_alive);
  step.after = step.response.upgrade ? After::upgrade : keep_alive ? After::next_request : After::close;
  step.write_timeout = limits_.request_timeout;
  step.request = std::move(request);
  done_ = step.after != After::next_request;
  return step;
}

Exchange::Step Exchange::refuse(const boost::system::error_code& parse_error) {
  done_ = true;
  const unsigned status = refusal_status(parse_error);
  if (status == 0) return finished();
  Step step;
  step.action = Action::write;
  step.response.status = status;
  step.answer = serialize(step.response, false, false);
  step.after = After::close;
  step.write_timeout = kRefusalWriteTimeout;
  return step;
}

Exchange::Step Exchange::finished() {
  Step step;
  step.action = Action::close;
  return step;
}

}  // namespace qw::http
