// A value derived from shared immutable data on first demand, without anyone ever waiting.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace qw {

// Computed by whoever asks while it is missing; kept once one result is stored. Threads that
// ask at the same time each compute it (nobody waits for another's computation, however long
// or however it ends); the first result stored is the one every asker gets, the others are
// dropped, so `make` must give equal results for the same data (or its callers check what
// they get, as an event stream checks an event's id line). A `make` that throws stores
// nothing: the exception reaches its caller and the next asker tries again. Once stored, a
// read is one acquire load.
//
// Chosen over a "first computes, the rest wait" once-flag: a waiter stalls its whole worker
// thread (every session on it) for as long as the computing thread takes, including when
// that thread is preempted; a duplicate computation only costs the thread that chose to do it.
template <class T>
class Lazy {
public:
  Lazy() = default;
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;
  ~Lazy() { delete value_.load(std::memory_order_acquire); }

  template <class Make>
  const T& get(Make&& make) const {
    if (const T* ready = value_.load(std::memory_order_acquire)) return *ready;
    auto fresh = std::make_unique<const T>(std::forward<Make>(make)());
    const T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *fresh.release();
    }
    return *expected;  // another asker stored first; ours is dropped
  }

private:
  mutable std::atomic<const T*> value_{nullptr};
};

}  // namespace qw
