// quarrywind-tail: a subscriber. Connects to /subscribe with the chosen filters and prints
// each event as one JSON line (or a short summary), decompressing zstd messages with the
// shared dictionary when one is given (or fetched). Counts and rate go to standard error.
#include "command_line.hpp"
#include "dictionary_fetch.hpp"
#include "event_summary.hpp"
#include "filters.hpp"
#include "message_decoder.hpp"
#include "subscribe_url.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <optional>
#include <iostream>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The dictionary to decode with: none, a file, or the service's own (fetched from the host
// and port of the subscription). Errors are reported here; false ends the program.
bool load_dictionary(const std::string& dict, const qw::tail::SubscribeUrl& url, qw::tail::MessageDecoder& decoder) {
  // The decoder then stays without a dictionary, and a frame that names one is reported as a
  // mismatch later.
  if (dict.empty()) return true;
  std::string bytes;
  std::string source = dict;
  // Only this exact word selects fetching; a file of that name can be given as ./auto.
  if (dict == "auto") {
    source = "http://" + url.authority + "/dictionary";
    auto fetched = qw::tail::fetch_dictionary(url.host, url.port, url.authority);
    if (!fetched) {
      std::fprintf(stderr, "tail: cannot fetch the dictionary from %s: %s\n", source.c_str(),
                   fetched.error().message().c_str());
      return false;
    }
    bytes = std::move(*fetched);
  } else {
    qw::Error failure("");
    if (!qw::read_whole_file(dict, bytes, &failure)) {
      std::fprintf(stderr, "tail: cannot read the dictionary %s: %s\n", dict.c_str(), failure.message().c_str());
      return false;
    }
  }
  // This also runs for the second fetch, when a dictionary is already in use; if loading fails,
  // the decoder still holds the earlier one.
  if (auto used = decoder.use_dictionary(bytes); !used) {
    std::fprintf(stderr, "tail: cannot load the dictionary %s: %s\n", source.c_str(), used.error().message().c_str());
    return false;
  }
  return true;
}

std::string dictionary_name(unsigned id) { return id == 0 ? "no trained dictionary" : "dictionary " + std::to_string(id); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Subscribes to quarrywind-server and prints the events it receives, one per line.", "quarrywind-tail");
  std::string url_text = "ws://127.0.0.1:8080/subscribe";
  std::string kinds, languages, instances, exclude, visibilities, cursor, dict;
  bool compress = false, brief = false, quiet = false;
  std::uint64_t count = 0;
  double stats_every = 5;
  app.add_option("-u,--url", url_text, "Service address; filters in its query combine with the options below")
      ->capture_default_str();
  app.add_option("-k,--kinds", kinds, "Only these kinds (create,boost,edit,delete)");
  app.add_option("-l,--languages", languages, "Only events in one of these languages (en,de,...)");
  app.add_option("-i,--instances", instances, "Only events by authors of these instances");
  app.add_option("-x,--exclude", exclude, "No events by authors of these instances");
  app.add_option("-v,--visibilities", visibilities, "Only these visibilities (public,unlisted,other)");
  app.add_option("--cursor", cursor,
                 "Resume from this time_us: first the events the service keeps from then on, then live ones "
                 "(a service that keeps no history sends live events only)")
      ->check(CLI::Validator(
          [](std::string& in) {
            // CLI11 takes an empty string as acceptance and any other as the error message.
            return qw::parse_cursor(in) ? std::string() : std::string("must be a time_us in decimal digits");
          },
          "TIME_US"));
  app.add_flag("-z,--compress", compress,
               "Ask for zstd-compressed binary messages; each may decompress to at most 1 MiB (1048576 bytes), "
               "the largest event the service relays");
  app.add_option("-d,--dict", dict,
                 "Dictionary the service compresses with: a file, or 'auto' to fetch it from the service "
                 "(GET /dictionary on the --url host and port; fetched again once when messages name another)");
  app.add_flag("-s,--summary", brief, "Print a short human summary instead of the JSON");
  app.add_option("-n,--count", count, "Exit after this many events (0: run until Ctrl-C)");
  app.add_option("--stats", stats_every, "Seconds between counts on standard error (0: none)")
      ->check(CLI::Validator(
          [](std::string& in) {
            char* end = nullptr;
            // strtod leaves `end` at the first character it cannot use: "5s" stops at the 's', and
            // text without a number leaves it at the start. The test below refuses both.
            const double v = std::strtod(in.c_str(), &end);
            // Written as a positive test so that NaN is refused too.
            if (end != in.c_str() && *end == '\0' && v >= 0 && v <= 86400) return std::string();
            return std::string("must be seconds from 0 to 86400");
          },
          "SECONDS"))
      ->capture_default_str();
  app.add_flag("-q,--quiet", quiet, "Print nothing per event (counts only)");
  app.footer(
      "Exit status: 0 when the run ends as asked (--count reached, Ctrl-C); 1 when connecting, subscribing or "
      "loading the dictionary fails, the connection ends, messages name a dictionary it does not hold, or any "
      "message could not be decompressed (reported on standard error and counted apart); 2 for usage errors.");
  if (auto status = qw::tools::parse_command_line(app, argc, argv)) return *status;

  auto url = qw::tail::parse_subscribe_url(url_text);
  if (!url) {
    std::fprintf(stderr, "tail: the URL must look like ws://host:port/subscribe\n");
    return 2;
  }
  // merge_query skips empty values, so options that were not given, and compress without its flag,
  // add nothing. A filter given both in the URL and as an option ends the run with status 2.
  auto merged = qw::tail::merge_query(url->query, {{"wantedKinds", kinds, "--kinds"},
                                                   {"wantedLanguages", languages, "--languages"},
                                                   {"wantedInstances", instances, "--instances"},
                                                   {"excludeInstances", exclude, "--exclude"},
                                                   {"wantedVisibilities", visibilities, "--visibilities"},
                                                   {"cursor", cursor, "--cursor"},
                                                   {"compress", compress ? "1" : "", "--compress"}});
  if (!merged) {
    std::fprintf(stderr, "tail: %s\n", merged.error().message().c_str());
    return 2;
  }
  const std::string target = url->path + (merged->empty() ? "" : "?" + *merged);

  qw::tail::MessageDecoder decoder;
  // Done before connecting, so the first compressed message can be decoded at once and a bad
  // dictionary never opens a subscription.
  if (!load_dictionary(dict, *url, decoder)) return 1;

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  try {
    tcp::resolver resolver(ioc);
    // Tries the resolved addresses in turn and throws when none accepts. Resolving throws as well,
    // so one handler reports both.
    asio::connect(ws.next_layer(), resolver.resolve(url->host, url->port));
    ws.next_layer().set_option(tcp::no_delay(true));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tail: cannot connect to %s: %s\n", url_text.c_str(), e.what());
    return 1;
  }
  websocket::response_type response;
  boost::system::error_code ec;
  // No message of the service is larger than the largest event compressed.
  ws.read_message_max(ZSTD_COMPRESSBOUND(qw::tail::kMaxEventBytes));
  // The authority becomes the Host header as the user wrote it, brackets and port included. The
  // response is kept so that a refusal can be shown with its status and body.
  ws.handshake(response, url->authority, target, ec);
  if (ec) {
    if (response.result_int() != 0) {
      std::fprintf(stderr, "tail: refused: HTTP %u %s: %s\n", response.result_int(),
                   std::string(response.reason()).c_str(), response.body().c_str());
    } else {
      std::fprintf(stderr, "tail: handshake failed: %s\n", ec.message().c_str());
    }
    return 1;
  }
  std::fprintf(stderr, "tail: subscribed to ws://%s%s\n", url->authority.c_str(), target.c_str());

  // `bytes` counts messages as received, before decompression, including those that fail to
  // decode; `events` counts only those that gave text.
  std::uint64_t events = 0, bytes = 0, events_at_last = 0, undecodable = 0;
  auto last = std::chrono::steady_clock::now();
  int status = 0;
  bool refetched = false;
  beast::flat_buffer buffer;
  bool stopping = false;

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  asio::steady_timer stats_timer(ioc);
  // Cancels the signal wait and the timer, since either one pending would keep ioc.run() from
  // returning. The close is synchronous and reads from the stream itself, so stop must be called
  // only while no async_read is outstanding, as from within the read handler.
  auto stop = [&](bool close) {
    stopping = true;
    signals.cancel();
    stats_timer.cancel();
    boost::system::error_code ignored;
    if (close) ws.close(websocket::close_code::normal, ignored);
  };
  // Runs inside ioc.run() as an ordinary callback, so it may touch plain variables. Cancelling the
  // socket makes the pending read finish with an error; the read handler then finds `stopping`
  // set, reports nothing and leaves the status alone.
  signals.async_wait([&](boost::system::error_code, int) {
    stopping = true;
    boost::system::error_code ignored;
    ws.next_layer().cancel(ignored);
  });
  // A std::function rather than auto, because the body has to name itself to arm the next round.
  std::function<void()> arm_stats = [&] {
    if (stats_every <= 0) return;
    stats_timer.expires_after(std::chrono::milliseconds(static_cast<long>(stats_every * 1000)));
    stats_timer.async_wait([&](boost::system::error_code e) {
      // An error means the timer was cancelled; arming it again would keep ioc.run() going.
      if (e) return;
      auto now = std::chrono::steady_clock::now();
      // The rate covers only the time since the last line: 50 events in 5 s print as 10.0/s,
      // however many came before.
      double secs = std::chrono::duration<double>(now - last).count();
      std::fprintf(stderr, "tail: %llu events, %.1f/s, %llu bytes\n", static_cast<unsigned long long>(events),
                   static_cast<double>(events - events_at_last) / secs, static_cast<unsigned long long>(bytes));
      last = now;
      events_at_last = events;
      arm_stats();
    });
  };
  arm_stats();

  // A binary message as event text; nullopt when it cannot be (reported here; `stopping` is
  // set when no later message can be decoded either).
  auto decode = [&](std::string_view message) -> std::optional<std::string_view> {
    // The text in the outcome points into the decoder's buffer or the read buffer, so it has to be
    // printed before the next message is read.
    auto outcome = decoder.decode(message);
    // `refetched` limits this to one attempt per run, so a service whose dictionary never matches
    // its messages cannot cause a fetch for each of them.
    if (outcome.kind == qw::tail::MessageDecoder::Outcome::Kind::dictionary_mismatch && dict == "auto" && !refetched) {
      // The service was restarted with a retrained dictionary since ours was fetched.
      refetched = true;
      std::fprintf(stderr, "tail: messages name %s; fetching the dictionary again\n",
                   dictionary_name(outcome.frame_dictionary_id).c_str());
      // If the fetch or the load fails, the outcome is still a mismatch and the switch below ends
      // the run.
      if (load_dictionary(dict, *url, decoder)) outcome = decoder.decode(message);
    }
    switch (outcome.kind) {
      case qw::tail::MessageDecoder::Outcome::Kind::text: return outcome.text;
      case qw::tail::MessageDecoder::Outcome::Kind::dictionary_mismatch:
        std::fprintf(stderr, "tail: cannot decode: messages name %s, but this tail holds %s%s\n",
                     dictionary_name(outcome.frame_dictionary_id).c_str(),
                     dictionary_name(decoder.dictionary_id()).c_str(),
                     dict.empty() ? " (give --dict FILE or --dict auto)" : "");
        ++undecodable;
        status = 1;
        // Ends the run, as later messages would name the same dictionary. It also sets `stopping`,
        // which the read handler tests before it looks at the missing text.
        stop(true);
        return std::nullopt;
      case qw::tail::MessageDecoder::Outcome::Kind::failed:
        std::fprintf(stderr, "tail: cannot decompress a message: %s\n", outcome.error.c_str());
        ++undecodable;
        // One broken message does not end the subscription, but the exit status stays 1 even when
        // all later messages decode.
        status = 1;
        return std::nullopt;
    }
    return std::nullopt;
  };

  // Starts one read, whose handler starts the next, so there is never more than one outstanding.
  // Clearing the buffer invalidates the previous message and every view into it, which is why the
  // handler calls this only after printing.
  std::function<void()> read_next = [&] {
    buffer.clear();
    ws.async_read(buffer, [&](boost::system::error_code e, std::size_t n) {
      if (e) {
        if (!stopping) {
          std::fprintf(stderr, "tail: connection ended: %s\n", e.message().c_str());
          status = 1;
        }
        // Nothing is left to wait for once the connection has ended; without these two cancels
        // ioc.run() would go on for the signals and the timer.
        signals.cancel();
        stats_timer.cancel();
        return;
      }
      bytes += n;
      auto data = buffer.cdata();
      // A flat_buffer holds the whole message in one contiguous block, so a single view covers it.
      std::string_view message(static_cast<const char*>(data.data()), data.size());
      // Text messages are the event itself and bypass the decoder; only binary ones can be
      // compressed.
      std::optional<std::string_view> text = ws.got_binary() ? decode(message) : message;
      // Has to come before the test of `text`: after a dictionary mismatch both apply, and reading
      // on would use a stream that is already closed.
      if (stopping) return;
      if (!text) return read_next();
      ++events;
      // An empty text counts as an event but prints nothing; the test also keeps back() from being
      // called on an empty view.
      if (!quiet && !text->empty()) {
        if (brief) {
          std::cout << qw::tail::summary(*text) << '\n';
        } else {
          std::cout << *text;
          if (text->back() != '\n') std::cout << '\n';
        }
        // Flushed per event, so that a program reading from a pipe gets each line as it arrives.
        std::cout.flush();
      }
      // Tested after printing, so the last event asked for is still shown. Messages that failed to
      // decode do not count towards the limit.
      if (count > 0 && events >= count) return stop(true);
      read_next();
    });
  };
  read_next();
  // Runs every callback on this thread, so the variables they share need no lock. It returns once
  // no read, timer or signal wait is pending.
  ioc.run();
  std::fprintf(stderr, "tail: %llu events, %llu bytes received", static_cast<unsigned long long>(events),
               static_cast<unsigned long long>(bytes));
  if (undecodable > 0) {
    std::fprintf(stderr, ", %llu messages not decompressed", static_cast<unsigned long long>(undecodable));
  }
  std::fprintf(stderr, "\n");
  return status;
}
