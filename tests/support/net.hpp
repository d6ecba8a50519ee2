// Blocking loopback helpers for tests: free ports, a tiny HTTP client, a fake translator.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <string>

namespace qw::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// Whether 127.0.0.1:port can be bound now.
bool port_is_free(std::uint16_t port);

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Sends one request with "connection: close" and reads the whole answer.
HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& extra_headers = "",
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Polls until `pred` holds or the time runs out.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A translator stand-in: a listening Unix socket (file-system path, or abstract name when
// the path starts with NUL) that accepts one connection at a time.
class FakeTranslator {
public:
  explicit FakeTranslator(std::string path);
  ~FakeTranslator();
  FakeTranslator(const FakeTranslator&) = delete;
  FakeTranslator& operator=(const FakeTranslator&) = delete;

  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool send(const std::string& bytes);
  bool send_frame(const std::string& payload);
  // Reads what the peer sent until it closes; empty and true when it sent nothing.
  bool read_until_eof(std::string& got, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close_connection();

private:
  std::string path_;
  int listener_ = -1;
  int conn_ = -1;
};

std::string frame(const std::string& payload);

}  // namespace qw::test
