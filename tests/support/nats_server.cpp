/*
 * Runs nats-server from a temporary directory that holds its configuration. The constructor picks
 * the port, writes the file and starts the child; later starts reuse both, so the URL stays valid.
 * Readiness and reloads are recognised by log lines on the child's standard error.
 */
#include "nats_server.hpp"

#include "net.hpp"

#include <csignal>
#include <fstream>
#include <unistd.h>

namespace qw::test {

namespace {
constexpr const char* kReloaded = "Reloaded server configuration";
}  // namespace

std::optional<std::string> NatsServer::binary() {
  for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (::access(path, X_OK) == 0) return std::string(path);
  }
  return std::nullopt;
}

NatsServer::NatsServer(std::string extra_config) {
  static int counter = 0;
  dir_ = std::filesystem::temp_directory_path() /
         ("qw-nats-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir_);
  port = free_port();
  configure(extra_config);
  start();
}

void NatsServer::configure(const std::string& extra_config) {
  std::ofstream(dir_ / "nats.conf") << "listen: 127.0.0.1:" << port << "\n" << extra_config << "\n";
}

NatsServer::~NatsServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool NatsServer::start() {
  stop();
  auto path = binary();
  if (!path) return false;
  child_ = std::make_unique<Child>(std::vector<std::string>{*path, "-c", (dir_ / "nats.conf").string()});
  // Each start has a new Child with empty output, so a ready line from an earlier run cannot
  // match.
  return eventually([&] { return child_->err().find("Server is ready") != std::string::npos; });
}

bool NatsServer::reload() {
  if (!child_) return false;
  auto reloads = [&] {
    const std::string err = child_->err();
    std::size_t n = 0;
    for (auto at = err.find(kReloaded); at != std::string::npos; at = err.find(kReloaded, at + 1)) ++n;
    return n;
  };
  // Counted before the signal, because lines of earlier reloads stay in the output; only a rise
  // shows that this one happened.
  const std::size_t before = reloads();
  child_->kill(SIGHUP);
  return eventually([&] { return reloads() > before; });
}

void NatsServer::stop() {
  if (!child_) return;
  child_->kill(SIGKILL);
  child_->wait(std::chrono::seconds(10));
  child_.reset();
}

}  // namespace qw::test
