// Client configuration text, client ids and the client list's JSON form: the
// parts of the client operations that need no device.
#include <cctype>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "crypto/keytext.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "wg/peer_status.h"
#include "wg/peers.h"
#include "wg/wg_iface.h"

namespace wgbox::wg {
namespace {

// Draws 200 ids; each must match the lowercase version-4 form, with version digit 4 and variant
// digit 8, 9, a or b, and all 200 must differ, so the set ends with 200 members.
TEST(PeerId, VersionFourUUIDs) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = crypto::NewUUID();
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Compares the whole JSON text, so member order, escaping and how empty values are written are all
// fixed here.
TEST(PeerStatusJson, MembersInOrderWithNullHandshake) {
  PeerStatus s{.Id = "e0d5c6f2-8a4b-4c3d-9e1f-0a1b2c3d4e5f",
               .Name = "a<b&c",
               .Address = "10.8.0.2",
               .PublicKey = "pub=",
               .CreatedAt = Timestamp::Parse("2024-03-01T10:00:00.5+08:00").value(),
               .UpdatedAt = Timestamp::Parse("2024-03-02T10:00:00Z").value(),
               .Enabled = true,
               .PersistentKeepalive = 25'000'000'000,
               .LatestHandshakeAt = Timestamp::Parse("2024-03-03T01:02:03.000000007-05:00").value(),
               .TransferRx = 1234,
               .TransferTx = 5678};
  // Only Id and Enabled are set, so this element shows the zero forms: empty strings, 0 for
  // numbers, 0001-01-01T00:00:00Z for CreatedAt and UpdatedAt, and null only for the handshake
  // time.
  PeerStatus off{.Id = "x", .Enabled = false};

  JsonWriter w;
  writePeerStatuses(w, {s, off});
  EXPECT_EQ(w.str(),
            R"([{"id":"e0d5c6f2-8a4b-4c3d-9e1f-0a1b2c3d4e5f","name":"a\u003cb\u0026c","address":"10.8.0.2",)"
            R"("publicKey":"pub=","createdAt":"2024-03-01T10:00:00.5+08:00","updatedAt":"2024-03-02T10:00:00Z",)"
            R"("enabled":true,"persistentKeepalive":25000000000,)"
            R"("latestHandshakeAt":"2024-03-03T01:02:03.000000007-05:00",)"
            R"("transferRx":1234,"transferTx":5678},)"
            R"({"id":"x","name":"","address":"","publicKey":"","createdAt":"0001-01-01T00:00:00Z",)"
            R"("updatedAt":"0001-01-01T00:00:00Z","enabled":false,"persistentKeepalive":0,"latestHandshakeAt":null,)"
            R"("transferRx":0,"transferTx":0}])");

  // An empty list is written as [] rather than as nothing.
  JsonWriter empty;
  writePeerStatuses(empty, {});
  EXPECT_EQ(empty.str(), "[]");
}

// Fixture with its own program directory holding a saved configuration and a peer file with one
// enabled and one disabled client; tests ask the interface object for a client's text by id.
class ClientConfigText : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wgbox-cfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    cfg_.Version = config::kVersion;
    cfg_.Host = "vpn.example.org";
    cfg_.Port = 51821;
    cfg_.Password = "pw";
    cfg_.WgPrivateKey = crypto::GeneratePrivateKey();
    cfg_.WgDevice = "eth0";
    cfg_.WgPort = 51820;
    cfg_.WgMTU = 1420;
    cfg_.WgPersistentKeepalive = 25;
    cfg_.WgAddress = "10.8.0.1/24";
    cfg_.WgDNS = "1.1.1.1";
    cfg_.WgAllowedIPs = "0.0.0.0/0, ::/0";
    ASSERT_TRUE(config::SaveIn(dir_, cfg_).ok());
    auto w = WgIface::New(cfg_);
    ASSERT_TRUE(w.ok()) << w.error().message;
    iface_ = std::move(*w);
    // GetPeerConfig reads the configuration and the peer file from programDir, so pointing it at
    // dir_ is what makes the files written here take effect.
    iface_->programDir = dir_;

    on_.Id = "3b2a0c1e-0f5d-4c7a-8b1e-2d3c4b5a6978";
    on_.Name = "phone";
    on_.Address = "10.8.0.2";
    on_.PrivateKey = crypto::GeneratePrivateKey();
    on_.PreSharedKey = crypto::GenerateKey();  // stored, never written out
    on_.Enabled = true;
    // The disabled client is a copy with its own id, address and private key, so a mix-up between
    // the two would show in the text.
    off_ = on_;
    off_.Id = "9c8b7a6f-5e4d-4c3b-a291-807f6e5d4c3b";
    off_.Address = "10.8.0.3";
    off_.PrivateKey = crypto::GeneratePrivateKey();
    off_.Enabled = false;
    ASSERT_TRUE(savePeers(dir_, {on_, off_}).ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds the expected text for a client under a configuration: the client address always gets
  // /16 whatever the server mask, the server public key is derived from WgPrivateKey, the endpoint
  // is Host and WgPort joined by a colon, and no newline ends the text.
  std::string Expected(const Peer& p, const config::Config& c) {
    return "[Interface]\nPrivateKey = " + p.PrivateKey + "\nAddress = " + p.Address + "/16\nDNS = " + c.WgDNS +
           "\nMTU = " + std::to_string(c.WgMTU) + "\n\n[Peer]\nPublicKey = " +
           crypto::PublicKeyText(c.WgPrivateKey).value() + "\nAllowedIPs = " + c.WgAllowedIPs +
           "\nPersistentKeepalive = " + std::to_string(c.WgPersistentKeepalive) + "\nEndpoint = " + c.Host + ":" +
           std::to_string(c.WgPort);
  }

  std::string dir_;
  config::Config cfg_;
  std::unique_ptr<WgIface> iface_;
  Peer on_, off_;
};

TEST_F(ClientConfigText, ExactText) {
  auto text = iface_->GetPeerConfig(on_.Id);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "[Interface]\n"
                   "PrivateKey = " + on_.PrivateKey + "\n"
                   "Address = 10.8.0.2/16\n"
                   "DNS = 1.1.1.1\n"
                   "MTU = 1420\n"
                   "\n"
                   "[Peer]\n"
                   "PublicKey = " + crypto::PublicKeyText(cfg_.WgPrivateKey).value() + "\n"
                   "AllowedIPs = 0.0.0.0/0, ::/0\n"
                   "PersistentKeepalive = 25\n"
                   "Endpoint = vpn.example.org:51820");

  // A disabled client gets its text too, in the same form.
  auto disabled = iface_->GetPeerConfig(off_.Id);
  ASSERT_TRUE(disabled.ok()) << disabled.error().message;
  EXPECT_EQ(*disabled, Expected(off_, cfg_));

  // An unknown id is not an error: the call succeeds with empty text.
  auto unknown = iface_->GetPeerConfig("no-such-id");
  ASSERT_TRUE(unknown.ok()) << unknown.error().message;
  EXPECT_EQ(*unknown, "");
  // Ids match byte for byte.
  std::string upper = on_.Id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper-cased, the id finds no client and the result is empty, as for an unknown id.
  EXPECT_EQ(iface_->GetPeerConfig(upper).value(), "");
}

// Every value comes from the configuration file as it is at the request.
TEST_F(ClientConfigText, FollowsTheConfigurationFile) {
  // Each case edits a copy of the base configuration, saves it over the file and asks again for
  // the same client's text.
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    const char* expect_line;  // a line the text must hold, "" for none
  } cases[] = {
      {"empty DNS", [](config::Config& c) { c.WgDNS = ""; }, "\nDNS = \nMTU"},
      {"keepalive off", [](config::Config& c) { c.WgPersistentKeepalive = 0; }, "\nPersistentKeepalive = 0\n"},
      {"new key, host and port",
       [](config::Config& c) {
         c.WgPrivateKey = crypto::GeneratePrivateKey();
         c.Host = "203.0.113.9";
         c.WgPort = 443;
       },
       "\nEndpoint = 203.0.113.9:443"},
      {"IPv6 host without brackets", [](config::Config& c) { c.Host = "2001:db8::1"; },
       "\nEndpoint = 2001:db8::1:51820"},
      {"server on /16 or /8: still /16", [](config::Config& c) { c.WgAddress = "10.8.0.1/8"; },
       "\nAddress = 10.8.0.2/16\n"},
      {"values verbatim", [](config::Config& c) { c.WgAllowedIPs = " 10.0.0.0/8 ,x"; c.WgDNS = "a<b"; },
       "\nAllowedIPs =  10.0.0.0/8 ,x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config edited = cfg_;
    c.edit(edited);
    // The interface was built from cfg_, yet the text follows the edited file, since the same
    // object rereads the file on each call.
    ASSERT_TRUE(config::SaveIn(dir_, edited).ok());
    auto text = iface_->GetPeerConfig(on_.Id);
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(*text, Expected(on_, edited));
    EXPECT_NE(text->find(c.expect_line), std::string::npos) << *text;
    // The last character must be the last digit of WgPort, so nothing, not even a newline, follows
    // the endpoint; for port 443 it is '3'.
    EXPECT_EQ(text->back(), std::to_string(edited.WgPort).back());
    EXPECT_EQ(text->find("PresharedKey"), std::string::npos);
    // Lines end with \n alone, for every edited configuration.
    EXPECT_EQ(text->find('\r'), std::string::npos);
  }
}

// Errors from deriving the server key and from reading the peer file reach the caller with the
// underlying call's own message.
TEST_F(ClientConfigText, FailuresComeUnchanged) {
  config::Config bad_key = cfg_;
  bad_key.WgPrivateKey = "short";
  ASSERT_TRUE(config::SaveIn(dir_, bad_key).ok());
  auto text = iface_->GetPeerConfig(on_.Id);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, crypto::PublicKeyText("short").error().message);
  // An unknown id needs no server key.
  EXPECT_EQ(iface_->GetPeerConfig("nobody").value(), "");

  ASSERT_TRUE(config::SaveIn(dir_, cfg_).ok());
  // savePeers writes a list starting with "[\n ", so cutting the file to 3 bytes leaves exactly
  // the text given to decodePeers below, and the two messages can be compared.
  std::filesystem::resize_file(peersPath(dir_), 3);
  text = iface_->GetPeerConfig(on_.Id);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, decodePeers("[\n ").error().message);
}

}  // namespace
}  // namespace wgbox::wg
