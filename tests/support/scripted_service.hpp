// A stand-in for the service's subscriber listener on a loopback port, for testing clients
// against answers the real service never gives (a retrained dictionary, hostile frames).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qw::test {

class ScriptedService {
public:
  // GET /dictionary answers the next of `dictionaries` (the last one again when they run
  // out; 404 when there are none) with its zstd-dictionary-id. A /subscribe upgrade gets a
  // 101, then each of `messages` as a binary frame; the connection closes when the client
  // closes it or sends a close frame. Every connection is served on a thread of its own.
  ScriptedService(std::vector<std::string> dictionaries, std::vector<std::string> messages);
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& query = "") const;
  int dictionary_requests() const { return dictionary_requests_; }

private:
  void accept_loop();
  void serve(int fd);

  std::vector<std::string> dictionaries_;
  std::vector<std::string> messages_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> dictionary_requests_{0};
  std::mutex mutex_;
  std::vector<std::thread> connections_;  // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace qw::test
