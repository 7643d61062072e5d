// The UAPI transport: the stream socket /var/run/wireguard/NAME.sock of a
// userspace device (wireguard-go, ours) and its key=value text protocol, keys
// in lower-case hex.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "wgctl/types.h"

namespace wgbox::wgctl::uapi {

std::string SocketPath(std::string_view name);

// A connection to one device's socket. Opening fails with ENOENT when no
// socket file is there or nothing listens on it any more (a stale file).
class Conn {
 public:
  static Result<Conn> Open(std::string_view name);
  Conn(Conn&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  Result<Device> GetDevice();
  Status ConfigureDevice(const DeviceConfig& cfg);

 private:
  Conn(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Writes a request and reads the answer up to its closing blank line.
  Result<std::string> Exchange(std::string_view request);

  int fd_ = -1;
  std::string name_;
};

// The protocol text on its own, for the transport and its tests.
std::string SetRequest(const DeviceConfig& cfg);
// Parses a get answer (every line up to and including "errno=N"); a non-zero
// errno, negative as wireguard-go sends it or positive, becomes an error with that code.
Result<Device> ParseGetReply(std::string_view name, std::string_view reply);
Status ParseSetReply(std::string_view name, std::string_view reply);

}  // namespace wgbox::wgctl::uapi
