// The cross-platform UAPI text protocol: "get=1" and "set=1" requests of
// key=value lines ended by a blank line, answered with "errno=N" (0, or a
// negative errno: -EINVAL for a bad key or value, -EPROTO for a malformed line).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "wireguard/config.h"

namespace wgbox::wireguard {

class Device;

// The lines of a set request after "set=1", without the blank line.
Result<DeviceConfig> ParseSet(std::string_view body);
// The lines of a get reply, without "errno=0" and the blank line.
std::string FormatGet(const DeviceConfig& config);

// One connection's requests against a device. Bytes arrive in any split;
// replies are appended to *out.
class UapiSession {
 public:
  explicit UapiSession(Device& device) : device_(device) {}
  // False once the connection should close (a bad operation or an oversized line).
  bool Feed(std::string_view bytes, std::string* out);

 private:
  enum class State { kOperation, kGetBlank, kSetBody };
  bool Line(std::string_view line, std::string* out);

  Device& device_;
  State state_ = State::kOperation;
  std::string pending_;
  std::string body_;
};

}  // namespace wgbox::wireguard
