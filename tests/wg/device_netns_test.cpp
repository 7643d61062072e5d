// Device configuration against real devices (every kind in DeviceKinds), each
// in a throwaway network namespace. `wg show dump` checks the device's state
// independently of our control client.
#include <filesystem>
#include <map>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "core/file.h"
#include "core/log.h"
#include "crypto/keytext.h"
#include "crypto/x25519.h"
#include "netns/wg_devices.h"
#include "wg/peers.h"
#include "wg/wg_iface.h"
#include "wgctl/client.h"

namespace wgbox::wg {
namespace {

using testing::DeviceKind;
using testing::DumpPeer;

// The result is dereferenced without a check, so it must only get keys from GeneratePrivateKey.
std::string Pub(const std::string& priv) { return *crypto::PublicKeyText(priv); }

// Id and Name are derived from the address, so each client in a store is distinct.
Peer Client(std::string address, bool enabled) {
  Peer p;
  p.Id = "id-" + address;
  p.Name = "client " + address;
  p.Address = std::move(address);
  p.PrivateKey = crypto::GeneratePrivateKey();
  p.Enabled = enabled;
  return p;
}

// WG_NAME is set only around New, so New must read the name at that point. Unsetting it afterwards
// keeps it from leaking into later tests.
std::unique_ptr<WgIface> NewIface(const std::string& name, const std::string& dir) {
  config::Config c;
  c.WgPrivateKey = crypto::GeneratePrivateKey();
  c.WgPort = 41820;
  c.WgMTU = 1280;
  c.WgAddress = "198.18.0.1/16";
  ::setenv("WG_NAME", name.c_str(), 1);
  auto w = WgIface::New(c);
  ::unsetenv("WG_NAME");
  EXPECT_TRUE(w.ok());
  (*w)->programDir = dir;
  return std::move(*w);
}

// A program directory of our own for the peer file.
class ProgramDir {
 public:
  ProgramDir() {
    char tmpl[] = "/tmp/wgbox-dev-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    path = std::string(tmpl) + "/";
    std::filesystem::create_directory(path + "conf");
  }
  ~ProgramDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Runs once per kind from DeviceKinds. SetUp enters a throwaway namespace and starts the device
// with the kind's start function before building the WgIface. Every test therefore configures a
// device that already exists.
class DeviceConfiguration : public ::testing::TestWithParam<DeviceKind> {
 protected:
  void SetUp() override {
    Status ns = testing::EnterThrowawayNetns();
    ASSERT_TRUE(ns.ok()) << ns.error().message;
    name_ = testing::UniqueIfname("wgd");
    auto dev = GetParam().start(name_);
    ASSERT_TRUE(dev.ok()) << dev.error().message;
    dev_ = std::move(*dev);
    iface_ = NewIface(name_, dir_.path);
  }

  // On failure it returns an empty Dump, so later count checks fail rather than read a bad result.
  testing::Dump Dump() {
    auto d = testing::ShowDump(name_);
    EXPECT_TRUE(d.ok()) << d.error().message;
    return d.ok() ? *d : testing::Dump{};
  }
  // Comparing the raw text before and after an operation catches any change at all to the device.
  std::string RawDump() { return testing::Run("wg show " + name_ + " dump").value(); }
  void WgSet(const std::string& args) {
    auto r = testing::Run("wg set " + name_ + " " + args);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  // The returned pointer points into d, so d must outlive it.
  const DumpPeer* Find(const testing::Dump& d, const std::string& pub) {
    for (const auto& p : d.peers)
      if (p.public_key == pub) return &p;
    return nullptr;
  }

  ProgramDir dir_;
  std::string name_;
  std::unique_ptr<testing::TestDevice> dev_;
  std::unique_ptr<WgIface> iface_;
};

TEST_P(DeviceConfiguration, EmptyStoreLeavesKeyPortAndNoPeers) {
  Peer stale = Client("198.18.0.9", true);
  // Seeds a fwmark, a listen port and a peer with keepalive and endpoint. configure must reset all
  // of them: port 41820, fwmark off and no peers.
  WgSet("fwmark 7 listen-port 1111 peer " + Pub(stale.PrivateKey) +
        " allowed-ips 10.5.0.0/24 persistent-keepalive 9 endpoint 192.0.2.1:1234");
  ASSERT_EQ(Dump().peers.size(), 1u);

  Status st = iface_->configure();
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto d = Dump();
  EXPECT_EQ(d.private_key, iface_->privateKey);
  EXPECT_EQ(d.public_key, Pub(iface_->privateKey));
  EXPECT_EQ(d.listen_port, "41820");
  EXPECT_EQ(d.fwmark, "off");
  EXPECT_TRUE(d.peers.empty());
  EXPECT_EQ(ReadFile(peersPath(dir_.path)).value(), "[]") << "the missing store is created empty";
}

TEST_P(DeviceConfiguration, EnabledClientsBecomePeersWithTheirAddressOnly) {
  Peer a = Client("198.18.0.2", true), b = Client("198.18.0.3", false), c = Client("198.18.0.4", true);
  c.PreSharedKey = crypto::GenerateKey();  // kept in the store, never sent
  ASSERT_TRUE(savePeers(dir_.path, {a, b, c}).ok());
  // The device had the disabled client and a stranger, with keepalive and endpoints.
  Peer stranger = Client("198.18.0.8", true);
  // b is disabled in the store and the stranger is not in it, so both must go. The survivors must
  // carry no keepalive or endpoint from anywhere.
  WgSet("peer " + Pub(b.PrivateKey) + " allowed-ips 198.18.0.3/32 persistent-keepalive 9 peer " +
        Pub(stranger.PrivateKey) + " allowed-ips 10.0.0.0/8 endpoint 192.0.2.1:1234");

  Status st = iface_->configure();
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto d = Dump();
  ASSERT_EQ(d.peers.size(), 2u);
  for (const Peer* p : {&a, &c}) {
    const DumpPeer* dp = Find(d, Pub(p->PrivateKey));
    ASSERT_NE(dp, nullptr) << p->Address;
    EXPECT_EQ(dp->allowed_ips, p->Address + "/32");
    EXPECT_EQ(dp->preshared_key, "(none)");
    EXPECT_EQ(dp->endpoint, "(none)");
    EXPECT_EQ(dp->persistent_keepalive, "off");
  }
  EXPECT_EQ(Find(d, Pub(b.PrivateKey)), nullptr);
  EXPECT_EQ(Find(d, Pub(stranger.PrivateKey)), nullptr);
}

TEST_P(DeviceConfiguration, BadStoreFailsBeforeTheDeviceIsTouched) {
  Peer seeded = Client("198.18.0.5", true);
  WgSet("fwmark 7 peer " + Pub(seeded.PrivateKey) + " allowed-ips 198.18.0.5/32");
  const std::string before = RawDump();

  const std::string server_key = iface_->privateKey;
  Peer good = Client("198.18.0.2", true);
  Peer bad_address = Client("abc", true);
  Peer bad_key = Client("198.18.0.3", true);
  bad_key.PrivateKey = "not a key";
  // Every case must fail with the device unchanged, which shows that all parsing happens before
  // anything is written.
  struct Case {
    const char* name;
    std::vector<Peer> store;
    std::string server_key;
    std::string error;  // empty: any
  } cases[] = {
      {"bad address", {good, bad_address}, server_key, "invalid CIDR address: abc/32"},
      {"bad client key", {good, bad_key}, server_key, ""},
      {"bad server key", {good}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(savePeers(dir_.path, c.store).ok());
    iface_->privateKey = c.server_key;
    Status st = iface_->configure();
    ASSERT_FALSE(st.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message, c.error);
    }
    // Parse failures keep their own message. Only errors from the device carry the "received error
    // ... while" wrapping, as the not-found test shows.
    EXPECT_EQ(st.error().message.find("received error"), std::string::npos) << "parse errors come unwrapped";
    EXPECT_EQ(RawDump(), before);
  }
  iface_->privateKey = server_key;
  // Truncated JSON fails configure, and the file is left as it was rather than rewritten to "[]".
  ASSERT_TRUE(WriteFile(peersPath(dir_.path), "[{", 0600).ok());
  EXPECT_FALSE(iface_->configure().ok());
  EXPECT_EQ(RawDump(), before);
  EXPECT_EQ(ReadFile(peersPath(dir_.path)).value(), "[{");

  // Disabled clients are skipped before anything of theirs is parsed.
  Peer off = bad_address;
  off.Enabled = false;
  ASSERT_TRUE(savePeers(dir_.path, {good, off}).ok());
  Status st = iface_->configure();
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto d = Dump();
  ASSERT_EQ(d.peers.size(), 1u);
  EXPECT_EQ(d.peers[0].public_key, Pub(good.PrivateKey));
}

TEST_P(DeviceConfiguration, UpdatePeer) {
  ASSERT_TRUE(iface_->configure().ok());
  Peer a = Client("198.18.0.2", true);
  // updatePeer takes the private key, and the device then lists the matching public key.
  Status st = iface_->updatePeer(a.PrivateKey, "198.18.0.2/32", std::chrono::seconds(25));
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto d = Dump();
  ASSERT_EQ(d.peers.size(), 1u);
  EXPECT_EQ(d.peers[0].public_key, Pub(a.PrivateKey));
  EXPECT_EQ(d.peers[0].allowed_ips, "198.18.0.2/32");
  EXPECT_EQ(d.peers[0].persistent_keepalive, "25");

  // A peer the device has keeps its endpoint and preshared key.
  WgSet("peer " + Pub(a.PrivateKey) + " endpoint 192.0.2.1:1234 allowed-ips 198.18.0.2/32,10.7.0.0/16");
  st = iface_->updatePeer(a.PrivateKey, "10.0.0.2/32,10.1.0.0/24", std::chrono::seconds(25));
  ASSERT_TRUE(st.ok()) << st.error().message;
  d = Dump();
  ASSERT_EQ(d.peers.size(), 1u);
  EXPECT_EQ(d.peers[0].allowed_ips, "10.0.0.2/32,10.1.0.0/24");
  EXPECT_EQ(d.peers[0].endpoint, "192.0.2.1:1234");
  EXPECT_EQ(d.peers[0].persistent_keepalive, "25");

  // A zero keepalive clears it, and the dump shows "off".
  st = iface_->updatePeer(a.PrivateKey, "10.0.0.2/32", std::chrono::seconds(0));
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(Dump().peers[0].persistent_keepalive, "off");

  const std::string before = RawDump();
  struct Case {
    std::string key, ips, error;
  } cases[] = {
      {a.PrivateKey, "10.0.0.2/32, 10.1.0.0/24", "invalid CIDR address:  10.1.0.0/24"},
      {a.PrivateKey, " 10.0.0.2/32", "invalid CIDR address:  10.0.0.2/32"},
      {a.PrivateKey, "10.0.0.2/32,", "invalid CIDR address: "},
      {a.PrivateKey, "", "invalid CIDR address: "},
      {a.PrivateKey, "10.0.0.2", "invalid CIDR address: 10.0.0.2"},
      {"not a key", "10.0.0.2/32", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ips);
    st = iface_->updatePeer(c.key, c.ips, std::chrono::seconds(25));
    ASSERT_FALSE(st.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message, c.error);
    }
    EXPECT_EQ(RawDump(), before);
  }
}

TEST_P(DeviceConfiguration, RemovePeer) {
  ASSERT_TRUE(iface_->configure().ok());
  Peer a = Client("198.18.0.2", true), b = Client("198.18.0.3", true), never = Client("198.18.0.4", true);
  ASSERT_TRUE(iface_->updatePeer(a.PrivateKey, "198.18.0.2/32", std::chrono::seconds(25)).ok());
  ASSERT_TRUE(iface_->updatePeer(b.PrivateKey, "198.18.0.3/32", std::chrono::seconds(25)).ok());

  // Debug logging is switched on and stderr is captured. The level is restored before the ASSERT,
  // so a failure does not leave Debug on for later tests.
  log::SetLevel(log::Level::Debug);
  ::testing::internal::CaptureStderr();
  Status st = iface_->removePeer(a.PrivateKey);
  std::string logged = ::testing::internal::GetCapturedStderr();
  log::SetLevel(log::Level::Info);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_NE(logged.find("Removing peer " + Pub(a.PrivateKey) + " from interface " + name_ + " "), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("got Wireguard device " + name_), std::string::npos) << logged;
  EXPECT_EQ(logged.find(a.PrivateKey), std::string::npos) << "a private key in the log";

  auto d = Dump();
  ASSERT_EQ(d.peers.size(), 1u);
  EXPECT_EQ(d.peers[0].public_key, Pub(b.PrivateKey));

  // Removing twice, or a peer the device never had, succeeds.
  EXPECT_TRUE(iface_->removePeer(a.PrivateKey).ok());
  EXPECT_TRUE(iface_->removePeer(never.PrivateKey).ok());
  EXPECT_FALSE(iface_->removePeer("not a key").ok());
  EXPECT_EQ(Dump().peers.size(), 1u);
}

TEST_P(DeviceConfiguration, UpdateLogsNoPrivateKey) {
  ASSERT_TRUE(iface_->configure().ok());
  Peer a = Client("198.18.0.2", true);
  log::SetLevel(log::Level::Debug);
  ::testing::internal::CaptureStderr();
  Status st = iface_->updatePeer(a.PrivateKey, "198.18.0.2/32", std::chrono::seconds(25));
  std::string logged = ::testing::internal::GetCapturedStderr();
  log::SetLevel(log::Level::Info);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_NE(logged.find(Pub(a.PrivateKey)), std::string::npos) << logged;
  EXPECT_NE(logged.find(name_), std::string::npos) << logged;
  EXPECT_EQ(logged.find(a.PrivateKey), std::string::npos) << "a private key in the log";
  EXPECT_EQ(logged.find(iface_->privateKey), std::string::npos);
}

// A full /24 of clients: every one a peer, and the long answer read whole.
TEST_P(DeviceConfiguration, FullStore) {
  std::vector<Peer> store;
  // Hosts 2 through 254 give 253 peers.
  for (int host = 2; host <= 254; ++host) store.push_back(Client(fmt::format("198.18.0.{}", host), true));
  ASSERT_TRUE(savePeers(dir_.path, store).ok());
  Status st = iface_->configure();
  ASSERT_TRUE(st.ok()) << st.error().message;

  auto d = Dump();
  ASSERT_EQ(d.peers.size(), store.size());
  // Reads the device a second way, through the control client, which must parse the long reply
  // whole; each peer has exactly one allowed range.
  auto client = wgctl::Client::Open();
  ASSERT_TRUE(client.ok());
  auto dev = client->GetDevice(name_);
  ASSERT_TRUE(dev.ok()) << dev.error().message;
  ASSERT_EQ(dev->peers.size(), store.size());
  std::map<std::string, std::string> allowed;
  for (const auto& p : dev->peers) {
    ASSERT_EQ(p.allowed_ips.size(), 1u);
    allowed[crypto::KeyToBase64(p.public_key)] = p.allowed_ips[0].ToString();
  }
  for (const Peer& p : store) {
    EXPECT_EQ(allowed[Pub(p.PrivateKey)], p.Address + "/32");
    const DumpPeer* dp = Find(d, Pub(p.PrivateKey));
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp->allowed_ips, p.Address + "/32");
  }
}

// Test names get the kind's name as a suffix.
INSTANTIATE_TEST_SUITE_P(Kinds, DeviceConfiguration, ::testing::ValuesIn(testing::DeviceKinds()),
                         [](const ::testing::TestParamInfo<DeviceKind>& info) { return info.param.name; });

// A device that is nowhere: each operation reports the control client's
// not-found error inside its own format, with the code kept.
TEST(DeviceConfigurationNotFound, EachFormat) {
  // No device is started, so each operation reaches the control client and gets its not-found
  // error. The code stays ENOENT, and the message is wrapped in each operation's own format.
  Status ns = testing::EnterThrowawayNetns();
  ASSERT_TRUE(ns.ok()) << ns.error().message;
  ProgramDir dir;
  std::string name = testing::UniqueIfname("wgn");
  auto iface = NewIface(name, dir.path);
  Peer a = Client("198.18.0.2", true);
  ASSERT_TRUE(savePeers(dir.path, {a}).ok());
  const std::string inner = "\"wireguard device " + name + " does not exist\"";

  Status st = iface->configure();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ENOENT);
  EXPECT_EQ(st.error().message,
            "received error " + inner + " while configuring interface " + name + " with port 41820");

  st = iface->updatePeer(a.PrivateKey, "198.18.0.2/32", std::chrono::seconds(25));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ENOENT);
  EXPECT_EQ(st.error().message, "received error " + inner + " while updating peer on interface " + name +
                                    " with settings: allowed ips 198.18.0.2/32");

  st = iface->removePeer(a.PrivateKey);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ENOENT);
  EXPECT_EQ(st.error().message, "received error " + inner + " while removing peer " + Pub(a.PrivateKey) +
                                    " from interface " + name);
}

}  // namespace
}  // namespace wgbox::wg
