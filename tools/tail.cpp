// quarrywind-tail: a subscriber. Connects to /subscribe with the chosen filters and prints
// each event as one JSON line (or a short summary), decompressing zstd messages with the
// shared dictionary when one is given. Counts and rate go to standard error.
#include "event.hpp"

#include <CLI/CLI.hpp>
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
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string percent_encode(const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ',') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

struct Url {
  std::string host = "127.0.0.1";
  std::string port = "8080";
  std::string path = "/subscribe";
};

bool parse_url(const std::string& text, Url& url) {
  const std::string scheme = "ws://";
  if (text.rfind(scheme, 0) != 0) return false;
  std::string rest = text.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  url.path = slash == std::string::npos ? "/subscribe" : rest.substr(slash);
  auto colon = authority.rfind(':');
  if (colon == std::string::npos || authority.back() == ']') {
    url.host = authority;
    url.port = "80";
  } else {
    url.host = authority.substr(0, colon);
    url.port = authority.substr(colon + 1);
  }
  if (url.host.size() > 1 && url.host.front() == '[') url.host = url.host.substr(1, url.host.size() - 2);
  return !url.host.empty();
}

std::string strip_tags(std::string_view html, std::size_t limit) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out.push_back(c == '\n' ? ' ' : c);
    if (out.size() >= limit) {
      out += "...";
      break;
    }
  }
  return out;
}

std::string summary(std::string_view json) {
  auto r = qw::decode_event(json);
  if (!r.event) return "(not an event: " + r.error + ")";
  const qw::Event& e = *r.event;
  static constexpr const char* kinds[] = {"create", "boost", "edit", "delete"};
  static constexpr const char* visibilities[] = {"public", "unlisted", "other"};
  std::ostringstream out;
  out << kinds[static_cast<int>(e.kind)] << ' ' << visibilities[static_cast<int>(e.visibility)] << " @" << e.account
      << '@' << e.author_instance;
  if (!e.languages.empty()) {
    out << " [";
    for (std::size_t i = 0; i < e.languages.size(); ++i) out << (i ? "," : "") << e.languages[i];
    out << ']';
  }
  if (e.text) out << ": " << strip_tags(*e.text, 100);
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Subscribes to quarrywind-server and prints the events it receives, one per line.", "quarrywind-tail");
  std::string url_text = "ws://127.0.0.1:8080/subscribe";
  std::string kinds, languages, instances, exclude, visibilities, dict_path;
  bool compress = false, brief = false, quiet = false;
  std::uint64_t count = 0;
  double stats_every = 5;
  app.add_option("-u,--url", url_text, "Service address")->capture_default_str();
  app.add_option("-k,--kinds", kinds, "Only these kinds (create,boost,edit,delete)");
  app.add_option("-l,--languages", languages, "Only events in one of these languages (en,de,...)");
  app.add_option("-i,--instances", instances, "Only events by authors of these instances");
  app.add_option("-x,--exclude", exclude, "No events by authors of these instances");
  app.add_option("-v,--visibilities", visibilities, "Only these visibilities (public,unlisted,other)");
  app.add_flag("-z,--compress", compress, "Ask for zstd-compressed binary messages");
  app.add_option("-d,--dict", dict_path, "Dictionary file the service compresses with (needed to decompress)")
      ->check(CLI::ExistingFile);
  app.add_flag("-s,--summary", brief, "Print a short human summary instead of the JSON");
  app.add_option("-n,--count", count, "Exit after this many events (0: run until Ctrl-C)");
  app.add_option("--stats", stats_every, "Seconds between counts on standard error (0: none)")->capture_default_str();
  app.add_flag("-q,--quiet", quiet, "Print nothing per event (counts only)");
  CLI11_PARSE(app, argc, argv);

  Url url;
  if (!parse_url(url_text, url)) {
    std::fprintf(stderr, "tail: the URL must look like ws://host:port/subscribe\n");
    return 2;
  }
  std::string query;
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    query += (query.empty() ? "?" : "&") + std::string(key) + "=" + percent_encode(value);
  };
  add("wantedKinds", kinds);
  add("wantedLanguages", languages);
  add("wantedInstances", instances);
  add("excludeInstances", exclude);
  add("wantedVisibilities", visibilities);
  if (compress) add("compress", "1");

  std::string dictionary;
  if (!dict_path.empty()) {
    std::ifstream in(dict_path, std::ios::binary);
    dictionary.assign(std::istreambuf_iterator<char>(in), {});
  }

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  try {
    tcp::resolver resolver(ioc);
    asio::connect(ws.next_layer(), resolver.resolve(url.host, url.port));
    ws.next_layer().set_option(tcp::no_delay(true));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tail: cannot connect to %s: %s\n", url_text.c_str(), e.what());
    return 1;
  }
  websocket::response_type response;
  boost::system::error_code ec;
  ws.read_message_max(64 * 1024 * 1024);
  ws.handshake(response, url.host + ":" + url.port, url.path + query, ec);
  if (ec) {
    if (response.result_int() != 0) {
      std::fprintf(stderr, "tail: refused: HTTP %u %s: %s\n", response.result_int(),
                   std::string(response.reason()).c_str(), response.body().c_str());
    } else {
      std::fprintf(stderr, "tail: handshake failed: %s\n", ec.message().c_str());
    }
    return 1;
  }
  std::fprintf(stderr, "tail: subscribed to %s%s%s\n", url_text.c_str(), query.empty() ? "" : " with ", query.c_str());

  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dictionary.empty()) ZSTD_DCtx_loadDictionary(dctx, dictionary.data(), dictionary.size());

  std::uint64_t events = 0, bytes = 0, events_at_last = 0;
  auto last = std::chrono::steady_clock::now();
  int status = 0;
  beast::flat_buffer buffer;
  std::string text;
  bool stopping = false;

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    stopping = true;
    boost::system::error_code ignored;
    ws.next_layer().cancel(ignored);
  });
  asio::steady_timer stats_timer(ioc);
  std::function<void()> arm_stats = [&] {
    if (stats_every <= 0) return;
    stats_timer.expires_after(std::chrono::milliseconds(static_cast<long>(stats_every * 1000)));
    stats_timer.async_wait([&](boost::system::error_code e) {
      if (e) return;
      auto now = std::chrono::steady_clock::now();
      double secs = std::chrono::duration<double>(now - last).count();
      std::fprintf(stderr, "tail: %llu events, %.1f/s, %llu bytes\n", static_cast<unsigned long long>(events),
                   static_cast<double>(events - events_at_last) / secs, static_cast<unsigned long long>(bytes));
      last = now;
      events_at_last = events;
      arm_stats();
    });
  };
  arm_stats();

  std::function<void()> read_next = [&] {
    buffer.clear();
    ws.async_read(buffer, [&](boost::system::error_code e, std::size_t n) {
      if (e) {
        if (!stopping) {
          std::fprintf(stderr, "tail: connection ended: %s\n", e.message().c_str());
          status = 1;
        }
        signals.cancel();
        stats_timer.cancel();
        return;
      }
      bytes += n;
      auto data = buffer.cdata();
      std::string_view message(static_cast<const char*>(data.data()), data.size());
      if (ws.got_binary()) {
        const unsigned long long size = ZSTD_getFrameContentSize(message.data(), message.size());
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
          text.assign(message);  // the service sends uncompressed bytes when compression failed
        } else {
          text.resize(size);
          std::size_t got = ZSTD_decompressDCtx(dctx, text.data(), text.size(), message.data(), message.size());
          if (ZSTD_isError(got)) {
            std::fprintf(stderr, "tail: cannot decompress a message: %s%s\n", ZSTD_getErrorName(got),
                         dictionary.empty() ? " (is --dict missing?)" : "");
            text.clear();
          }
        }
      } else {
        text.assign(message);
      }
      ++events;
      if (!quiet && !text.empty()) {
        if (brief) {
          std::cout << summary(text) << '\n';
        } else {
          std::cout << text;
          if (text.back() != '\n') std::cout << '\n';
        }
        std::cout.flush();
      }
      if (count > 0 && events >= count) {
        stopping = true;
        signals.cancel();
        stats_timer.cancel();
        boost::system::error_code ignored;
        ws.close(websocket::close_code::normal, ignored);
        return;
      }
      read_next();
    });
  };
  read_next();
  ioc.run();
  ZSTD_freeDCtx(dctx);
  std::fprintf(stderr, "tail: %llu events, %llu bytes received\n", static_cast<unsigned long long>(events),
               static_cast<unsigned long long>(bytes));
  return status;
}
