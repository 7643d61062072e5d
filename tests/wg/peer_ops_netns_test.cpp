// Client operations against real devices (every kind in DeviceKinds), each in
// a throwaway network namespace. After each step the store is read back from
// its file and the device through `wg show dump`, and the two must agree: a
// client is a peer exactly while it is enabled, allowed only its /32.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "core/file.h"
#include "core/json_writer.h"
#include "crypto/keytext.h"
#include "crypto/x25519.h"
#include "netns/wg_devices.h"
#include "wg/peers.h"
#include "wg/wg_iface.h"

namespace wgbox::wg {
namespace {

using testing::DeviceKind;
using testing::DumpPeer;

// The server's listen port, also the endpoint the wireguard-go client dials in
// GetPeersLiveFigures.
constexpr int kServerPort = 41820;
// Nanoseconds per second. PeerStatus::PersistentKeepalive is compared in these units, so 25
// seconds is 25'000'000'000.
constexpr std::int64_t kSecond = 1'000'000'000;

// Public key text for a stored private key, the form Find matches against the public_key column of
// the dump.
std::string Pub(const std::string& priv) { return *crypto::PublicKeyText(priv); }

Peer Stored(std::string address, bool enabled) {
  Peer p;
  p.Id = "id-" + address;
  p.Address = std::move(address);
  p.PrivateKey = crypto::GeneratePrivateKey();
  p.Enabled = enabled;
  return p;
}

class PeerOps : public ::testing::TestWithParam<DeviceKind> {
 protected:
  void SetUp() override {
    // The namespace is entered before any device exists, so the devices and names made here stay
    // within it.
    Status ns = testing::EnterThrowawayNetns();
    ASSERT_TRUE(ns.ok()) << ns.error().message;
    char tmpl[] = "/tmp/wgbox-ops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";

    cfg_.Version = config::kVersion;
    cfg_.Host = "127.0.0.1";
    cfg_.Password = "pw";
    cfg_.WgPrivateKey = crypto::GeneratePrivateKey();
    cfg_.WgPort = kServerPort;
    cfg_.WgMTU = 1280;
    cfg_.WgPersistentKeepalive = 25;
    cfg_.WgAddress = "10.8.0.1/24";
    cfg_.WgAllowedIPs = "10.8.0.0/24";
    cfg_.WgDevice = "eth9";
    // The config file in dir_ is what later operations read, as the keepalive edit in Lifecycle
    // shows, so it must exist before the interface is used.
    ASSERT_TRUE(config::SaveIn(dir_, cfg_).ok());

    name_ = testing::UniqueIfname("wgp");
    // Kinds with a start function get a device the test owns, and configure only applies settings
    // to it. The kind with a null start goes through Create, which brings up the program's own
    // back end.
    if (GetParam().start) {
      auto dev = GetParam().start(name_);
      ASSERT_TRUE(dev.ok()) << dev.error().message;
      dev_ = std::move(*dev);
    }
    ::setenv("WG_NAME", name_.c_str(), 1);
    auto w = WgIface::New(cfg_);
    ::unsetenv("WG_NAME");
    ASSERT_TRUE(w.ok()) << w.error().message;
    iface_ = std::move(*w);
    iface_->programDir = dir_;
    // A failure here stops SetUp, and the test body does not run.
    Status st = GetParam().start ? iface_->configure() : iface_->Create();
    ASSERT_TRUE(st.ok()) << st.error().message;
  }
  void TearDown() override {
    StopDevice();
    std::filesystem::remove_all(dir_);
  }
  // A test-owned device goes away when its handle is destroyed, while the program's own back end
  // is shut down through Close.
  void StopDevice() {
    if (dev_) {
      dev_.reset();
    } else if (iface_) {
      Status st = iface_->Close();
      EXPECT_TRUE(st.ok()) << st.error().message;
    }
  }

  // The in-memory copy and the file are both updated, because operations read settings from the
  // file.
  void EditConfig(const std::function<void(config::Config&)>& edit) {
    edit(cfg_);
    ASSERT_TRUE(config::SaveIn(dir_, cfg_).ok());
  }
  // The store as given, and the device brought in step with it.
  void Seed(const std::vector<Peer>& store) {
    // configure runs after the store is written, so the device takes exactly the seeded peers.
    ASSERT_TRUE(savePeers(dir_, store).ok());
    Status st = iface_->configure();
    ASSERT_TRUE(st.ok()) << st.error().message;
  }
  std::vector<Peer> Store() {
    auto peers = loadPeers(dir_);
    EXPECT_TRUE(peers.ok()) << peers.error().message;
    return peers.ok() ? *peers : std::vector<Peer>{};
  }
  // The raw file text lets a test prove that a failed or no-op operation did not rewrite the store
  // at all, not even its timestamps.
  std::string StoreText() { return ReadFile(peersPath(dir_)).value(); }
  testing::Dump Dump() {
    auto d = testing::ShowDump(name_);
    EXPECT_TRUE(d.ok()) << d.error().message;
    return d.ok() ? *d : testing::Dump{};
  }
  // The whole device state as text, peers sorted: wireguard-go reports them in no fixed order.
  std::string RawDump() { return testing::Run("wg show " + name_ + " dump | sort").value(); }
  static const DumpPeer* Find(const testing::Dump& d, const std::string& pub) {
    for (const auto& p : d.peers)
      if (p.public_key == pub) return &p;
    return nullptr;
  }
  static const Peer* ById(const std::vector<Peer>& store, const std::string& id) {
    for (const auto& p : store)
      if (p.Id == id) return &p;
    return nullptr;
  }

  // The one rule between store and device.
  void ExpectInStep() {
    // Each enabled record must be on the device with exactly its /32, and each disabled record
    // must be absent.
    auto store = Store();
    auto d = Dump();
    std::size_t enabled = 0;
    for (const Peer& p : store) {
      const DumpPeer* dp = Find(d, Pub(p.PrivateKey));
      if (!p.Enabled) {
        EXPECT_EQ(dp, nullptr) << "disabled " << p.Address << " is on the device";
        continue;
      }
      ++enabled;
      ASSERT_NE(dp, nullptr) << "enabled " << p.Address << " is not on the device";
      EXPECT_EQ(dp->allowed_ips, p.Address + "/32");
    }
    // The count check catches device peers that the store does not know, which the loop above
    // cannot see.
    EXPECT_EQ(d.peers.size(), enabled);
  }
  // Returns the dump's keepalive column as text, or "(absent)" when the client is not a device
  // peer.
  std::string Keepalive(const std::string& private_key) {
    const DumpPeer* dp = Find(Dump(), Pub(private_key));
    return dp ? dp->persistent_keepalive : "(absent)";
  }

  std::string dir_;
  config::Config cfg_;
  std::string name_;
  std::unique_ptr<testing::TestDevice> dev_;
  std::unique_ptr<WgIface> iface_;
};

TEST_P(PeerOps, Allocation) {
  // Returns the list with one entry disabled, to show that disabled clients still hold their
  // numbers.
  auto with = [](std::vector<Peer> peers, int disabled_index = -1) {
    if (disabled_index >= 0) peers[disabled_index].Enabled = false;
    return peers;
  };
  std::vector<Peer> full;
  // Hosts 2 to 254 make 253 records, every third one disabled, which fills every number the
  // allocator can hand out.
  for (int host = 2; host <= 254; ++host) full.push_back(Stored(fmt::format("10.8.0.{}", host), host % 3 != 0));
  struct Case {
    const char* name;
    std::string wg_address;
    std::vector<Peer> store;
    std::string want;  // the address, or the error text
    bool fails = false;
  } cases[] = {
      {"empty store, server at .9", "10.8.0.9/24", {}, "10.8.0.2"},
      {"2 and 4 taken", "10.8.0.1/24", {Stored("10.8.0.2", true), Stored("10.8.0.4", true)}, "10.8.0.3"},
      {"disabled clients count", "10.8.0.1/24", with({Stored("10.8.0.2", true), Stored("10.8.0.3", true)}, 0),
       "10.8.0.4"},
      {"the server's own number is handed out", "10.8.0.3/24", {Stored("10.8.0.2", true)}, "10.8.0.3"},
      {"outside the prefix blocks nothing", "10.8.0.1/24",
       {Stored("10.9.0.2", true), Stored("10.8.0.02", false), Stored("10.8.0.2 ", false)}, "10.8.0.2"},
      {"set by hand inside the prefix blocks", "10.8.0.1/24", {Stored("10.8.0.3", true), Stored("10.8.0.2", true)},
       "10.8.0.4"},
      {"prefix length plays no part", "198.18.7.1/16", {Stored("198.18.7.2", true)}, "198.18.7.3"},
      {"all 253 taken", "10.8.0.1/24", full, "Maximum number of clients reached", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditConfig([&](config::Config& cfg) { cfg.WgAddress = c.wg_address; });
    Seed(c.store);
    // Snapshots taken so that a failed add can be shown to leave both the file and the device byte
    // for byte unchanged.
    const std::string store_before = StoreText(), dump_before = RawDump();

    auto p = iface_->AddPeer("x");
    if (c.fails) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message, c.want);
      EXPECT_EQ(StoreText(), store_before);
      EXPECT_EQ(RawDump(), dump_before);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(p->Address, c.want);
    auto store = Store();
    ASSERT_EQ(store.size(), c.store.size() + 1);
    // New clients are appended, so the record must be last and equal to the one returned.
    EXPECT_EQ(store.back(), *p) << "appended at the end";
    ExpectInStep();
  }
}

TEST_P(PeerOps, NewClientRecord) {
  auto p = iface_->AddPeer(" a<b ");
  ASSERT_TRUE(p.ok()) << p.error().message;
  // Names are kept verbatim, spaces and markup characters included.
  EXPECT_EQ(p->Name, " a<b ") << "names are not trimmed";
  EXPECT_EQ(p->Address, "10.8.0.2");
  EXPECT_EQ(p->PreSharedKey, "");
  EXPECT_TRUE(p->Enabled);
  EXPECT_EQ(p->CreatedAt, p->UpdatedAt);
  EXPECT_LT(std::abs(p->CreatedAt.sec - std::time(nullptr)), 60);
  auto key = crypto::KeyFromBase64(p->PrivateKey);
  ASSERT_TRUE(key.ok());
  // The X25519 clamping: the low three bits of the first byte are clear, and in the last byte the
  // top bit is clear and the next one is set.
  EXPECT_EQ((*key)[0] & 7, 0);
  EXPECT_EQ((*key)[31] & 0xc0, 0x40);
  // UUID text is 36 characters, with the version digit at index 14, here 4 for a random id.
  EXPECT_EQ(p->Id.size(), 36u);
  EXPECT_EQ(p->Id[14], '4');

  auto store = Store();
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store[0], *p);
  ExpectInStep();
  // The device keepalive comes from cfg_.WgPersistentKeepalive, which is 25.
  EXPECT_EQ(Keepalive(p->PrivateKey), "25");

  auto q = iface_->AddPeer("");
  ASSERT_TRUE(q.ok()) << q.error().message;
  EXPECT_EQ(q->Name, "");
  EXPECT_NE(q->Id, p->Id);
  EXPECT_NE(q->PrivateKey, p->PrivateKey);
}

// Each row of the life table, with the invariant checked after every step.
TEST_P(PeerOps, Lifecycle) {
  // On an empty store these take .2, .3 and .4 in call order.
  auto a = iface_->AddPeer("a");
  auto b = iface_->AddPeer("b");
  auto c = iface_->AddPeer("c");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  ExpectInStep();
  const std::string ida = a->Id, idb = b->Id, idc = c->Id;

  struct Step {
    const char* name;
    std::function<Status()> op;
    std::function<void(const Peer& before, const Peer& after)> check;  // on client a
    // When set, the step must leave the wg dump text exactly as it was, meaning only the store
    // changed.
    bool device_untouched = false;
  } steps[] = {
      {"disable", [&] { return iface_->SetPeer(ida, "disable", "", ""); },
       [](const Peer&, const Peer& after) { EXPECT_FALSE(after.Enabled); }},
      {"disable again", [&] { return iface_->SetPeer(ida, "disable", "", ""); },
       [](const Peer&, const Peer& after) { EXPECT_FALSE(after.Enabled); }, true},
      {"re-address while disabled: only stored", [&] { return iface_->SetPeer(ida, "", "", "10.8.0.50"); },
       [](const Peer&, const Peer& after) { EXPECT_EQ(after.Address, "10.8.0.50"); }, true},
      {"enable with the new address and the file's keepalive",
       [&] {
         // The keepalive is changed in the file just before enabling. The device then shows 7, not
         // the 25 that New saw, so enable reads the file.
         EditConfig([](config::Config& cfg) { cfg.WgPersistentKeepalive = 7; });
         return iface_->SetPeer(ida, "enable", "", "");
       },
       [&](const Peer&, const Peer& after) {
         EXPECT_TRUE(after.Enabled);
         EXPECT_EQ(Keepalive(after.PrivateKey), "7");
       }},
      {"re-address while enabled: old address dropped", [&] { return iface_->SetPeer(ida, "", "", "10.8.0.60"); },
       [&](const Peer&, const Peer& after) {
         EXPECT_EQ(after.Address, "10.8.0.60");
         EXPECT_EQ(Find(Dump(), Pub(after.PrivateKey))->allowed_ips, "10.8.0.60/32");
       }},
      {"rename", [&] { return iface_->SetPeer(ida, "", "renamed", ""); },
       [](const Peer&, const Peer& after) { EXPECT_EQ(after.Name, "renamed"); }, true},
      {"name goes before address and state", [&] { return iface_->SetPeer(ida, "disable", "n2", "bad"); },
       [](const Peer&, const Peer& after) {
         EXPECT_EQ(after.Name, "n2");
         EXPECT_EQ(after.Address, "10.8.0.60");
         EXPECT_TRUE(after.Enabled);
       },
       true},
      {"address goes before state", [&] { return iface_->SetPeer(ida, "disable", "", "10.8.0.61"); },
       [](const Peer&, const Peer& after) {
         EXPECT_EQ(after.Address, "10.8.0.61");
         EXPECT_TRUE(after.Enabled);
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const Peer before = *ById(Store(), ida);
    const std::string dump_before = RawDump();
    Status st = s.op();
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto store = Store();
    const Peer* after = ById(store, ida);
    ASSERT_NE(after, nullptr);
    // Every step has to move UpdatedAt and keep CreatedAt.
    EXPECT_NE(after->UpdatedAt, before.UpdatedAt);
    EXPECT_EQ(after->CreatedAt, before.CreatedAt);
    s.check(before, *after);
    ExpectInStep();
    if (s.device_untouched) {
      EXPECT_EQ(RawDump(), dump_before);
    }
  }

  // Requests that change nothing but UpdatedAt, or nothing at all.
  struct Quiet {
    const char* name;
    std::function<Status()> op;
    bool moves_updated_at;
  } quiet[] = {
      {"all empty", [&] { return iface_->SetPeer(idb, "", "", ""); }, true},
      {"Enable in another case", [&] { return iface_->SetPeer(idb, "Enable", "", ""); }, true},
      {"unknown word", [&] { return iface_->SetPeer(idb, "on", "", ""); }, true},
      {"unknown id, set", [&] { return iface_->SetPeer("nobody", "disable", "x", ""); }, false},
      {"unknown id, delete", [&] { return iface_->DelPeer("nobody"); }, false},
  };
  for (const Quiet& q : quiet) {
    SCOPED_TRACE(q.name);
    auto before = Store();
    const std::string text_before = StoreText(), dump_before = RawDump();
    Status st = q.op();
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(RawDump(), dump_before);
    if (!q.moves_updated_at) {
      EXPECT_EQ(StoreText(), text_before);
      continue;
    }
    auto after = Store();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (after[i].Id == idb) {
        EXPECT_NE(after[i].UpdatedAt, before[i].UpdatedAt);
        // UpdatedAt is copied back so that the equality below checks every other field, and every
        // other record, unchanged.
        after[i].UpdatedAt = before[i].UpdatedAt;
      }
      EXPECT_EQ(after[i], before[i]);
    }
  }

  // An address that does not parse fails with the parser's error, enabled or not.
  ASSERT_TRUE(iface_->SetPeer(idc, "disable", "", "").ok());
  for (const std::string& id : {ida, idc}) {
    SCOPED_TRACE(id);
    const std::string text_before = StoreText(), dump_before = RawDump();
    Status st = iface_->SetPeer(id, "", "", "abc");
    ASSERT_FALSE(st.ok());
    // The message shows that /32 is appended to the given text before it is parsed.
    EXPECT_EQ(st.error().message, "invalid CIDR address: abc/32");
    EXPECT_EQ(StoreText(), text_before);
    EXPECT_EQ(RawDump(), dump_before);
  }

  // Delete an enabled and a disabled client; their numbers are handed out again.
  for (const std::string& id : {ida, idc}) {
    Status st = iface_->DelPeer(id);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(ById(Store(), id), nullptr);
    ExpectInStep();
  }
  auto store = Store();
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store[0].Id, idb);
  auto again = iface_->AddPeer("again");
  ASSERT_TRUE(again.ok()) << again.error().message;
  // a was added first and held .2, so after deletion that number is free again.
  EXPECT_EQ(again->Address, "10.8.0.2") << "a's original number";
  ExpectInStep();
}

// A device that has gone away: the operation fails with the device error and
// the store stays as it was.
TEST_P(PeerOps, DeviceFailureLeavesTheStore) {
  auto a = iface_->AddPeer("a");
  ASSERT_TRUE(a.ok()) << a.error().message;
  const std::string text_before = StoreText();
  // The device is removed while the interface object stays, so every operation below meets a
  // missing device.
  StopDevice();

  std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"add", [&] { auto p = iface_->AddPeer("b"); return p ? Status() : Status(p.error()); }},
      {"disable", [&] { return iface_->SetPeer(a->Id, "disable", "", ""); }},
      {"re-address", [&] { return iface_->SetPeer(a->Id, "", "", "10.8.0.9"); }},
      {"delete", [&] { return iface_->DelPeer(a->Id); }},
      {"list", [&] { auto l = iface_->GetPeers(); return l ? Status() : Status(l.error()); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    Status st = op();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("wireguard device " + name_ + " does not exist"), std::string::npos)
        << st.error().message;
    // Even a failing add must not have written its new record.
    EXPECT_EQ(StoreText(), text_before);
  }
}

// A client (Debian's wireguard-go) handshakes with the server over loopback
// and keeps sending keepalives; the list shows its live figures.
TEST_P(PeerOps, GetPeersLiveFigures) {
  auto live = iface_->AddPeer("live");
  auto off = iface_->AddPeer("off");
  auto idle = iface_->AddPeer("idle");
  ASSERT_TRUE(live.ok() && off.ok() && idle.ok());
  ASSERT_TRUE(iface_->SetPeer(off->Id, "disable", "", "").ok());

  // The wireguard-go kind is looked up by name, and the assertion fails the test if it is not
  // among DeviceKinds.
  DeviceKind go;
  for (const auto& k : testing::DeviceKinds())
    if (k.name == "wireguard_go") go = k;
  ASSERT_TRUE(go.start);
  const std::string client_name = testing::UniqueIfname("wgc");
  auto client = go.start(client_name);
  ASSERT_TRUE(client.ok()) << client.error().message;
  // wg set reads a private key only from a file, so the client's key is written with owner-only
  // permissions.
  ASSERT_TRUE(WriteFile(dir_ + "client.key", live->PrivateKey, 0600).ok());
  for (const std::string& cmd :
       {"ip link set " + name_ + " up", "ip link set " + client_name + " up",
        fmt::format("wg set {} private-key {}client.key peer {} endpoint 127.0.0.1:{} allowed-ips 10.8.0.1/32 "
                    "persistent-keepalive 1",
                    client_name, dir_, Pub(cfg_.WgPrivateKey), kServerPort)}) {
    auto r = testing::Run(cmd);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  std::vector<PeerStatus> list;
  // Polls up to 200 times, 100 ms apart (about 20 seconds), until a handshake and traffic in both
  // directions appear. The list keeps store order, so live is first.
  for (int i = 0; i < 200; ++i) {
    auto l = iface_->GetPeers();
    ASSERT_TRUE(l.ok()) << l.error().message;
    list = *l;
    ASSERT_EQ(list.size(), 3u);
    if (list[0].LatestHandshakeAt && list[0].TransferRx > 0 && list[0].TransferTx > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const PeerStatus& s = list[0];
  EXPECT_EQ(s.Id, live->Id);
  EXPECT_EQ(s.Name, "live");
  EXPECT_EQ(s.Address, live->Address);
  EXPECT_EQ(s.PublicKey, Pub(live->PrivateKey));
  EXPECT_EQ(s.CreatedAt, live->CreatedAt);
  EXPECT_TRUE(s.Enabled);
  // The keepalive is reported in nanoseconds: 25 seconds from the config file.
  EXPECT_EQ(s.PersistentKeepalive, 25 * kSecond);
  ASSERT_TRUE(s.LatestHandshakeAt.has_value()) << "no handshake";
  EXPECT_LT(std::abs(s.LatestHandshakeAt->sec - std::time(nullptr)), 60);
  // The timestamp carries the local UTC offset in effect now.
  EXPECT_EQ(s.LatestHandshakeAt->offset, Timestamp::FromWall(std::chrono::system_clock::now()).offset);
  EXPECT_GT(s.TransferRx, 0);
  EXPECT_GT(s.TransferTx, 0);

  // The figures are the device's own.
  const DumpPeer* dp = Find(Dump(), s.PublicKey);
  ASSERT_NE(dp, nullptr);
  // The dump reports the latest handshake as whole seconds since the epoch, and the list's sec
  // must be that same number.
  EXPECT_EQ(dp->latest_handshake, std::to_string(s.LatestHandshakeAt->sec));

  PeerStatus want_off{.Id = off->Id,
                      .Name = "off",
                      .Address = off->Address,
                      .PublicKey = Pub(off->PrivateKey),
                      .CreatedAt = off->CreatedAt,
                      .UpdatedAt = ById(Store(), off->Id)->UpdatedAt,
                      .Enabled = false};
  // A disabled entry carries zero keepalive, zero transfer and no handshake.
  EXPECT_EQ(list[1], want_off) << "disabled: zeros and null";
  EXPECT_TRUE(list[2].Enabled);
  EXPECT_EQ(list[2].PersistentKeepalive, 25 * kSecond);
  EXPECT_FALSE(list[2].LatestHandshakeAt.has_value()) << "never handshaked";
  EXPECT_EQ(list[2].TransferRx, 0);
  EXPECT_EQ(list[2].TransferTx, 0);

  JsonWriter w;
  writePeerStatuses(w, list);
  // Disabled entries serialize the live fields as 0 and null, in this key order.
  EXPECT_NE(w.str().find(R"("enabled":false,"persistentKeepalive":0,"latestHandshakeAt":null,"transferRx":0,)"
                         R"("transferTx":0})"),
            std::string::npos)
      << w.str();
  // Private keys never reach the list's JSON.
  EXPECT_EQ(w.str().find("privateKey"), std::string::npos);
}

TEST_P(PeerOps, GetPeersListsTheStoreOnly) {
  auto empty = iface_->GetPeers();
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  // A peer the store lacks is not listed; a bad stored key fails the list.
  Peer stranger = Stored("10.8.0.9", true);
  // This peer is added to the device directly through wg and never to the store, so the list must
  // not show it.
  auto r = testing::Run("wg set " + name_ + " peer " + Pub(stranger.PrivateKey) + " allowed-ips 10.8.0.9/32");
  ASSERT_TRUE(r.ok()) << r.error().message;
  Peer a = Stored("10.8.0.2", true);
  ASSERT_TRUE(savePeers(dir_, {a}).ok());
  auto list = iface_->GetPeers();
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Id, a.Id);
  EXPECT_FALSE((*list)[0].LatestHandshakeAt.has_value()) << "not a peer of the device";

  Peer bad = Stored("10.8.0.3", false);
  bad.PrivateKey = "not a key";
  ASSERT_TRUE(savePeers(dir_, {a, bad}).ok());
  list = iface_->GetPeers();
  ASSERT_FALSE(list.ok());
  // A stored key that does not parse fails the whole list, with exactly the key parser's error
  // text.
  EXPECT_EQ(list.error().message, crypto::PublicKeyText("not a key").error().message);
}

TEST_P(PeerOps, ConcurrentAdds) {
  constexpr int kClients = 50;
  std::vector<Result<Peer>> results(kClients, Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] { results[i] = iface_->AddPeer(fmt::format("c{}", i)); });
  for (auto& t : threads) t.join();

  std::set<std::string> addresses, ids;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    addresses.insert(r->Address);
    ids.insert(r->Id);
  }
  std::set<std::string> want;
  for (int host = 2; host < 2 + kClients; ++host) want.insert(fmt::format("10.8.0.{}", host));
  // Numbers .2 through .51 are each handed out exactly once, so the adds did not collide on
  // numbers or on store writes.
  EXPECT_EQ(addresses, want);
  EXPECT_EQ(ids.size(), std::size_t(kClients));
  auto store = Store();
  ASSERT_EQ(store.size(), std::size_t(kClients));
  for (const Peer& p : store) EXPECT_EQ(ids.count(p.Id), 1u) << p.Id;
  EXPECT_EQ(Dump().peers.size(), std::size_t(kClients));
  ExpectInStep();
}

// Every operation waits for mu (held here as Create or Close would hold it)
// and runs once it is free.
TEST_P(PeerOps, EachOperationHoldsTheLock) {
  auto a = iface_->AddPeer("a");
  ASSERT_TRUE(a.ok()) << a.error().message;
  std::vector<std::pair<const char*, std::function<bool()>>> ops = {
      {"AddPeer", [&] { return iface_->AddPeer("b").ok(); }},
      {"SetPeer", [&] { return iface_->SetPeer(a->Id, "disable", "", "").ok(); }},
      {"DelPeer", [&] { return iface_->DelPeer(a->Id).ok(); }},
      {"GetPeers", [&] { return iface_->GetPeers().ok(); }},
      {"GetPeerConfig", [&] { return iface_->GetPeerConfig(a->Id).ok(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // The lock is taken in the test thread. The operation on another thread must still be blocked
    // after 200 ms, and it must then finish once the lock is released.
    std::unique_lock held(iface_->mu);
    auto done = std::async(std::launch::async, op);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    held.unlock();
    EXPECT_TRUE(done.get());
  }
}

// The random source fails for this thread only, for draws of one size: the
// private key (32 bytes) or the id (16 bytes). The request fails with the
// source's error; the process, the store and the device carry on unchanged.
Status FailGetrandomOfSize(std::uint32_t len) {
  // The filter allows any syscall when the architecture is not x86_64 or the call is not
  // getrandom. For getrandom, it compares the low 32 bits of the length argument with len and
  // returns EIO only on a match.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),  // low half, little-endian
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, len, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The program length is the number of filter instructions.
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // no_new_privs has to be set before an unprivileged process may install a seccomp filter. The
  // filter then binds this thread and any threads it creates later.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Error::FromErrno(errno, "no_new_privs");
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return Error::FromErrno(errno, "seccomp");
  return {};
}

TEST_P(PeerOps, RandomSourceFailure) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86_64";
#endif
  auto first = iface_->AddPeer("first");
  ASSERT_TRUE(first.ok()) << first.error().message;
  for (std::uint32_t len : {32u, 16u}) {
    SCOPED_TRACE(len);
    const std::string text_before = StoreText(), dump_before = RawDump();
    Status filtered;
    Result<Peer> p = Error("not run");
    // The filter is installed in a short-lived thread, so only that thread's draws of this size
    // fail and the test thread keeps a working random source.
    std::thread([&] {
      filtered = FailGetrandomOfSize(len);
      if (filtered) p = iface_->AddPeer("second");
    }).join();
    ASSERT_TRUE(filtered.ok()) << filtered.error().message;
    ASSERT_FALSE(p.ok());
    // A 32-byte draw fails the key and a 16-byte draw fails the id. Either way the add returns the
    // source's own error.
    EXPECT_EQ(p.error().message, Error::FromErrno(EIO, "getrandom").message);
    EXPECT_EQ(StoreText(), text_before);
    EXPECT_EQ(RawDump(), dump_before);
  }
  // The lock was released on the way out.
  auto again = iface_->AddPeer("second");
  ASSERT_TRUE(again.ok()) << again.error().message;
  // first holds .2 and the failed adds took nothing, so .3 is next.
  EXPECT_EQ(again->Address, "10.8.0.3");
}

// Every test device kind, configured as bring-up would; and our own
// userspace back end as the program runs it, brought up by Create.
std::vector<DeviceKind> Kinds() {
  auto kinds = testing::DeviceKinds();
  // A null start selects the Create path in SetUp.
  kinds.push_back({"ours_brought_up", nullptr});
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeerOps, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<DeviceKind>& info) { return info.param.name; });

}  // namespace
}  // namespace wgbox::wg
