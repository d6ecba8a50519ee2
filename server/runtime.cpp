#include "runtime.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace qw {

std::size_t Runtime::default_workers() {
  if (const char* env = std::getenv("QUARRYWIND_WORKER_THREADS")) {
    std::string_view s(env);
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && ptr == s.data() + s.size() && n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Runtime::Runtime(std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) {
    // Each context is driven by exactly one thread.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

Runtime::~Runtime() { stop(); }

Status Runtime::start() {
  try {
    for (auto& ctx : contexts_) {
      threads_.emplace_back([c = ctx.get()] { c->run(); });
    }
  } catch (const std::system_error& e) {
    return Error(describe_os_error(e.code().value()));
  }
  return Unit{};
}

void Runtime::stop() {
  for (auto& g : guards_) g.reset();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Destroying the contexts destroys every task still waiting on them, while what those
  // tasks refer to is still alive.
  guards_.clear();
  contexts_.clear();
}

boost::asio::io_context& Runtime::next_worker() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace qw
