// The kernel back end: a "wireguard" link made over rtnetlink, and the address
// step that both back ends share.
#include <cerrno>

#include "core/log.h"
#include "net/rtlink.h"
#include "wg/wg_iface.h"

namespace wgbox::wg {
namespace {

// A kernel link of kind "wireguard", addressed by name at each operation.
class wgLink final : public NetInterface {
 public:
  // Only the name is stored; Close deletes the link by that name.
  explicit wgLink(std::string name) : name_(std::move(name)) {}
  const std::string& Attrs() const { return name_; }
  Status Close() override { return net::LinkDel(name_); }
  static const char* Type() { return "wireguard"; }

 private:
  std::string name_;
};

}  // namespace

Status WgIface::createWithKernel() {
  auto existing = net::LinkByName(Name);
  // ENODEV means there is no link by that name; any other lookup failure stops creation.
  if (!existing && existing.error().code != ENODEV) return std::move(existing).error();
  // A leftover link is deleted so that a fresh one is added in its place.
  if (existing)
    if (Status st = net::LinkDel(Name); !st) return st;
  log::Debugf("adding device: {}", Name);
  if (Status st = net::LinkAdd(Name, wgLink::Type(), std::nullopt); !st) {
    // EEXIST can still occur if the name is taken again between the delete and the add; the
    // existing link is then reused.
    if (st.error().code != EEXIST) return st;
    log::Infof("interface {} already exists. Will reuse.", Name);
  }
  // Interface is set before the remaining steps, so if a later step fails the link is still there
  // for Close to delete.
  Interface = std::make_unique<wgLink>(Name);
  if (Status st = assignAddr(); !st) return st;
  if (Status st = net::LinkSetMTU(Name, static_cast<std::uint32_t>(MTU)); !st) {
    log::Errorf("error setting MTU on interface: {}", Name);
    return st;
  }
  if (Status st = configure(); !st) return st;
  if (Status st = net::LinkSetUp(Name); !st) {
    log::Errorf("error bringing up interface: {}", Name);
    return st;
  }
  return {};
}

// Every current address is removed first, so the link ends up with Address alone; a failure on any
// delete stops here.
Status WgIface::assignAddr() {
  auto addrs = net::AddrList(Name);
  if (!addrs) return std::move(addrs).error();
  for (const auto& a : *addrs)
    if (Status st = net::AddrDel(a); !st) return st;
  std::string text = Address.String();
  log::Debugf("adding address {} to interface: {}", text, Name);
  if (Status st = net::AddrAdd(Name, Address.IP, Address.Network.PrefixLen()); !st) {
    if (st.error().code != EEXIST) return st;
    log::Infof("interface {} already has the address: {}", Name, text);
  }
  return net::LinkSetUp(Name);
}

}  // namespace wgbox::wg
