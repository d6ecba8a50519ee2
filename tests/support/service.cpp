/*
 * Starts the server binary with a directory, ports and a generated TOML file of its own, and reads
 * back what it does. Construction writes the file once; restart launches again with the same file
 * and ports. Tests see the log through records, which matches the message field of JSON lines on
 * standard output, and the metrics over HTTP.
 */
#include "service.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <unistd.h>

namespace qw::test {

namespace {
std::atomic<int> counter{0};

std::string toml_string(const std::string& s) {
  std::string out = "\"";
  static constexpr char hex[] = "0123456789abcdef";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and be taken for
    // control characters.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}
// QUARRYWIND_TEST_SEND_BACKEND runs every started service on one send back-end, so the
// whole suite can run once per back-end.
std::string send_backend_key(const std::string& chosen, bool from_environment) {
  const char* backend = !chosen.empty()    ? chosen.c_str()
                        : from_environment ? std::getenv("QUARRYWIND_TEST_SEND_BACKEND")
                                           : nullptr;
  if (backend == nullptr || *backend == '\0') return "";
  return "send = { backend = " + toml_string(backend) + " }\n";
}
}  // namespace

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  dir = std::filesystem::temp_directory_path() /
        ("qw-svc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  ipc_path = options_.ipc_path.empty() ? (dir / "translator.sock").string() : options_.ipc_path;
  ws_port = free_port();
  // The first port is already released, so the kernel may give it out again; the loop draws until
  // the two differ.
  metrics_port = free_port();
  while (metrics_port == ws_port) metrics_port = free_port();
  // extra_server_toml lands inside [server]. extra_toml comes after the metrics table, so keys
  // there without a table header belong to [server.metrics].
  std::string config = "[server]\nipc_socket_path = " + toml_string(ipc_path) + "\nws_bind = \"127.0.0.1:" +
                       std::to_string(ws_port) + "\"\n" + send_backend_key(options_.send_backend, options_.environment_send_backend) + options_.extra_server_toml +
                       "\n[server.metrics]\nbind = \"127.0.0.1:" + std::to_string(metrics_port) + "\"\n" +
                       options_.extra_toml;
  std::ofstream(dir / "quarrywind.toml") << config;
  launch();
}

void Service::launch() {
  auto path = dir / "quarrywind.toml";
  std::vector<std::string> argv = options_.launcher;
  argv.insert(argv.end(), {binary("quarrywind-server"), "--config", path.string()});
  child = std::make_unique<Child>(std::move(argv), options_.env);
  // Both listeners: the subscriber listener binds last, after the translator link has started.
  if (options_.wait_until_listening && wait_for_records("server metrics + health listening")) {
    wait_for_records("WS server listening on /subscribe");
  }
}

void Service::restart() {
  // The old process must end first, since both use the same ports; the assignment in launch alone
  // would start the new one before destroying the old.
  child.reset();
  launch();
}

Service::~Service() {
  child.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::vector<std::string> Service::records(std::string_view message) {
  std::vector<std::string> out;
  for (auto& line : child->out_lines()) {
    if (json_field(line, "message") == message) out.push_back(line);
  }
  return out;
}

// Counts all matching records since the current process started, so waiting for a further one
// takes a higher count.
bool Service::wait_for_records(std::string_view message, std::size_t count, std::chrono::milliseconds timeout) {
  return eventually([&] { return records(message).size() >= count; }, timeout);
}

HttpAnswer Service::metrics_get(const std::string& target, const std::string& method) {
  return http_request(metrics_port, method, target);
}

std::int64_t Service::metric(const std::string& sample) {
  auto body = metrics_get("/metrics").body;
  // The newline and the space bound the name, so foo does not match foo_total. The first line has
  // no newline before it and is checked separately.
  auto pos = body.find("\n" + sample + " ");
  if (pos == std::string::npos && body.starts_with(sample + " ")) pos = 0;
  else if (pos == std::string::npos) return -1;
  else ++pos;
  return std::stoll(body.substr(pos + sample.size() + 1));
}

// A text search, not a parser: the first matching key wins at any depth, and its colon must follow
// without a space.
std::optional<std::string> json_field(const std::string& line, std::string_view name) {
  std::string key = "\"";
  key.append(name).append("\":");
  auto pos = line.find(key);
  if (pos == std::string::npos) return std::nullopt;
  pos += key.size();
  if (pos < line.size() && line[pos] == '"') {
    std::string out;
    for (std::size_t i = pos + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        // Only \n is translated; otherwise the character after the backslash is kept, which is
        // right for quotes and backslashes.
        out.push_back(line[++i] == 'n' ? '\n' : line[i]);
      } else if (line[i] == '"') {
        return out;
      } else {
        out.push_back(line[i]);
      }
    }
    return std::nullopt;
  }
  // Other values are returned as raw text up to the next comma or brace, which suits numbers,
  // booleans and null.
  auto end = line.find_first_of(",}", pos);
  return line.substr(pos, end - pos);
}

std::int64_t timestamp_us(const std::string& line) {
  auto ts = json_field(line, "timestamp").value_or("");
  std::tm tm{};
  // Nineteen characters of date and time, a dot, six digits and a zone mark make 27, so the
  // fraction starts at 20.
  if (ts.size() < 27 || !strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000000 + std::stoll(ts.substr(20, 6));
}

}  // namespace qw::test
