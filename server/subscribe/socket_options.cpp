/*
 * Tunes an accepted socket by passing each configured option through one helper, so a refused
 * option leaves the rest to be tried.
 */
#include "subscribe/socket_options.hpp"

#include "error.hpp"
#include "log.hpp"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qw {

namespace {

void set_int(int fd, int level, int name, std::uint64_t value, const char* what) {
  // These options are read as an int, so the 64-bit setting has to fit in one.
  const int v = static_cast<int>(value);
  if (::setsockopt(fd, level, name, &v, sizeof v) != 0) {
    QW_DEBUG(log::target::ws_server, "socket option refused", {"option", what}, {"error", describe_os_error(errno)});
  }
}

}  // namespace

void configure_subscriber_socket(int fd, const SubscriberSocketSection& settings) {
  if (settings.send_buffer > 0) set_int(fd, SOL_SOCKET, SO_SNDBUF, settings.send_buffer, "SO_SNDBUF");
  // An idle time of 0 leaves keepalive untouched, and interval and count are then ignored. With
  // idle 60, interval 10 and count 3, a silent dead peer is dropped after about 60 + 3 * 10 = 90
  // seconds.
  if (settings.keepalive_idle_secs > 0) {
    set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, settings.keepalive_idle_secs, "TCP_KEEPIDLE");
    set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, settings.keepalive_interval_secs, "TCP_KEEPINTVL");
    set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, settings.keepalive_count, "TCP_KEEPCNT");
    set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
  }
}

}  // namespace qw
