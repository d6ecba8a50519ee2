/*
 * Starts a program with pipes on its standard output and error, which two threads drain into
 * strings. Callers read those strings, wait for a line through the condition variable, or wait for
 * the exit, which also joins the threads so that the output is complete. The mutex guards only the
 * strings; the exit state has no lock, so wait and kill belong on one thread.
 */
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qw::test {

std::string binary(const std::string& name) { return std::string(QW_BINARY_DIR) + "/" + name; }

std::vector<std::string> removed_files_open(const std::string& pid, const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code gone;  // closed meanwhile
    const std::string target = std::filesystem::read_symlink(fd.path(), gone).string();
    // Linux adds " (deleted)" to the link text of an open file whose name is gone. The added slash
    // keeps /tmp/ab out when dir is /tmp/a.
    if (!gone && target.starts_with(dir + "/") && target.ends_with(" (deleted)")) out.push_back(target);
  }
  return out;
}

Child::Child(std::vector<std::string> argv, const EnvChanges& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s(*e);
    if (s.starts_with("QUARRYWIND_") || s.starts_with("NO_COLOR=")) continue;
    envs.push_back(s);
  }
  for (const auto& change : env) {
    auto eq = change.find('=');
    std::string name = change.substr(0, eq);
    // Removing the old entry first keeps a name from appearing twice, and the "=" stops FOO from
    // matching FOOBAR=1.
    std::erase_if(envs, [&](const std::string& s) { return s.starts_with(name + "="); });
    if (eq != std::string::npos) envs.push_back(change);
  }
  int out_pipe[2], err_pipe[2];
  // With O_CLOEXEC no other child inherits a write end, which would keep the reader from seeing
  // the end of the stream. dup2 clears the flag on the copies at 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  // Built before the fork, because allocating is not allowed in the child of a process with
  // several threads. The pointers refer into argv and envs, which must stay unchanged until
  // execve.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // execve does not search PATH, so argv[0] must be a path. If it fails, the child exits with 127,
  // as a shell reports an unknown command.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_thread_ = std::thread([this, fd = out_pipe[0]] { pump(fd, out_); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { pump(fd, err_); });
}

Child::~Child() {
  if (!exited_) {
    kill(SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Child::pump(int fd, std::string& sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) break;  // an unfinished line is not a line yet
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// pred runs with mutex_ held, so it must not call out() or err(). Each wake-up starts again from
// the first line, so it may see a line several times.
bool Child::wait_for_stdout(const std::function<bool(const std::string&)>& pred,
                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : split_lines(out_)) {
      if (pred(line)) return true;
    }
    return false;
  });
}

int Child::wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls return the kept status.
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // A child ended by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::kill(int sig) {
  // Once reaped, the process id may belong to another process, so no signal is sent.
  if (!exited_ && pid_ > 0) ::kill(pid_, sig);
}

std::string Child::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::vector<std::string> Child::out_lines() { return split_lines(out()); }

Outcome run(std::vector<std::string> argv, const EnvChanges& env, std::chrono::milliseconds timeout) {
  Child child(std::move(argv), env);
  int status = child.wait(timeout);
  if (status < 0) {
    child.kill(SIGKILL);
    status = child.wait(std::chrono::seconds(5));
  }
  return {status, child.out(), child.err()};
}

}  // namespace qw::test
