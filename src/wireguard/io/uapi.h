// The UAPI control socket: /var/run/wireguard/<name>.sock, and the accept
// loop that serves each connection with a device's UAPI handler.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace wgbox::wireguard {

class Device;

inline constexpr char kSocketDirectory[] = "/var/run/wireguard";

class UapiListener {
 public:
  ~UapiListener();
  UapiListener(const UapiListener&) = delete;
  UapiListener& operator=(const UapiListener&) = delete;

  // The next connection; fails once the listener is closed or its socket file is gone.
  Result<int> Accept();
  // Stops accepting and removes the socket file. Idempotent.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<UapiListener>> GetUAPI(std::string_view name);
  UapiListener(int fd, int inotify_fd, int wake_fd, std::string path);

  std::mutex mu_;
  int fd_;
  int inotify_fd_;
  int wake_fd_;
  bool closed_ = false;  // guarded by mu_
  std::string path_;
};

// Creates the socket directory (0755) and listens on the device's socket,
// created under umask 077. A stale socket file is replaced; one that answers
// fails with "unix socket in use".
Result<std::unique_ptr<UapiListener>> GetUAPI(std::string_view name);

// Serves one connection until the peer closes it or sends a bad operation; fd stays open.
void ServeUapi(Device& device, int fd);

// Accepts connections and serves each on its own thread until Accept fails,
// then logs at trace level "uapi Accept failed with error: <error>", closes
// the connections still open and returns.
void UapiAcceptLoop(UapiListener& listener, Device& device);

}  // namespace wgbox::wireguard
