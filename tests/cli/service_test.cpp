// The whole executable run as a service inside throwaway namespaces: bring-up,
// the web service, the ways it ends, and what each leaves on the host.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/service_process.h"
#include "crypto/keytext.h"
#include "netns/netns.h"

namespace wgbox {
namespace {

using testing::Netns;
using testing::Service;

// Gives each test a program directory and an interface name unique to this process and test; the
// name also fixes the control socket path.
class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeProgramDir("svc");
    exe_ = dir_ + "/wgbox";
    static int counter = 0;
    // The pid and a running counter keep names distinct between concurrent test processes and
    // between tests in one process.
    name_ = "ws" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a complete config with a fresh private key. The address is a parameter so a test can
  // pass one that does not parse.
  void WriteConfig(const std::string& address = "198.18.0.1/16") {
    std::ofstream(dir_ + "/conf/config.json")
        << R"({"version":"v3.1","host":"","port":50121,"auto_ssl":false,"password":"pw","lang":"en",)"
        << R"("log_level":"info","wg_private_key":")" << crypto::GeneratePrivateKey()
        << R"(","wg_device":"eth9","wg_port":0,"wg_mtu":1420,"wg_persistent_keepalive":25,)"
        << R"("wg_address":")" << address << R"(","wg_dns":"","wg_allowed_ips":"0.0.0.0/0"})";
  }
  std::vector<std::string> Env() const { return {"WG_NAME=" + name_, "WG_IPTAB=1"}; }
  std::string Socket() const { return "/var/run/wireguard/" + name_ + ".sock"; }
  // Joins the filter table, nat POSTROUTING and IPv6 INPUT rules into one string; after teardown
  // only the five default-policy lines remain.
  static std::string Rules(const Netns& ns) {
    return ns.ExecOut("iptables -S") + ns.ExecOut("iptables -t nat -S POSTROUTING") + ns.ExecOut("ip6tables -S INPUT");
  }
  void ExpectTornDown(const Netns& ns) {
    EXPECT_EQ(ns.ExecOut("ip -o link show " + name_ + " 2>/dev/null"), "");
    EXPECT_FALSE(std::filesystem::exists(Socket()));
    EXPECT_EQ(Rules(ns), "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n-P INPUT ACCEPT\n");
    // Teardown leaves IPv4 forwarding switched on.
    EXPECT_EQ(ns.ExecOut("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
  }

  std::string dir_, exe_, name_;
};

TEST_F(ServiceRun, EachTerminationSignalTearsDownWithStatusOne) {
  WriteConfig();
  // Each signal gets a fresh namespace and a fresh process, so one run's leftovers cannot affect
  // the next.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) {
    Netns ns("svcsig");
    Service svc(ns, exe_, Env());
    ASSERT_TRUE(svc.WaitForOutput("⇨ http server started on [::]:50121")) << svc.out() << svc.err();
    EXPECT_NE(ns.ExecOut("ip -o addr show dev " + name_).find("198.18.0.1/16"), std::string::npos);
    EXPECT_NE(Rules(ns).find("--dport 50121"), std::string::npos);
    // curl prints 000 when no HTTP response arrives, so any other code means the web service
    // answered.
    EXPECT_NE(ns.ExecOut("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:50121/"), "000");
    svc.Signal(sig);
    // Each of these signals, SIGTSTP included, is expected to end the program with status 1 after
    // teardown.
    EXPECT_EQ(svc.Wait(), 1) << strsignal(sig) << svc.err();
    EXPECT_NE(svc.err().find("收到关机信号"), std::string::npos) << svc.err();
    ExpectTornDown(ns);
  }
}

TEST_F(ServiceRun, PortInUseEndsWithTeardownAndStatusZero) {
  WriteConfig();
  Netns ns("svcport");
  int holder = -1;
  // The port is taken on the IPv6 any-address inside the namespace before the program starts, so
  // its web server cannot listen on [::]:50121.
  ns.Run([&] {
    holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(50121);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
  });
  Service svc(ns, exe_, Env());
  // A web-server failure is not an error exit: the program tears down and returns 0.
  EXPECT_EQ(svc.Wait(), 0) << svc.err();
  EXPECT_NE(svc.err().find("网络服务器失败： "), std::string::npos) << svc.err();
  ::close(holder);
  ExpectTornDown(ns);
}

TEST_F(ServiceRun, FailedStartsLeaveNothing) {
  Netns ns("svcfail");
  // An address that does not parse stops start-up before anything is made.
  WriteConfig("198.18.0.1");
  Service bad(ns, exe_, Env());
  EXPECT_EQ(bad.Wait(), 1);
  // The address has no prefix length, so parsing fails and no interface named name_ is created.
  EXPECT_NE(bad.err().find("未能初始化wireguard： invalid CIDR address: 198.18.0.1"), std::string::npos) << bad.err();
  EXPECT_EQ(ns.ExecOut("ip -o link show " + name_ + " 2>/dev/null"), "");

  // A failing bring-up ends with teardown and status 0.
  WriteConfig();
  // This run uses the sixteen-character name instead of name_, so interface creation fails; the
  // firewall must be back to its default policies afterwards.
  Service failed(ns, exe_, {"WG_NAME=sixteen-bytes-xx", "WG_IPTAB=1"});
  EXPECT_EQ(failed.Wait(), 0) << failed.err();
  EXPECT_NE(failed.err().find("未能创建wireguard： "), std::string::npos) << failed.err();
  EXPECT_EQ(Rules(ns), "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n-P INPUT ACCEPT\n");
}

}  // namespace
}  // namespace wgbox
