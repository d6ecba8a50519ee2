// quarrywind-loadclient: opens many WebSocket subscriptions (or event streams, or both) from one
// thread (epoll), reads every frame in bulk, counts messages and bytes exactly, and measures
// delivery latency from each event's time_us on a sample of connections. Prints one JSON
// object when done.
#include "filters.hpp"
#include "synth.hpp"

#include <CLI/CLI.hpp>
#include <zstd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;


double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Conn {
  int fd = -1;
  bool connecting = false;  // the TCP handshake is under way; the request is not sent yet
  bool upgraded = false;
  bool sampled = false;
  bool compressed = false;
  bool event_stream = false;
  std::size_t query = 0;
  std::string head;     // handshake answer being read
  std::string partial;  // a frame split across reads (sampled connections keep payloads)
  std::uint64_t need = 0;     // bytes of the current frame still to skip (unsampled)
  std::uint8_t hdr[14];
  std::size_t hdr_have = 0;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Opens many WebSocket subscriptions and counts what arrives.", "quarrywind-loadclient");
  std::string host = "127.0.0.1";
  int port = 8080;
  std::size_t connections = 1000;
  double seconds = 10;
  std::vector<std::string> queries{""};
  std::size_t sample_every = 50;
  std::string dict_path;
  double idle_exit = 0;
  std::uint64_t expect_seed = 0, expect_events = 0;
  double max_read_rate = 0;
  std::string stream_path = "/events";
  std::size_t stream_every = 0;
  std::string latency_log;
  double warmup = 0;
  bool hold_close = false;
  app.add_option("--host", host);
  app.add_option("--port", port);
  app.add_option("-c,--connections", connections);
  app.add_option("-t,--seconds", seconds, "How long to read after every connection is up");
  app.add_option("-q,--query", queries, "Query strings (with '?'), assigned to connections round-robin");
  app.add_option("--sample-every", sample_every, "Measure latency on every Nth connection");
  app.add_option("--dict", dict_path, "Dictionary for decompressing sampled compressed messages");
  app.add_option("--idle-exit", idle_exit, "Stop early after this many seconds without any message");
  app.add_option("--expect-seed", expect_seed, "Seed of the feed's synthetic events, to count the exact matches");
  app.add_option("--expect-events", expect_events, "How many synthetic events the feed sends");
  app.add_option("--max-read-rate", max_read_rate, "Read at most this many bytes per second in all (a slow client)");
  app.add_option("--event-stream-every", stream_every,
                 "Every Nth connection reads an event stream instead of a WebSocket (0: none, 1: all)");
  app.add_option("--event-stream-path", stream_path, "The event stream's path");
  app.add_option("--warmup", warmup,
                 "Measure latency only of events stamped this many seconds after every connection is up: "
                 "until then the server works off what piled up while the connections were opened");
  app.add_option("--latency-log", latency_log,
                 "Write every latency sample as 'stamped, in microseconds since latency is measured; latency in microseconds'");
  app.add_flag("--hold-close", hold_close,
               "When the window is over, say so on stderr and keep every connection open until a line (or the "
               "end) on stdin: whoever measures the server reads its figures before the connections close");
  CLI11_PARSE(app, argc, argv);

  std::string dictionary;
  if (!dict_path.empty()) {
    std::ifstream in(dict_path, std::ios::binary);
    dictionary.assign(std::istreambuf_iterator<char>(in), {});
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dictionary.empty()) ZSTD_DCtx_loadDictionary(dctx, dictionary.data(), dictionary.size());

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(connections);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  std::size_t upgraded = 0, failed = 0;

  // Connections are opened without blocking, at most kOpening at a time, and everything that
  // arrives meanwhile is read. A client that waited on each connect in turn would stop reading
  // for a second or more whenever a SYN found the server's accept queue full (the kernel tries
  // again after a second): the connections already up would pile up unread data, and the server
  // start measuring far behind. Fewer in progress than a listen backlog of 128 keeps that queue
  // from filling at all.
  constexpr std::size_t kOpening = 64;
  std::size_t next_to_open = 0, opening = 0;
  auto settled = [&](Conn& c, bool ok) {  // the handshake answer came, or the connection failed
    --opening;
    if (ok) return;
    ++failed;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
  };
  auto open_next = [&] {
    const std::size_t i = next_to_open++;
    Conn& c = conns[i];
    c.query = i % queries.size();
    c.compressed = queries[c.query].find("compress=1") != std::string::npos ||
                   queries[c.query].find("compress=true") != std::string::npos;
    c.event_stream = stream_every > 0 && i % stream_every == stream_every - 1;
    // With event streams beside WebSockets, both kinds of a group of `stream_every` are sampled.
    c.sampled = sample_every > 0 && (i / std::max<std::size_t>(stream_every, 1)) % sample_every == 0;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
      ++failed;
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
      return;
    }
    ++opening;
    c.connecting = true;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) settled(c, false);
  };
  // The handshake finished (writable) or failed: sends the request and waits for the answer.
  auto connected = [&](Conn& c, std::size_t i) {
    c.connecting = false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return settled(c, false);
    std::string req = c.event_stream
                          ? "GET " + stream_path + queries[c.query] + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"
                          : "GET /subscribe" + queries[c.query] + " HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return settled(c, false);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
  };

  bool measuring = false;  // latency counts only once every connection is up
  std::vector<std::uint64_t> latencies, stream_latencies;  // WebSocket, event stream
  std::vector<std::pair<std::uint64_t, std::uint64_t>> timeline;  // (when, latency), for --latency-log
  std::uint64_t measuring_since_us = 0;
  latencies.reserve(1 << 20);
  std::vector<char> buf(1 << 20);
  std::vector<epoll_event> events(1024);
  auto deliver_sampled = [&](Conn& c, std::string_view payload) {
    std::string text;
    if (c.compressed) {
      unsigned long long n = ZSTD_getFrameContentSize(payload.data(), payload.size());
      if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN) return;
      text.resize(n);
      if (ZSTD_isError(ZSTD_decompressDCtx(dctx, text.data(), n, payload.data(), payload.size()))) return;
      payload = text;
    }
    static constexpr std::string_view key = "{\"time_us\":";
    if (payload.substr(0, key.size()) != key) return;
    std::uint64_t t = std::strtoull(payload.data() + key.size(), nullptr, 10);
    const std::uint64_t now = qw::synth::now_us();
    // Only events stamped once measuring began: older ones waited in the socket while this
    // client was still opening connections and not reading, which says nothing of the server.
    if (measuring && t >= measuring_since_us && now >= t) {
      (c.event_stream ? stream_latencies : latencies).push_back(now - t);
      if (!latency_log.empty()) timeline.emplace_back(t - measuring_since_us, now - t);
    }
  };

  // Parses an event stream in `data`: each event ends with an empty line; its `data` lines
  // (one, unless the payload held line breaks) are its payload. Comments count for nothing.
  auto consume_events = [&](Conn& c, const char* data, std::size_t n) {
    if (!c.sampled) {
      // Counted where they end, without copying: an event ends with a line feed right after
      // another (the service writes no heartbeat while events flow). Bytes are the stream's.
      c.bytes += n;
      for (const char* p = data; n > 0;) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
        if (lf == nullptr) {
          c.hdr_have = 0;
          break;
        }
        // A blank line: right after another line feed, in this chunk or ending the last one.
        if (lf == data ? c.hdr_have == 1 : lf[-1] == '\n') ++c.messages;
        c.hdr_have = 0;
        n -= static_cast<std::size_t>(lf + 1 - p);
        p = lf + 1;
        if (n == 0) c.hdr_have = 1;  // the chunk ended with a line feed
      }
      return;
    }
    c.partial.append(data, n);
    std::size_t at = 0;
    for (std::size_t end; (end = c.partial.find("\n\n", at)) != std::string::npos; at = end + 2) {
      const std::string_view block(c.partial.data() + at, end + 1 - at);
      const std::size_t data_at = block.find("data: ");
      if (data_at == std::string_view::npos) continue;
      const std::string_view payload = block.substr(data_at + 6, block.size() - data_at - 7);
      ++c.messages;
      c.bytes += payload.size();
      if (c.sampled) deliver_sampled(c, payload);
    }
    c.partial.erase(0, at);
  };

  // Parses the server frames in `data`: counts every one; sampled connections look inside.
  auto consume = [&](Conn& c, const char* data, std::size_t n) {
    while (n > 0) {
      if (c.need == 0 && c.partial.empty()) {
        // Frame header.
        while (c.hdr_have < 2 && n > 0) c.hdr[c.hdr_have++] = static_cast<std::uint8_t>(*data++), --n;
        if (c.hdr_have < 2) return;
        std::size_t hlen = 2 + ((c.hdr[1] & 0x7F) == 126 ? 2 : (c.hdr[1] & 0x7F) == 127 ? 8 : 0);
        while (c.hdr_have < hlen && n > 0) c.hdr[c.hdr_have++] = static_cast<std::uint8_t>(*data++), --n;
        if (c.hdr_have < hlen) return;
        const unsigned code = c.hdr[1] & 0x7F;
        std::uint64_t len = code;
        if (code == 126) {
          len = std::uint64_t{c.hdr[2]} << 8 | c.hdr[3];
        } else if (code == 127) {
          len = 0;
          for (int k = 0; k < 8; ++k) len = len << 8 | c.hdr[2 + k];
        }
        c.hdr_have = 0;
        const bool data_frame = (c.hdr[0] & 0x0F) == 1 || (c.hdr[0] & 0x0F) == 2;
        if (data_frame) {
          ++c.messages;
          c.bytes += len;
        }
        c.need = len;
        if (c.sampled && data_frame) c.partial.reserve(len), c.partial.push_back('\0');  // marks "collecting"
        if (len == 0) {
          if (!c.partial.empty()) c.partial.clear();
          continue;
        }
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(c.need, n));
      if (!c.partial.empty()) c.partial.append(data, take);
      data += take;
      n -= take;
      c.need -= take;
      if (c.need == 0 && !c.partial.empty()) {
        deliver_sampled(c, std::string_view(c.partial).substr(1));
        c.partial.clear();
      }
    }
  };

  auto read = [&](Conn& c, const char* data, std::size_t n) {
    if (c.event_stream) consume_events(c, data, n);
    else consume(c, data, n);
  };

  const double cpu_start = cpu_seconds();
  auto connected_deadline = Clock::now() + std::chrono::seconds(30);
  Clock::time_point measure_start{}, measure_end{};
  std::uint64_t at_start_messages = 0;
  auto last_message = Clock::now();
  bool received_any = false;
  for (;;) {
    const auto now = Clock::now();
    if (!measuring && (upgraded + failed == connections || now > connected_deadline)) {
      measuring = true;
      measure_start = now;
      measuring_since_us = qw::synth::now_us() + static_cast<std::uint64_t>(warmup * 1e6);
      measure_end = now + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
      for (auto& c : conns) at_start_messages += c.messages;
      std::fprintf(stderr, "loadclient: %zu connections up, %zu failed; measuring for %.0f s\n", upgraded, failed,
                   seconds);
    }
    if (measuring && now >= measure_end) break;
    // Idle means: messages came, then stopped.
    if (measuring && idle_exit > 0 && received_any && now - last_message > std::chrono::duration<double>(idle_exit)) {
      break;
    }
    if (measuring && max_read_rate > 0) {
      // A slow client: stop reading while ahead of the allowed rate, and let the server back up.
      std::uint64_t read_so_far = 0;
      for (const auto& c : conns) read_so_far += c.bytes;
      if (static_cast<double>(read_so_far) > max_read_rate * std::chrono::duration<double>(now - measure_start).count()) {
        ::usleep(20000);
        continue;
      }
    }
    // Once measuring (every connection settled, or the deadline passed) nothing more opens.
    while (!measuring && next_to_open < connections && opening < kOpening) open_next();
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[k].data.u64;
      Conn& c = conns[i];
      if (c.fd < 0) continue;
      if (c.connecting) {
        connected(c, i);
        continue;
      }
      for (;;) {
        ssize_t got = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got <= 0) {
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (!c.upgraded) settled(c, false);
            else ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          }
          break;
        }
        const char* p = buf.data();
        std::size_t left = static_cast<std::size_t>(got);
        if (!c.upgraded) {
          c.head.append(p, left);
          auto end = c.head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          if (c.head.compare(0, 12, c.event_stream ? "HTTP/1.1 200" : "HTTP/1.1 101") != 0) {
            settled(c, false);
            break;
          }
          c.upgraded = true;
          ++upgraded;
          settled(c, true);
          std::string rest = c.head.substr(end + 4);
          c.head.clear();
          c.head.shrink_to_fit();
          read(c, rest.data(), rest.size());
          continue;
        }
        read(c, p, left);
        last_message = Clock::now();
        received_any = true;
        if (static_cast<std::size_t>(got) < buf.size()) break;
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - measure_start).count();
  const double cpu = cpu_seconds() - cpu_start;
  if (!latency_log.empty()) {
    std::ofstream log(latency_log);
    for (const auto& [when, latency] : timeline) log << when << ' ' << latency << '\n';
  }
  std::uint64_t messages = 0, bytes = 0, stream_messages = 0;
  for (auto& c : conns) {
    messages += c.messages;
    bytes += c.bytes;
    if (c.event_stream) stream_messages += c.messages;
  }

  // The exact number of deliveries the filters call for, from the same synthetic events.
  std::uint64_t expected = 0;
  if (expect_events > 0) {
    std::vector<qw::Filters> filters;
    for (const auto& q : queries) filters.push_back(*qw::from_query(q.empty() ? q : q.substr(1)));
    std::vector<std::uint64_t> per_query(queries.size(), 0);
    qw::synth::EventGenerator gen(expect_seed);
    for (std::uint64_t i = 0; i < expect_events; ++i) {
      auto e = qw::decode_event(gen.next(0));
      if (!e.event) continue;
      auto s = qw::summarize(*e.event);
      for (std::size_t q = 0; q < queries.size(); ++q) per_query[q] += qw::matches(filters[q], s);
    }
    for (auto& c : conns) expected += c.upgraded ? per_query[c.query] : 0;
  }

  std::sort(latencies.begin(), latencies.end());
  std::sort(stream_latencies.begin(), stream_latencies.end());
  auto pct_of = [](const std::vector<std::uint64_t>& sorted, double p) -> double {
    if (sorted.empty()) return 0;
    return static_cast<double>(sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))]);
  };
  auto pct = [&](double p) { return pct_of(latencies, p); };
  std::printf("{\"connections\":%zu,\"failed\":%zu,\"seconds\":%.3f,\"messages\":%llu,\"bytes\":%llu,"
              "\"messages_in_window\":%llu,\"expected\":%llu,\"latency_samples\":%zu,\"p50_us\":%.0f,\"p99_us\":%.0f,"
              "\"max_us\":%.0f,\"client_cpu\":%.3f,\"event_stream_messages\":%llu,\"event_stream_p50_us\":%.0f,"
              "\"event_stream_p99_us\":%.0f}\n",
              upgraded, failed, elapsed, static_cast<unsigned long long>(messages),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(messages - at_start_messages),
              static_cast<unsigned long long>(expected), latencies.size(), pct(0.5), pct(0.99),
              latencies.empty() ? 0.0 : static_cast<double>(latencies.back()), elapsed > 0 ? cpu / elapsed : 0,
              static_cast<unsigned long long>(stream_messages), pct_of(stream_latencies, 0.5),
              pct_of(stream_latencies, 0.99));
  std::fflush(stdout);
  if (hold_close) {
    // The server's teardown of thousands of connections is no part of delivering messages.
    std::fprintf(stderr, "loadclient: window over; holding the connections\n");
    std::string line;
    std::getline(std::cin, line);
  }
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ZSTD_freeDCtx(dctx);
  return 0;
}
