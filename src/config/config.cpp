/*
 * Reads, writes and first-time creates the configuration record kept in conf/config.json. Decode
 * parses the text into a JsonValue and passes each top-level member to ApplyMember, which matches
 * keys without regard to letter case and type-checks each value. Encode writes the same snake_case
 * keys in a fixed order. LoadOrCreateIn reads an existing file. Only when the file is missing does
 * it build defaults from the Discovery callbacks and environment variables, save them through
 * SaveIn and print the path.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>

#include <fmt/core.h>

#include "core/file.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/progdir.h"
#include "core/text.h"
#include "crypto/keytext.h"
#include "net/external_ip.h"
#include "net/router.h"

namespace wgbox::config {
namespace {

// An unset variable and one set to the empty string both give "", so callers treat them alike.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Applies one member to the record; unknown keys are ignored.
Status ApplyMember(Config& c, const std::string& key, const JsonValue& v) {
  // A null member leaves the field as it was. For example, {"port": 8080, "PORT": null} keeps
  // 8080.
  if (v.kind == JsonValue::Kind::Null) return {};
  auto str = [&](std::string& field, std::string_view name) { return JsonAssign(field, v, name); };
  auto num = [&](std::int32_t& field, std::string_view name) { return JsonAssign(field, v, name); };
  using text::EqualFold;
  if (EqualFold(key, "version")) return str(c.Version, "version");
  if (EqualFold(key, "host")) return str(c.Host, "host");
  if (EqualFold(key, "port")) return num(c.Port, "port");
  if (EqualFold(key, "auto_ssl")) return JsonAssign(c.AutoSSL, v, "auto_ssl");
  if (EqualFold(key, "password")) return str(c.Password, "password");
  if (EqualFold(key, "lang")) return str(c.Lang, "lang");
  if (EqualFold(key, "log_level")) return str(c.LogLevel, "log_level");
  if (EqualFold(key, "wg_private_key")) return str(c.WgPrivateKey, "wg_private_key");
  if (EqualFold(key, "wg_device")) return str(c.WgDevice, "wg_device");
  if (EqualFold(key, "wg_port")) return num(c.WgPort, "wg_port");
  if (EqualFold(key, "wg_mtu")) return num(c.WgMTU, "wg_mtu");
  if (EqualFold(key, "wg_persistent_keepalive")) return num(c.WgPersistentKeepalive, "wg_persistent_keepalive");
  if (EqualFold(key, "wg_address")) return str(c.WgAddress, "wg_address");
  if (EqualFold(key, "wg_dns")) return str(c.WgDNS, "wg_dns");
  if (EqualFold(key, "wg_allowed_ips")) return str(c.WgAllowedIPs, "wg_allowed_ips");
  return {};
}

}  // namespace

std::string Encode(const Config& c) {
  // A one-space indent puts each key on its own line, indented by one space.
  JsonWriter w(" ");
  w.BeginObject();
  w.Key("version").String(c.Version);
  w.Key("host").String(c.Host);
  w.Key("port").Int(c.Port);
  w.Key("auto_ssl").Bool(c.AutoSSL);
  w.Key("password").String(c.Password);
  w.Key("lang").String(c.Lang);
  w.Key("log_level").String(c.LogLevel);
  w.Key("wg_private_key").String(c.WgPrivateKey);
  w.Key("wg_device").String(c.WgDevice);
  w.Key("wg_port").Int(c.WgPort);
  w.Key("wg_mtu").Int(c.WgMTU);
  w.Key("wg_persistent_keepalive").Int(c.WgPersistentKeepalive);
  w.Key("wg_address").String(c.WgAddress);
  w.Key("wg_dns").String(c.WgDNS);
  w.Key("wg_allowed_ips").String(c.WgAllowedIPs);
  w.EndObject();
  return w.Take();
}

Result<Config> Decode(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return std::move(doc).error();
  Config c;
  // A document that is just null decodes to a record with empty strings, zero numbers and AutoSSL
  // false.
  if (doc->kind == JsonValue::Kind::Null) return c;
  if (doc->kind != JsonValue::Kind::Object)
    return Error(fmt::format("cannot read {} into the configuration object", doc->KindName()));
  // Members apply in document order, so the last occurrence wins whatever its letter case.
  for (const auto& [key, value] : doc->members)
    if (Status st = ApplyMember(c, key, value); !st) return std::move(st).error();
  return c;
}

// Only an optional sign followed by decimal digits is accepted. Anything else returns 50121: null,
// empty, a bare sign, other characters, or a value outside int32. For example, "+8080" gives 8080,
// while "80a" and "" give 50121.
std::int32_t PortFromEnv(const char* value) {
  constexpr std::int32_t kDefault = 50121;
  if (value == nullptr) return kDefault;
  std::string_view s(value);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kDefault;
  std::int64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return kDefault;
    n = n * 10 + (ch - '0');
    // Stopping as soon as n passes INT32_MAX+1 keeps the accumulation from overflowing on long
    // digit strings. That bound still admits "-2147483648".
    if (n > std::int64_t(INT32_MAX) + 1) return kDefault;
  }
  if (negative) n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return kDefault;
  return static_cast<std::int32_t>(n);
}

// Only "true" in any letter case enables AutoSSL. "1", "yes" or an unset variable give false.
bool AutoSSLFromEnv(const char* value) { return value != nullptr && text::ToLower(value) == "true"; }

Discovery HostDiscovery() {
  return Discovery{
      .device =
          [] {
            // The route chosen for the IPv4 any-address is the default route, and its interface is
            // used. Each failure along the way falls back to "eth0".
            auto router = net::NewRouter();
            if (!router) return std::string("eth0");
            auto route = router->RouteWithSrc(std::nullopt, std::nullopt, net::IPv4Any());
            if (!route) return std::string("eth0");
            return route->iface.name;
          },
      .host =
          [] {
            // The public-address lookup waits at most 7 seconds. A failure yields an empty host.
            auto ip = net::GetExternalIP(std::chrono::seconds(7));
            return ip ? ip->ToString() : std::string();
          },
  };
}

Status SaveIn(const std::string& program_dir, const Config& c) {
  // program_dir must end with a separator, since "conf" is appended directly.
  std::string dir = program_dir + "conf";
  struct stat st {};
  // The directory is created only when stat reports it missing, and mkdir's own result is ignored.
  // Any resulting problem surfaces as the open failure from WriteFile.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) ::mkdir(dir.c_str(), 0751);
  return WriteFile(dir + "/config.json", Encode(c), 0600);
}

Status Save(const Config& c) { return SaveIn(ProgramDir(), c); }

Result<Config> LoadOrCreateIn(const std::string& program_dir, const Discovery& discovery) {
  std::string path = program_dir + "conf/config.json";
  auto data = ReadFile(path);
  if (data) return Decode(*data);
  // Only a missing file means a first run; anything else must not be overwritten.
  if (data.error().code != ENOENT) return std::move(data).error();

  // Both discovery callbacks run on every first run, even when WG_DEVICE is set. This includes the
  // external-address lookup, which can take up to 7 seconds.
  std::string detected = discovery.device();
  std::string host = discovery.host();
  std::string env_device = EnvOr("WG_DEVICE");
  std::string env_password = EnvOr("WG_PASSWORD");

  Config c;
  c.Version = kVersion;
  c.Host = host;
  c.Port = PortFromEnv(std::getenv("WG_PORT"));
  c.AutoSSL = AutoSSLFromEnv(std::getenv("WG_AUTO_SSL"));
  c.Password = env_password.empty() ? crypto::GenerateKey() : env_password;
  // An empty password here can only come from GenerateKey, because an empty WG_PASSWORD already
  // selected generation.
  if (c.Password.empty()) return Error("cannot generate a password: the random source failed");
  c.Lang = "cn";
  c.LogLevel = "error";
  c.WgPrivateKey = crypto::GeneratePrivateKey();
  c.WgDevice = env_device.empty() ? detected : env_device;
  c.WgPort = 50120;
  c.WgMTU = 1280;
  c.WgPersistentKeepalive = 25;
  c.WgAddress = "198.18.0.1/16";
  c.WgDNS = "223.5.5.5";
  c.WgAllowedIPs = "0.0.0.0/0, ::/0";
  // The file is saved before the message is printed. If saving fails, the caller gets the error
  // and no record.
  if (Status st = SaveIn(program_dir, c); !st) return std::move(st).error();
  std::printf("首次运行,生成配置文件：%s\n", path.c_str());
  std::fflush(stdout);
  return c;
}

Result<Config> LoadOrCreate() { return LoadOrCreateIn(ProgramDir(), HostDiscovery()); }

}  // namespace wgbox::config
