// quarrywind-rawfanout: the reference for fan-out benchmarks. Reads frames from the feed and
// writes pre-built WebSocket frames to every subscriber, one gathered write of everything
// pending per socket, and nothing else: no filters, no decoding, no metrics. One thread.
#include <CLI/CLI.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// Set by the signal handlers and tested once per pass of the main loop; volatile sig_atomic_t is a
// type that a handler may write.
volatile std::sig_atomic_t stopping = 0;

// Hashes the key joined to the protocol's fixed GUID and base64-encodes the result: 20 digest
// bytes become 28 characters, and EVP_EncodeBlock's terminating zero, which its return value
// leaves out, also fits in `out`.
std::string accept_key(const std::string& key) {
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

using Frame = std::shared_ptr<const std::string>;

struct Client {
  explicit Client(int descriptor) : fd(descriptor) {}
  int fd;
  bool upgraded = false;
  bool blocked = false;
  // Counts frames on the same scale as `head`, not ring slots; the slot is this value modulo the
  // ring size.
  std::uint64_t position = 0;
  std::size_t offset = 0;  // bytes of the frame at `position` already written
  std::string request;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Reference fan-out: pre-built frames, one gathered write per socket.", "quarrywind-rawfanout");
  std::string feed_path;
  int port = 8080;
  std::size_t ring_size = 4096;
  app.add_option("--socket", feed_path, "The feed's Unix socket")->required();
  app.add_option("--port", port);
  app.add_option("--ring", ring_size);
  CLI11_PARSE(app, argc, argv);
  // Without this, writing to a subscriber that has gone would kill the process; writev returns an
  // error instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::signal(SIGINT, [](int) { stopping = 1; });
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("rawfanout: listen");
    return 1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);

  // The feed may start after subscribers have connected: keep trying while serving them.
  int feed = -1;
  // Leaves `feed` at -1 on failure, which makes the main loop try again on its next pass. The
  // socket turns non-blocking only once connected, so that the read loop below can end on EAGAIN.
  auto connect_feed = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::memcpy(u.sun_path, feed_path.data(), feed_path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    feed = fd;
  };

  // Frame number p lives in slot p % ring_size, and `head` is the number the next frame will get.
  // With 4096 slots and head at 5000, frames 904 to 4999 are held. Slots not yet filled are null,
  // so nothing at or past head may be read.
  std::vector<Frame> ring(ring_size);
  std::uint64_t head = 0, lost = 0, written = 0;
  std::unordered_map<int, Client> clients;
  std::string inbuf;
  std::vector<char> rbuf(1 << 20);
  std::vector<iovec> iov;
  std::vector<epoll_event> events(1024);

  // Writes what the client has pending until it catches up with head or the socket refuses more.
  auto pump = [&](Client& c) {
    if (c.blocked || !c.upgraded) return;
    if (head > ring_size && c.position < head - ring_size) {
      // With 4096 slots, head 5000 and position 100, frames 100 to 903 are already overwritten:
      // 804 count as lost.
      lost += head - ring_size - c.position;
      c.position = head - ring_size;
      c.offset = 0;
    }
    while (c.position < head) {
      iov.clear();
      // writev rejects more than IOV_MAX pieces, so a longer backlog takes several rounds of the
      // outer loop.
      for (std::uint64_t p = c.position; p < head && iov.size() < IOV_MAX; ++p) {
        const std::string& f = *ring[p % ring_size];
        std::size_t skip = p == c.position ? c.offset : 0;
        iov.push_back({const_cast<char*>(f.data()) + skip, f.size() - skip});
      }
      ssize_t n = ::writev(c.fd, iov.data(), static_cast<int>(iov.size()));
      if (n < 0) {
        if (errno == EAGAIN) {
          // The socket buffer is full: pump skips this client until EPOLLOUT reports room. EPOLLIN
          // stays on so that a disconnect is still noticed.
          c.blocked = true;
          epoll_event w{};
          w.events = EPOLLIN | EPOLLOUT;
          w.data.fd = c.fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &w);
        }
        return;
      }
      auto left = static_cast<std::size_t>(n);
      // Spreads the accepted bytes over the frames. With three 100-byte frames, offset 40 and 200
      // bytes taken, the first uses 60, the second 100, and the third is left at offset 40.
      while (left > 0) {
        const std::size_t rest = ring[c.position % ring_size]->size() - c.offset;
        if (left >= rest) {
          left -= rest;
          ++c.position;
          c.offset = 0;
          ++written;
        } else {
          c.offset += left;
          left = 0;
        }
      }
    }
  };

  while (!stopping) {
    if (feed < 0) connect_feed();
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), feed < 0 ? 50 : 200);
    bool fresh = false;
    for (int k = 0; k < n; ++k) {
      int fd = events[k].data.fd;
      if (fd == listener) {
        for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          clients.emplace(c, Client(c));
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
      } else if (fd == feed) {
        ssize_t r;
        while ((r = ::read(feed, rbuf.data(), rbuf.size())) > 0) inbuf.append(rbuf.data(), static_cast<std::size_t>(r));
        const bool ended = r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
        std::size_t at = 0;
        // Each message is a 4-byte length in host byte order followed by that many bytes; an
        // incomplete one waits in inbuf for the next read.
        while (inbuf.size() - at >= 4) {
          std::uint32_t len;
          std::memcpy(&len, inbuf.data() + at, 4);
          if (inbuf.size() - at - 4 < len) break;
          auto frame = std::make_shared<std::string>();
          frame->push_back(static_cast<char>(0x81));
          // WebSocket lengths up to 125 fit in one byte; 126 announces two big-endian bytes and
          // 127 eight. A 300-byte payload gives 126, 1, 44.
          if (len < 126) {
            frame->push_back(static_cast<char>(len));
          } else if (len <= 0xFFFF) {
            frame->push_back(126);
            frame->push_back(static_cast<char>(len >> 8));
            frame->push_back(static_cast<char>(len));
          } else {
            frame->push_back(127);
            for (int s = 56; s >= 0; s -= 8) frame->push_back(static_cast<char>((std::uint64_t{len} >> s) & 0xFF));
          }
          frame->append(inbuf, at + 4, len);
          ring[head % ring_size] = std::move(frame);
          ++head;
          at += 4 + len;
          fresh = true;
        }
        inbuf.erase(0, at);
        if (ended) {
          // Stop watching a feed that ended (its level-triggered end of stream would spin the
          // loop); connect again when one is back.
          ::close(feed);
          feed = -1;
          // Half a message from the old connection would otherwise be taken for the start of the
          // next one.
          inbuf.clear();
        }
      } else {
        auto it = clients.find(fd);
        if (it == clients.end()) continue;
        Client& c = it->second;
        if (events[k].events & EPOLLOUT) {
          // The flag is cleared first, or pump would return at once; the interest is reset before
          // pump too, because pump may ask for EPOLLOUT again.
          c.blocked = false;
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
          pump(c);
        }
        if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          char tmp[4096];
          ssize_t r = ::read(fd, tmp, sizeof tmp);
          if (r == 0 || (r < 0 && errno != EAGAIN)) {
            ::close(fd);
            clients.erase(it);
            continue;
          }
          if (r > 0 && !c.upgraded) {
            c.request.append(tmp, static_cast<std::size_t>(r));
            if (c.request.find("\r\n\r\n") == std::string::npos) continue;
            auto k0 = c.request.find("Sec-WebSocket-Key: ");
            std::string key = c.request.substr(k0 + 19, c.request.find("\r\n", k0) - k0 - 19);
            std::string answer = "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
                                 "sec-websocket-accept: " + accept_key(key) + "\r\n\r\n";
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            c.upgraded = true;
            // New subscribers start at the present head and get no earlier frames.
            c.position = head;
            c.request.clear();
          }
        }
      }
    }
    // Pumping after the whole batch of events lets frames that arrived together leave in one
    // gathered write.
    if (fresh) {
      for (auto& [fd, c] : clients) pump(c);
    }
  }
  std::fprintf(stderr, "rawfanout: %llu frames in, %llu written, %llu lost\n", static_cast<unsigned long long>(head),
               static_cast<unsigned long long>(written), static_cast<unsigned long long>(lost));
  return 0;
}
