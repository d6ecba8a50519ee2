/*
 * Keeps a stock of open descriptors under one mutex; closing one frees a slot in the process's
 * table, and refill() opens the difference up to the count again.
 */
#include "http/fd_reserve.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace qw {

DescriptorReserve::DescriptorReserve(std::size_t count) : count_(count) { refill(); }

DescriptorReserve::~DescriptorReserve() {
  for (int fd : fds_) ::close(fd);
}

bool DescriptorReserve::release_one() {
  std::lock_guard lock(mutex_);
  if (fds_.empty()) return false;
  ::close(fds_.back());
  fds_.pop_back();
  return true;
}

void DescriptorReserve::refill() {
  std::lock_guard lock(mutex_);
  while (fds_.size() < count_) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A failed open leaves a smaller stock, which a later call tops up.
    if (fd < 0) return;
    fds_.push_back(fd);
  }
}

std::size_t DescriptorReserve::held() const {
  std::lock_guard lock(mutex_);
  return fds_.size();
}

}  // namespace qw
