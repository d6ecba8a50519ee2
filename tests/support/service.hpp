// The real service started on loopback with a temporary configuration, for integration tests.
#pragma once

#include "net.hpp"
#include "process.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qw::test {

struct ServiceOptions {
  std::string ipc_path;          // default: a socket file in the service's temporary folder
  std::string extra_server_toml;  // more keys for the [server] table
  std::string extra_toml;         // more tables, after [server.metrics]
  // The [server.send] back-end; empty: QUARRYWIND_TEST_SEND_BACKEND's, or none when unset.
  std::string send_backend;
  // false: exactly the configuration given, whatever QUARRYWIND_TEST_SEND_BACKEND says.
  bool environment_send_backend = true;
  EnvChanges env;
  bool wait_until_listening = true;  // both listeners
  // A command the service is started under, e.g. {"/usr/bin/prlimit", "--nofile=64:64", "--"}.
  std::vector<std::string> launcher;
};

class Service {
public:
  explicit Service(ServiceOptions options = {});
  ~Service();

  // Kills the process and starts it again with the same configuration and ports.
  void restart();

  std::uint16_t ws_port = 0;
  std::uint16_t metrics_port = 0;
  std::string ipc_path;
  std::filesystem::path dir;
  std::unique_ptr<Child> child;

  // Log lines whose message is exactly `message`.
  std::vector<std::string> records(std::string_view message);
  bool wait_for_records(std::string_view message, std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  HttpAnswer metrics_get(const std::string& target, const std::string& method = "GET");
  // The value of one sample of /metrics ("name" or "name{label=\"value\"}"); -1 when absent.
  std::int64_t metric(const std::string& sample);

private:
  void launch();
  ServiceOptions options_;
};

// The raw JSON text of a member in a log line: a string's contents, or a number.
std::optional<std::string> json_field(const std::string& line, std::string_view name);
// The record's timestamp in microseconds since the epoch.
std::int64_t timestamp_us(const std::string& line);

}  // namespace qw::test
