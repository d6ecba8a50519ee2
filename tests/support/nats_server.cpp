#include "nats_server.hpp"

#include "net.hpp"

#include <csignal>
#include <fstream>
#include <unistd.h>

namespace qw::test {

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
  std::ofstream(dir_ / "nats.conf") << "listen: 127.0.0.1:" << port << "\n" << extra_config << "\n";
  start();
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
  return eventually([&] { return child_->err().find("Server is ready") != std::string::npos; });
}

void NatsServer::stop() {
  if (!child_) return;
  child_->kill(SIGKILL);
  child_->wait(std::chrono::seconds(10));
  child_.reset();
}

}  // namespace qw::test
