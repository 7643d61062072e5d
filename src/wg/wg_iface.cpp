/*
 * Fills a WgIface from the configuration and the environment, and parses and prints the server's
 * tunnel address.
 */
#include "wg/wg_iface.h"

#include <cstdlib>

#include <fmt/core.h>

#include "core/progdir.h"

namespace wgbox::wg {

std::string WgAddress::String() const { return fmt::format("{}/{}", IP.ToString(), Network.PrefixLen()); }

Result<WgAddress> parseAddress(std::string_view text) {
  auto cidr = net::ParseCIDR(text);
  if (!cidr) return std::move(cidr).error();
  return WgAddress{cidr->ip, cidr->net};
}

Result<std::unique_ptr<WgIface>> WgIface::New(const config::Config& c) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<WgIface> w(new WgIface());
  const char* name = std::getenv("WG_NAME");
  w->Name = name != nullptr && *name != '\0' ? name : "wg0";
  w->Device = c.WgDevice;
  w->AdminPort = c.Port;
  w->Port = c.WgPort;
  w->MTU = c.WgMTU;
  w->privateKey = c.WgPrivateKey;
  auto address = parseAddress(c.WgAddress);
  if (!address) return std::move(address).error();
  w->Address = *address;
  w->programDir = ProgramDir();
  return w;
}

}  // namespace wgbox::wg
