// The configuration record and its file, conf/config.json in the program directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"

namespace wgbox::config {

inline constexpr const char* kVersion = "v3.1";

struct Config {
  std::string Version;
  std::string Host;
  std::int32_t Port = 0;
  bool AutoSSL = false;
  std::string Password;
  std::string Lang;
  std::string LogLevel;
  std::string WgPrivateKey;
  std::string WgDevice;
  std::int32_t WgPort = 0;
  std::int32_t WgMTU = 0;
  std::int32_t WgPersistentKeepalive = 0;
  std::string WgAddress;
  std::string WgDNS;
  std::string WgAllowedIPs;

  bool operator==(const Config&) const = default;
};

// What the first run learns from the host; replaceable so tests can pin it.
struct Discovery {
  std::function<std::string()> device;  // outward interface name, "eth0" when unknown
  std::function<std::string()> host;    // public address text, empty when unknown
};
Discovery HostDiscovery();

// Byte-exact file text of a record.
std::string Encode(const Config& c);
// Reads a file's text; errors name what is wrong.
Result<Config> Decode(std::string_view text);

// Reads <dir>conf/config.json, or on the first run builds, saves and announces it.
Result<Config> LoadOrCreate();
Result<Config> LoadOrCreateIn(const std::string& program_dir, const Discovery& discovery);
Status Save(const Config& c);
Status SaveIn(const std::string& program_dir, const Config& c);

// First-run readings of WG_PORT and WG_AUTO_SSL.
std::int32_t PortFromEnv(const char* value);
bool AutoSSLFromEnv(const char* value);

}  // namespace wgbox::config
