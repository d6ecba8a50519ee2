// A real nats-server on 127.0.0.1 for tests, started from a configuration file of its own.
#pragma once

#include "process.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qw::test {

class NatsServer {
public:
  // Path of Debian's nats-server, or nullopt when it is not installed.
  static std::optional<std::string> binary();

  // `extra_config`: more lines for the server's configuration (limits, authorisation).
  explicit NatsServer(std::string extra_config = "");
  ~NatsServer();

  // Starts (again, on the same port) and waits until the server accepts clients.
  bool start();
  // Ends the server at once, as a crash would.
  void stop();
  // Replaces the extra configuration lines; the server reads them at reload() or start().
  void configure(const std::string& extra_config);
  // Makes the running server read its configuration again, keeping its clients connected.
  bool reload();

  std::uint16_t port = 0;
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port); }

private:
  std::filesystem::path dir_;
  std::unique_ptr<Child> child_;
};

}  // namespace qw::test
