// A loopback TCP server that answers every connection with one canned reply,
// standing in for an outside HTTP service. A reply of nullopt accepts and then
// says nothing until the server goes away.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace wgbox::testing {

class CannedServer {
 public:
  explicit CannedServer(std::optional<std::string> reply);
  ~CannedServer();
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  std::string last_request() const;

 private:
  void Loop();
  std::optional<std::string> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::atomic<std::string*> last_{nullptr};
  std::thread thread_;
};

// "HTTP/1.1 <status>" with the body and Connection: close.
std::string HttpReply(int status, const std::string& body);

}  // namespace wgbox::testing
