// Runs the real binaries in tests: captures standard output and error, waits with bounds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qw::test {

// Path of a built binary, next to the test executable's build tree.
std::string binary(const std::string& name);

// Environment changes: "NAME=value" sets, "NAME" unsets. The test's own QUARRYWIND_* and
// NO_COLOR variables are always removed first.
using EnvChanges = std::vector<std::string>;

class Child {
public:
  Child(std::vector<std::string> argv, const EnvChanges& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until standard output holds a line for which `pred` is true.
  bool wait_for_stdout(const std::function<bool(const std::string& line)>& pred,
                       std::chrono::milliseconds timeout);
  // Waits for the process to exit; -1 on time-out. The status is the exit code, or 128+signal.
  int wait(std::chrono::milliseconds timeout);
  void kill(int sig);
  int pid() const { return pid_; }

  std::string out();
  std::string err();
  std::vector<std::string> out_lines();

private:
  void pump(int fd, std::string& sink);

  int pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

struct Outcome {
  int status;
  std::string out, err;
};

// The files below `dir` that were removed while process `pid` ("self": this one) keeps them open.
std::vector<std::string> removed_files_open(const std::string& pid, const std::string& dir);

// Runs to completion (killed after `timeout`).
Outcome run(std::vector<std::string> argv, const EnvChanges& env = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace qw::test
