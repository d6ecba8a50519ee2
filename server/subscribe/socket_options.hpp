// Socket settings for accepted subscriber connections: a bounded send buffer and TCP keepalive.
#pragma once

#include "config.hpp"

namespace qw {

// Applies `settings` to an accepted connection. A setting the kernel refuses is logged at DEBUG
// and skipped: the connection works without it.
void configure_subscriber_socket(int fd, const SubscriberSocketSection& settings);

}  // namespace qw
