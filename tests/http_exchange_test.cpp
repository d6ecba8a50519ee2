// The HTTP request path without sockets: bytes in, answers out, however the bytes arrive.
#include "subscribe/dictionary_route.hpp"
#include "http/exchange.hpp"

#include <gtest/gtest.h>

namespace qw::http {
namespace {

// What a connection does with `input` delivered in pieces of `chunk` bytes (then the end of
// input): every answer's bytes, then "|close", or "|upgrade:" and the bytes after the request
// (those received, then those not yet read).
std::string transcript(const std::vector<Route>& routes, std::string_view input, std::size_t chunk) {
  // One Exchange lives for the whole transcript, so bytes it has received but not yet used carry
  // over from one request to the next.
  Exchange exchange(routes, Limits{});
  std::string out;
  std::size_t at = 0;
  for (;;) {
    Exchange::Step step = exchange.next();
    // The exchange drives the loop: bytes are delivered only when it asks to read. Once the input
    // is used up, the end of input is reported instead, and next() must then answer or close; if
    // it asked to read again, this loop would never finish.
    if (step.action == Exchange::Action::read) {
      if (at == input.size()) {
        exchange.end_of_input();
        continue;
      }
      // min keeps the last piece inside the input: 10 bytes in pieces of 7 go out as 7 and 3. A
      // chunk of 0 would never advance `at`, which matters only for non-empty input, because an
      // empty one has already taken the end-of-input branch.
      const std::size_t n = std::min(chunk, input.size() - at);
      exchange.receive(input.substr(at, n));
      at += n;
      continue;
    }
    // This close comes without an answer, so `out` holds just what earlier requests on the
    // connection were given.
    if (step.action == Exchange::Action::close) return out + "|close";
    out += step.answer;
    // leftover() has what was received past the request and substr(at) what was never delivered,
    // so joining them in this order gives the same tail for each piece size.
    if (step.after == Exchange::After::upgrade) return out + "|upgrade:" + exchange.leftover() + std::string(input.substr(at));
    if (step.after == Exchange::After::close) return out + "|close";
  }
}

std::vector<Route> test_routes() {
  // The body is echoed after the "A", so an answer shows which body bytes the handler was given:
  // the chunked "bc" comes back as "Abc".
  return {{"/a", [](const Request& r) { return text(200, std::string("A").append(r.body())); }},
          {"/up", [](const Request&) {
             Response r;
             r.status = 101;
             r.headers = {{"upgrade", "websocket"}};
             // The callback stays empty because transcript() has no socket to give it and stops at
             // the upgrade step without calling it.
             r.upgrade = [](tcp::socket, std::string) {};
             return r;
           }}};
}

const std::string kTextHeaders = "content-type: text/plain; charset=utf-8\r\n";

TEST(HttpExchange, PipelinedRequestsAreAnsweredInOrderHoweverTheBytesArrive) {
  // Each request leaves a trap for the next. The query must not hinder the match with /a, and the
  // refused POST still has its three body bytes consumed, or "xyz" would be read as the start of
  // the following request.
  const std::string input =
      "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /a HTTP/1.1\r\n\r\n"
      "POST /a HTTP/1.1\r\ncontent-length: 3\r\n\r\nxyz"
      "GET /a HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n2\r\nbc\r\n0\r\n\r\n"
      "GET /missing HTTP/1.1\r\nconnection: close\r\n\r\n"
      "GET /a HTTP/1.1\r\n\r\n";  // after a closing answer: never read
  // The HEAD answer keeps content-length: 1 but has no body, so the next status line follows its
  // blank line directly.
  const std::string expected =
      "HTTP/1.1 200 OK\r\n" + kTextHeaders + "content-length: 1\r\n\r\nA" +
      "HTTP/1.1 200 OK\r\n" + kTextHeaders + "content-length: 1\r\n\r\n" +
      "HTTP/1.1 405 Method Not Allowed\r\nallow: GET,HEAD\r\ncontent-length: 0\r\n\r\n" +
      "HTTP/1.1 200 OK\r\n" + kTextHeaders + "content-length: 3\r\n\r\nAbc" +
      "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n|close";
  const auto routes = test_routes();
  // A piece of 100 holds the first three requests (32 + 20 + 42 = 94 bytes) and 6 bytes of the
  // fourth, so one delivery yields several answers and a partial head. Pieces of 1 and 7 split
  // heads, bodies and chunk sizes instead.
  for (std::size_t chunk : {input.size(), std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
    EXPECT_EQ(transcript(routes, input, chunk), expected) << "pieces of " << chunk;
  }
  // HTTP/1.0 closes after its answer.
  EXPECT_EQ(transcript(routes, "GET /a HTTP/1.0\r\n\r\nGET /a HTTP/1.0\r\n\r\n", 5),
            "HTTP/1.1 200 OK\r\n" + kTextHeaders + "content-length: 1\r\nconnection: close\r\n\r\nA|close");
}

TEST(HttpExchange, RequestsThatCannotBeReadAreRefusedOrDropped) {
  const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n|close";
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The sizes sit right at the limits. "GET /a HTTP/1.1\r\n" (17), "X: " (3) and the final
  // "\r\n\r\n" (4) make 24 bytes, so 8192 - 24 filler bytes give a head of exactly 8192. 65537 and
  // the chunk size 10001 in hex are both 65536 + 1, and they are refused on the announced size
  // alone, since no body follows. Input that merely stops early closes without an answer.
  const std::vector<Case> cases = {
      {"head over 8 KiB", "GET /a HTTP/1.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", too_large},
      {"head over 8 KiB, unfinished", "GET /a HTTP/1.1\r\nX-Big: " + std::string(9000, 'b'), too_large},
      {"body over 64 KiB", "POST /a HTTP/1.1\r\ncontent-length: 65537\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n|close"},
      {"chunked body over 64 KiB", "POST /a HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n10001\r\n",
       "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n|close"},
      {"garbage", "NOT HTTP\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n|close"},
      {"answered, then garbage", "GET /a HTTP/1.1\r\n\r\nGET /a HTTP/9.9\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + kTextHeaders + "content-length: 1\r\n\r\nA" +
           "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n|close"},
      // The limit is the head's length, whatever pieces it arrives in (a head of exactly 8 KiB
      // is read; one byte more is refused).
      {"head of exactly 8 KiB", "GET /a HTTP/1.1\r\nX: " + std::string(8192 - 24, 'a') + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + kTextHeaders + "content-length: 1\r\n\r\nA|close"},
      {"head of 8 KiB and a byte", "GET /a HTTP/1.1\r\nX: " + std::string(8192 - 23, 'a') + "\r\n\r\n", too_large},
      {"nothing", "", "|close"},
      {"half a head", "GET /a HTTP/1.1\r\nHost: h\r\n", "|close"},
      {"half a body", "POST /a HTTP/1.1\r\ncontent-length: 5\r\n\r\nab", "|close"},
  };
  const auto routes = test_routes();
  for (const auto& c : cases) {
    EXPECT_EQ(transcript(routes, c.input, c.input.size()), c.expected) << c.name;
    // Small pieces put the cut at different places in the "\r\n\r\n" that ends a head, and let an
    // oversize head grow past the limit gradually.
    for (std::size_t chunk : {1, 2, 3}) {
      EXPECT_EQ(transcript(routes, c.input, chunk), c.expected) << c.name << ", in pieces of " << chunk;
    }
  }
}

TEST(HttpExchange, UpgradeHandsOverWhatFollowsTheRequest) {
  const std::string input = "GET /up HTTP/1.1\r\nHost: h\r\n\r\n\x81\x85" + std::string("mask") + "hello";
  // Unlike the other answers here, the 101 carries no content-length: what follows its blank line
  // belongs to the new protocol.
  const std::string expected = "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n\r\n|upgrade:\x81\x85maskhello";
  const auto routes = test_routes();
  // The request is 29 bytes, so with pieces of 4 it completes at byte 32: three bytes of the tail
  // (\x81, \x85, "m") are then in leftover() and "askhello" is still undelivered.
  for (std::size_t chunk : {input.size(), std::size_t{1}, std::size_t{4}}) {
    EXPECT_EQ(transcript(routes, input, chunk), expected) << "pieces of " << chunk;
  }
}

// A dictionary in zstd's format (magic, ID 0x01020304, then content) as far as the route looks.
const std::string kDictionary = std::string("\x37\xA4\x30\xEC\x04\x03\x02\x01", 8) + "content of the dictionary";

// The request arrives in one piece. One without "connection: close" still ends in "|close",
// through the end of input.
std::string answer_to(const std::string& dictionary, const std::string& request) {
  const std::vector<Route> routes = {dictionary_route(dictionary)};
  return transcript(routes, request, request.size());
}

TEST(DictionaryRoute, ServesTheBytesWithTheirIdAndHash) {
  const std::string etag = dictionary_etag(kDictionary);
  // The etag is 64 characters between two double quotes, and the quotes are part of the value.
  ASSERT_EQ(etag.size(), 66u);
  // A copy at another address must give the same etag: it depends on the bytes, not on the object.
  EXPECT_EQ(etag, dictionary_etag(std::string(kDictionary)));
  EXPECT_NE(etag, dictionary_etag("other bytes"));
  // The ID is stored low byte first, so 04 03 02 01 reads as 0x01020304, which is 16909060. The
  // length is the 8 header bytes plus 25 of content, 33: the dictionary is served whole, header
  // included.
  const std::string headers = "etag: " + etag + "\r\ncache-control: no-cache\r\ncontent-type: application/octet-stream"
                              "\r\nzstd-dictionary-id: 16909060\r\ncontent-length: 33\r\nconnection: close\r\n\r\n";
  EXPECT_EQ(answer_to(kDictionary, "GET /dictionary HTTP/1.1\r\nconnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\n" + headers + kDictionary + "|close");
  EXPECT_EQ(answer_to(kDictionary, "HEAD /dictionary?v=2 HTTP/1.1\r\nconnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\n" + headers + "|close");
  // Raw content has no ID; no dictionary at all is not found.
  EXPECT_NE(answer_to("raw", "GET /dictionary HTTP/1.1\r\n\r\n").find("\r\nzstd-dictionary-id: 0\r\n"),
            std::string::npos);
  EXPECT_EQ(answer_to("", "GET /dictionary HTTP/1.1\r\nconnection: close\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n|close");
}

TEST(DictionaryRoute, IfNoneMatchWithTheEtagAnswersNotModified) {
  const std::string etag = dictionary_etag(kDictionary);
  // A 304 repeats the etag and cache-control but has no content-type, content-length or body.
  const std::string not_modified =
      "HTTP/1.1 304 Not Modified\r\netag: " + etag + "\r\ncache-control: no-cache\r\nconnection: close\r\n\r\n|close";
  struct Case {
    std::string if_none_match;
    bool matches;
  };
  // A match may stand anywhere in a comma-separated list, with or without spaces around it, and a
  // W/ prefix is ignored. The quotes do count: substr(1, 64) strips them and no longer matches.
  const std::vector<Case> cases = {
      {etag, true},
      {"W/" + etag, true},
      {"\"older\", " + etag, true},
      {"\"older\",W/" + etag + " ", true},
      {"*", true},
      {"\"older\"", false},
      {etag.substr(1, 64), false},  // unquoted
      {"", false},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      std::string answer = answer_to(kDictionary, std::string(method) + " /dictionary HTTP/1.1\r\nif-none-match: " +
                                                      c.if_none_match + "\r\nconnection: close\r\n\r\n");
      if (c.matches) {
        EXPECT_EQ(answer, not_modified) << method << " " << c.if_none_match;
      } else {
        // Only the status line is compared, since GET and HEAD differ after the headers and the
        // test above checks the full bytes.
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << method << " " << c.if_none_match;
      }
    }
  }
}

}  // namespace
}  // namespace qw::http
