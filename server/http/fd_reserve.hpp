// Descriptors held back for one listener, so that it can still accept when the process has
// used up its descriptor table (subscribers that never go away, say): on EMFILE or ENFILE the
// listener gives one back to the kernel and accepts again at once; once a connection it made
// room for has closed, the reserve is filled again.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace qw {

class DescriptorReserve {
public:
  // Opens /dev/null up to `count` times (fewer when the table is already full).
  explicit DescriptorReserve(std::size_t count);
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Closes one held descriptor; false when none is held. Any thread.
  bool release_one();
  // Opens descriptors again up to the count, as many as the table allows. Any thread.
  void refill();
  std::size_t held() const;

private:
  const std::size_t count_;
  mutable std::mutex mutex_;
  std::vector<int> fds_;  // guarded by mutex_
};

}  // namespace qw
