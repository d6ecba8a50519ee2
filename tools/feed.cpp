// quarrywind-feed: a translator stand-in. Listens on a Unix socket and writes length-prefixed
// event frames to the service that connects, replaying a JSON-lines corpus or generating
// realistic synthetic events, at a given rate or as fast as the socket takes them.
#include "command_line.hpp"
#include "synth.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;


// "@name" is an abstract-namespace socket (the service's configuration writes it "\u0000name").
int listen_unix(const std::string& spec) {
  // The zero fill supplies the NUL that ends a file path, since the memcpy below copies only the
  // path's own bytes.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = spec;
  const bool abstract = !spec.empty() && spec[0] == '@';
  // The kernel knows an abstract name by its leading NUL byte, so "@feed" becomes a NUL followed
  // by "feed", with its length unchanged.
  if (abstract) path[0] = '\0';
  // A file path must leave one byte of sun_path for its closing NUL; an abstract name needs none
  // and may fill the array. With Linux's 108-byte sun_path that allows 107 and 108 bytes.
  if (path.size() >= sizeof addr.sun_path + (abstract ? 1 : 0)) {
    std::fprintf(stderr, "feed: socket path too long\n");
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // In an abstract address every byte counted here belongs to the name, so the length must be
  // exact: padding would make it another name. A file path counts its closing NUL instead.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket file left by an earlier run would make bind fail with "address in use". Abstract
  // names have no file to remove.
  if (!abstract) ::unlink(path.c_str());
  // Mode 0770: the service runs in the socket directory's group (the setgid /run/quarrywind
  // gives the socket group quarrywind), and connecting needs write permission.
  const mode_t old_mask = ::umask(0007);
  // bind creates the socket file with its final mode, so the umask must already be set here and is
  // restored straight after.
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(fd, 4) != 0) {
    std::fprintf(stderr, "feed: cannot listen on %s: %s\n", spec.c_str(), std::strerror(errno));
    return -1;
  }
  return fd;
}

// Replaces the number after a leading {"time_us": with `time_us`, when the line has one.
std::string restamp(const std::string& line, std::uint64_t time_us) {
  // The match is byte for byte, so a line with a space after the brace, or with another key first,
  // is replayed unchanged.
  static const std::string prefix = "{\"time_us\":";
  if (line.compare(0, prefix.size(), prefix) != 0) return line;
  std::size_t end = prefix.size();
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  // With time_us 99, {"time_us":17,"kind":"edit"} becomes {"time_us":99,"kind":"edit"}: `end`
  // stopped at the comma, and the rest is copied as it was.
  return prefix + std::to_string(time_us) + line.substr(end);
}

// Writes the length as four bytes, lowest first, whatever the host's byte order: 300 bytes of
// payload give 2C 01 00 00. It appends, so that main can gather many frames in one buffer and send
// them together. The payload must be shorter than 4 GiB for its size to fit.
void append_frame(std::string& out, const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const char len[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
  out.append(len, 4);
  out += payload;
}

// Signal handlers write these while main polls them, hence the volatile sig_atomic_t.
volatile std::sig_atomic_t stopping = 0;
// It starts at 1 so that a run without --hold passes the wait after accept at once.
volatile std::sig_atomic_t released = 1;

}  // namespace

int main(int argc, char** argv) {
  // The sends below pass MSG_NOSIGNAL themselves; this also keeps a closed pipe on standard output
  // or error from ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app("Translator stand-in: serves event frames on a Unix socket to quarrywind-server.", "quarrywind-feed");
  std::string socket_path;
  std::string corpus_path;
  std::uint64_t seed = 1;
  double rate = 100;
  std::uint64_t count = 0;
  bool restamp_corpus = false;
  double progress = 5;
  std::uint64_t generate = 0;
  bool hold = false;
  app.add_option("-s,--socket", socket_path,
                 "Unix socket to listen on; a leading '@' names an abstract socket (\"@name\" is \"\\u0000name\" "
                 "in the service's configuration)");
  app.add_option("-c,--corpus", corpus_path, "Replay this file of events, one JSON text per line, looping over it")
      ->check(CLI::ExistingFile);
  app.add_option("--seed", seed, "Seed of the synthetic events (used when no corpus is given)")->capture_default_str();
  app.add_option("-r,--rate", rate, "Events per second; 0 sends as fast as the socket takes them")
      ->capture_default_str();
  app.add_option("-n,--count", count, "Stop after this many events in all (0: never)")->capture_default_str();
  app.add_flag("--restamp", restamp_corpus, "Set time_us of replayed events to their send time");
  app.add_option("--progress", progress, "Seconds between progress lines on standard error (0: none)")
      ->capture_default_str();
  app.add_option("--generate", generate, "Write this many synthetic events as JSON lines to standard output and exit");
  app.add_flag("--hold", hold, "Accept the service but send nothing until SIGUSR1 (benchmarks start all subscribers first)");
  if (auto status = qw::tools::parse_command_line(app, argc, argv)) return *status;

  // One generator serves all connections, so serial numbers go on rising when the service
  // reconnects.
  qw::synth::EventGenerator generator(seed);
  if (generate > 0) {
    for (std::uint64_t i = 0; i < generate; ++i) std::cout << generator.next(qw::synth::now_us()) << '\n';
    return 0;
  }
  if (socket_path.empty()) {
    std::fprintf(stderr, "feed: --socket is required\n");
    return 2;
  }

  std::vector<std::string> corpus;
  if (!corpus_path.empty()) {
    std::ifstream in(corpus_path);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) corpus.push_back(line);
    }
    // An empty vector means synthetic events from here on, so a corpus without lines has to be
    // refused rather than silently replaced.
    if (corpus.empty()) {
      std::fprintf(stderr, "feed: %s holds no events\n", corpus_path.c_str());
      return 1;
    }
  }

  std::signal(SIGINT, [](int) { stopping = 1; });
  std::signal(SIGTERM, [](int) { stopping = 1; });
  if (hold) {
    // Cleared before the handler is installed, so that an early SIGUSR1 cannot be overwritten.
    // Both come before the "listening" line, because an unhandled SIGUSR1 ends the process.
    released = 0;
    std::signal(SIGUSR1, [](int) { released = 1; });
  }
  int listener = listen_unix(socket_path);
  if (listener < 0) return 1;
  std::fprintf(stderr, "feed: listening on %s (%s, %s)\n", socket_path.c_str(),
               corpus.empty() ? "synthetic events" : corpus_path.c_str(),
               rate > 0 ? (std::to_string(static_cast<long>(rate)) + " events/s").c_str() : "as fast as possible");

  std::uint64_t sent = 0, sent_at_last_report = 0;
  auto last_report = Clock::now();
  const auto started = Clock::now();
  std::string batch;
  while (!stopping && (count == 0 || sent < count)) {
    pollfd p{listener, POLLIN, 0};
    // A signal that lands between the loop's test and this call does not interrupt it, so the
    // timeout bounds the delay before `stopping` is seen to half a second.
    if (::poll(&p, 1, 500) <= 0) continue;
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::fprintf(stderr, "feed: service connected\n");
    while (!released && !stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken after the hold is released, so the time spent waiting does not build up a backlog of
    // due events.
    const auto connected_at = Clock::now();
    const std::uint64_t sent_before = sent;
    bool alive = true;
    while (alive && !stopping && (count == 0 || sent < count)) {
      // How many events are due now; as fast as possible means a batch at a time.
      std::uint64_t due = 256;
      if (rate > 0) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - connected_at).count();
        // The extra 1 makes the first event due at once. At rate 100, after 0.25 s, the target is
        // 26; with 20 already sent on this connection, 6 are due.
        const auto target = static_cast<std::uint64_t>(elapsed * rate) + 1;
        // Comparing before subtracting keeps the unsigned difference from wrapping. After a stall
        // the backlog goes out in batches of at most 256.
        due = target > sent - sent_before ? std::min<std::uint64_t>(target - (sent - sent_before), 256) : 0;
      }
      if (count > 0) due = std::min(due, count - sent);
      batch.clear();
      for (std::uint64_t i = 0; i < due; ++i) {
        const std::uint64_t t = qw::synth::now_us();
        if (corpus.empty()) {
          append_frame(batch, generator.next(t));
        } else {
          // The index runs on over batches and connections: with 3 lines, 4 events sent and i = 1,
          // it is 5 % 3, the last line.
          const std::string& line = corpus[(sent + i) % corpus.size()];
          append_frame(batch, restamp_corpus ? restamp(line, t) : line);
        }
      }
      // send may take only part of the batch, so `off` marks where the next call goes on; stopping
      // in between would leave the service with half a frame.
      for (std::size_t off = 0; off < batch.size();) {
        ssize_t n = ::send(conn, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          alive = false;
          break;
        }
        off += static_cast<std::size_t>(n);
      }
      // A batch cut short by a failed send is not counted. The next connection replays a corpus
      // from that batch's first line, while the generator carries on with new events.
      if (alive) sent += due;
      // Notice a service that went away even when nothing is due.
      pollfd q{conn, POLLIN | POLLRDHUP, 0};
      // The zero timeout makes this a look, not a wait.
      if (::poll(&q, 1, 0) > 0 && (q.revents & (POLLHUP | POLLRDHUP | POLLERR))) alive = false;
      if (due == 0) std::this_thread::sleep_for(std::chrono::microseconds(rate > 2000 ? 100 : 1000));

      const auto now = Clock::now();
      if (progress > 0 && now - last_report >= std::chrono::duration<double>(progress)) {
        const double secs = std::chrono::duration<double>(now - last_report).count();
        std::fprintf(stderr, "feed: %llu events sent, %.0f/s\n", static_cast<unsigned long long>(sent),
                     static_cast<double>(sent - sent_at_last_report) / secs);
        last_report = now;
        sent_at_last_report = sent;
      }
    }
    ::close(conn);
    // `alive` is still true when the loop ended by a signal or by --count, and then nothing is
    // waited for.
    if (!alive) std::fprintf(stderr, "feed: service disconnected; waiting for it to come back\n");
  }
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  std::fprintf(stderr, "feed: done, %llu events sent in %.1f s\n", static_cast<unsigned long long>(sent), secs);
  ::close(listener);
  if (socket_path[0] != '@') ::unlink(socket_path.c_str());
  return 0;
}
