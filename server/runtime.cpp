#include "runtime.hpp"

#include "env.hpp"
#include "log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <system_error>

namespace qw {

Result<std::size_t> Runtime::workers_from_env() {
  auto configured = env::whole_number("QUARRYWIND_WORKER_THREADS", 1, 4096);
  if (!configured) return std::move(configured.error());
  return configured->has_value() ? static_cast<std::size_t>(**configured) : cpu_count();
}

std::size_t Runtime::cpu_count() {
  unsigned n = std::thread::hardware_concurrency();
  // The standard library returns 0 when it cannot tell the count.
  return n == 0 ? 1 : n;
}

Runtime::Runtime(std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) {
    // Each context is driven by exactly one thread.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

void run_event_loop(boost::asio::io_context& ctx, std::string_view name) {
  try {
    ctx.run();
  } catch (...) {
    const std::string message = std::string(name) + " failed";
    const std::string what = describe_exception(std::current_exception());
    QW_ERROR(log::target::main, message, {"error", what});
    fatal(message + ": " + what);
  }
}

Runtime::~Runtime() { stop(); }

Status Runtime::start() {
  try {
    for (auto& ctx : contexts_) {
      // The event loop's I/O driver (its epoll instance and the descriptors that wake it) is
      // made here, not on first use: a system out of descriptors fails building the runtime,
      // instead of in the middle of start-up, where nothing could report it.
      boost::asio::steady_timer{*ctx};
      threads_.emplace_back([c = ctx.get()] { run_event_loop(*c, "worker thread"); });
    }
  } catch (const std::system_error& e) {
    return Error(describe_os_error(e.code().value()));
  } catch (const boost::system::system_error& e) {
    return Error(describe_os_error(e.code().value()));
  }
  return Unit{};
}

void Runtime::stop() {
  for (auto& g : guards_) g.reset();
  // Dropping the guards alone would let the loops finish their queued work first; this makes them
  // return without it.
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // With every list empty, a second call, as from the destructor after StopOnExit, does nothing.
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
