// The whole product end to end: wgbox serving in "srv", a host standing for
// the Internet in "wan" behind srv's uplink, and Debian's wireguard-go as a
// client in "cli", driven through the web API with curl as a browser would.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/service_process.h"
#include "crypto/keytext.h"
#include "netns/netns.h"

namespace wgbox {
namespace {

using namespace std::chrono_literals;
using testing::Netns;
using testing::Service;

constexpr const char* kWebPort = "50131";
constexpr const char* kUplink = "203.0.113.1";
constexpr const char* kWanHost = "203.0.113.2";
constexpr const char* kServerTunnel = "198.18.0.1";

struct Reply {
  int code = 0;
  std::string body;
};

// The raw text of one member of a flat JSON object: a string without its
// quotes, or a number, bool or null as written.
std::string Member(const std::string& object, const std::string& key) {
  std::smatch m;
  std::regex re("\"" + key + "\"\\s*:\\s*(\"([^\"]*)\"|[^,}\\s]*)");
  if (!std::regex_search(object, m, re)) return {};
  return m[2].matched ? m[2].str() : m[1].str();
}

// The object for one client in a list reply; empty when it is not listed.
std::string ClientIn(const std::string& list, const std::string& id) {
  auto at = list.find("\"id\":\"" + id + "\"");
  if (at == std::string::npos) return {};
  auto open = list.rfind('{', at);
  auto close = list.find('}', at);
  return list.substr(open, close - open + 1);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeProgramDir("e2e");
    exe_ = dir_ + "/wgbox";
    static int counter = 0;
    std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(counter++);
    wg_name_ = "es" + suffix;
    client_if_ = "ec" + suffix;
    jar_ = dir_ + "/cookies";

    // srv's uplink toward wan, and a second link on which cli reaches srv.
    ASSERT_EQ(srv_.Exec("ip link add up0 type veth peer name wan0 netns " + wan_.name()), 0);
    ASSERT_EQ(srv_.Exec("ip addr add 203.0.113.1/24 dev up0"), 0);
    ASSERT_EQ(srv_.Exec("ip link set up0 up"), 0);
    ASSERT_EQ(wan_.Exec("ip addr add 203.0.113.2/24 dev wan0"), 0);
    ASSERT_EQ(wan_.Exec("ip link set wan0 up"), 0);
    ASSERT_EQ(srv_.Exec("ip link add lan0 type veth peer name lan0 netns " + cli_.name()), 0);
    ASSERT_EQ(srv_.Exec("ip addr add 192.0.2.1/24 dev lan0"), 0);
    ASSERT_EQ(srv_.Exec("ip link set lan0 up"), 0);
    ASSERT_EQ(cli_.Exec("ip addr add 192.0.2.2/24 dev lan0"), 0);
    ASSERT_EQ(cli_.Exec("ip link set lan0 up"), 0);
    // Only the server's public address goes the plain way; wan goes through the tunnel.
    ASSERT_EQ(cli_.Exec(std::string("ip route add ") + kUplink + "/32 via 192.0.2.1"), 0);

    std::ofstream(dir_ + "/conf/config.json")
        << R"({"version":"v3.1","host":"203.0.113.1","port":)" << kWebPort
        << R"(,"auto_ssl":false,"password":"pw","lang":"en","log_level":"info","wg_private_key":")"
        << crypto::GeneratePrivateKey()
        << R"(","wg_device":"up0","wg_port":51820,"wg_mtu":1420,"wg_persistent_keepalive":25,)"
        << R"("wg_address":"198.18.0.1/16","wg_dns":"","wg_allowed_ips":"0.0.0.0/0"})";
  }
  void TearDown() override {
    client_.reset();
    svc_.reset();
    std::filesystem::remove("/var/run/wireguard/" + client_if_ + ".sock");
    std::filesystem::remove("/var/run/wireguard/" + wg_name_ + ".sock");
    std::filesystem::remove_all(dir_);
  }

  // Starts wgbox and waits until it serves; gives how long that took.
  std::chrono::milliseconds Start() {
    auto begin = std::chrono::steady_clock::now();
    svc_ = std::make_unique<Service>(srv_, exe_, std::vector<std::string>{"WG_NAME=" + wg_name_});
    EXPECT_TRUE(svc_->WaitForOutput(std::string("⇨ http server started on [::]:") + kWebPort, 30s))
        << svc_->out() << svc_->err();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  }

  Reply Api(const std::string& method, const std::string& path, const std::string& json = "") const {
    // Every request adds a line to the server's output; keep its pipe from filling.
    if (svc_) svc_->Drain();
    std::string cmd = "curl -s -m 5 -w '\\n%{http_code}' -b " + jar_ + " -c " + jar_ + " -X " + method;
    if (!json.empty()) cmd += " -H 'Content-Type: application/json' -d '" + json + "'";
    std::string out = srv_.ExecOut(cmd + " http://127.0.0.1:" + kWebPort + path);
    Reply r;
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.body = out.substr(0, nl);
    r.code = std::atoi(out.c_str() + nl + 1);
    return r;
  }
  void LogIn() const { ASSERT_EQ(Api("POST", "/api/session", R"({"password":"pw"})").code, 204); }
  std::string CreateClient(const std::string& name) const {
    Reply r = Api("POST", "/api/wireguard/client", R"({"name":")" + name + "\"}");
    EXPECT_EQ(r.code, 200) << r.body;
    return Member(r.body, "id");
  }

  // Applies a downloaded configuration to cli's device. "wg setconf" takes
  // neither Address nor DNS nor MTU; those go on the interface by hand, once.
  void ConfigureClient(const std::string& conf) {
    std::istringstream in(conf);
    std::ostringstream keep;
    std::string line, address, mtu;
    while (std::getline(in, line)) {
      auto value = line.substr(line.find('=') == std::string::npos ? line.size() : line.find('=') + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (line.rfind("Address", 0) == 0) address = value;
      else if (line.rfind("MTU", 0) == 0) mtu = value;
      else if (line.rfind("DNS", 0) != 0) keep << line << "\n";
    }
    std::ofstream(dir_ + "/client.conf") << keep.str();
    if (!client_) {
      client_ = std::make_unique<Service>(cli_, "wireguard-go",
                                          std::vector<std::string>{"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"},
                                          std::vector<std::string>{"-f", client_if_});
      bool up = false;
      for (int i = 0; i < 100 && !up; ++i, std::this_thread::sleep_for(50ms))
        up = std::filesystem::exists("/var/run/wireguard/" + client_if_ + ".sock");
      ASSERT_TRUE(up) << client_->err();
      ASSERT_EQ(cli_.Exec("ip addr add " + address + " dev " + client_if_), 0);
      ASSERT_EQ(cli_.Exec("ip link set " + client_if_ + " mtu " + mtu + " up"), 0);
      ASSERT_EQ(cli_.Exec("ip route add " + std::string(kWanHost) + "/32 dev " + client_if_), 0);
    }
    ASSERT_EQ(cli_.Exec("wg setconf " + client_if_ + " " + dir_ + "/client.conf"), 0);
  }

  // One echo from cli answered within a second, tried up to `tries` times.
  bool Reaches(const std::string& addr, int tries) const {
    for (int i = 0; i < tries; ++i)
      if (cli_.Exec("ping -n -q -c 1 -W 1 " + addr + " >/dev/null") == 0) return true;
    return false;
  }

  // Echo requests from `source` counted on wan's INPUT chain.
  long WanCount(const std::string& source) const {
    std::smatch m;
    std::string rules = wan_.ExecOut("iptables -v -S INPUT");
    std::regex re("-A INPUT -s " + std::regex_replace(source, std::regex("\\."), "\\.") + " -p icmp -c (\\d+)");
    return std::regex_search(rules, m, re) ? std::stol(m[1].str()) : -1;
  }

  std::string DeviceDump() const { return srv_.ExecOut("wg show " + wg_name_ + " dump"); }

  Netns srv_{"e2esrv"}, wan_{"e2ewan"}, cli_{"e2ecli"};
  std::string dir_, exe_, wg_name_, client_if_, jar_;
  std::unique_ptr<Service> svc_, client_;
};

TEST_F(EndToEnd, ClientReachesTunnelAndInternetUntilDisabledOrDeleted) {
  auto ready = Start();
  std::cout << "wgbox from start to serving: " << ready.count() << " ms\n";
  LogIn();
  std::string id = CreateClient("laptop");
  ASSERT_FALSE(id.empty());

  Reply conf = Api("GET", "/api/wireguard/client/" + id + "/configuration");
  ASSERT_EQ(conf.code, 200);
  ASSERT_NE(conf.body.find("Endpoint = 203.0.113.1:51820"), std::string::npos) << conf.body;
  ConfigureClient(conf.body);
  EXPECT_TRUE(Reaches(kServerTunnel, 10));

  // wan sees srv's uplink address, never the tunnel's.
  ASSERT_EQ(wan_.Exec("iptables -A INPUT -s 203.0.113.1/32 -p icmp"), 0);
  ASSERT_EQ(wan_.Exec("iptables -A INPUT -s 198.18.0.0/16 -p icmp"), 0);
  EXPECT_TRUE(Reaches(kWanHost, 5));
  EXPECT_GT(WanCount("203.0.113.1/32"), 0);
  EXPECT_EQ(WanCount("198.18.0.0/16"), 0);

  std::string client;
  for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(100ms)) {
    client = ClientIn(Api("GET", "/api/wireguard/client").body, id);
    if (!client.empty() && Member(client, "latestHandshakeAt") != "null" && Member(client, "transferRx") != "0" &&
        Member(client, "transferTx") != "0")
      break;
  }
  EXPECT_NE(Member(client, "latestHandshakeAt"), "null") << client;
  EXPECT_GT(std::atol(Member(client, "transferRx").c_str()), 0) << client;
  EXPECT_GT(std::atol(Member(client, "transferTx").c_str()), 0) << client;

  // Disabled: the live session dies, and a fresh handshake is refused too.
  ASSERT_EQ(Api("POST", "/api/wireguard/client/" + id + "/disable").code, 204);
  EXPECT_FALSE(Reaches(kServerTunnel, 2));
  ConfigureClient(conf.body);
  EXPECT_FALSE(Reaches(kServerTunnel, 2));
  EXPECT_EQ(Member(ClientIn(Api("GET", "/api/wireguard/client").body, id), "enabled"), "false");

  // The client retries its handshake on its own and gets through once enabled.
  ASSERT_EQ(Api("POST", "/api/wireguard/client/" + id + "/enable").code, 204);
  EXPECT_TRUE(Reaches(kServerTunnel, 10));
  EXPECT_TRUE(Reaches(kWanHost, 3));

  ASSERT_EQ(Api("DELETE", "/api/wireguard/client/" + id).code, 204);
  EXPECT_FALSE(Reaches(kServerTunnel, 2));
  ConfigureClient(conf.body);
  EXPECT_FALSE(Reaches(kServerTunnel, 3));
  EXPECT_EQ(ClientIn(Api("GET", "/api/wireguard/client").body, id), "");
  std::string dump = DeviceDump();
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 1) << dump;  // the interface line alone

  std::ifstream status("/proc/" + std::to_string(svc_->pid()) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS", 0) == 0) std::cout << "wgbox after the run: " << line << "\n";
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 1) << svc_->err();
}

TEST_F(EndToEnd, RestartKeepsClientsInStepAndLogsEveryoneOut) {
  Start();
  LogIn();
  std::string on = CreateClient("on"), off = CreateClient("off");
  ASSERT_EQ(Api("POST", "/api/wireguard/client/" + off + "/disable").code, 204);
  std::string before = Api("GET", "/api/wireguard/client").body;
  std::string on_key = Member(ClientIn(before, on), "publicKey");
  std::string off_key = Member(ClientIn(before, off), "publicKey");
  ASSERT_FALSE(on_key.empty());
  ASSERT_FALSE(off_key.empty());
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 1) << svc_->err();

  Start();
  EXPECT_EQ(Api("GET", "/api/wireguard/client").code, 401);
  LogIn();
  std::string after = Api("GET", "/api/wireguard/client").body;
  EXPECT_EQ(Member(ClientIn(after, on), "enabled"), "true") << after;
  EXPECT_EQ(Member(ClientIn(after, off), "enabled"), "false") << after;
  std::string dump = DeviceDump();
  EXPECT_NE(dump.find(on_key), std::string::npos) << dump;
  EXPECT_EQ(dump.find(off_key), std::string::npos) << dump;
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 1) << svc_->err();
}

}  // namespace
}  // namespace wgbox
