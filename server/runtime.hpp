// Worker threads, each with its own io_context; a connection lives on one worker for life.
#pragma once

#include "error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace qw {

// Runs `ctx` until it is stopped. A handler that throws out of the event loop is a fault nothing
// can recover from: "{name} failed" is logged as an ERROR and the process ends with status 101.
void run_event_loop(boost::asio::io_context& ctx, std::string_view name);

class Runtime {
public:
  // One worker per available CPU, or QUARRYWIND_WORKER_THREADS (1 to 4096) when it is set;
  // an error for any other value of the variable.
  static Result<std::size_t> workers_from_env();
  static std::size_t cpu_count();

  explicit Runtime(std::size_t workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the threads; an error when the system refuses one. A handler that throws out of a
  // worker's event loop is a fault nothing can recover from: it is logged and the process ends
  // with status 101.
  Status start();
  // Stops every worker, joins its thread and destroys the tasks still pending on it.
  void stop();

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& worker(std::size_t i) { return *contexts_[i]; }
  // Round-robin choice for a new connection.
  boost::asio::io_context& next_worker();

  // Stops the runtime when it goes out of scope: declared after the objects that tasks
  // refer to, it ends the tasks before those objects are destroyed.
  struct StopOnExit {
    Runtime& runtime;
    ~StopOnExit() { runtime.stop(); }
  };

private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace qw
