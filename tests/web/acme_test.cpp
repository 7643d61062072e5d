// Automatic certificates against Debian's pebble, with pebble-challtestsrv
// answering every name with 127.0.0.1. Everything runs on loopback.
#include <gtest/gtest.h>

#include <regex>

#include "core/file.h"
#include "server_process.h"

namespace wgbox::web {
namespace {

using testing::FreePort;
using testing::ReadAll;
using testing::ServerProcess;
using testing::Sh;
using testing::TempDir;

// A child other than web_serve, ended by its PID.
class Child {
 public:
  Child(const std::string& cmd, const std::string& log) {
    auto r = Sh("sh -c '" + cmd + " > " + log + " 2>&1 & echo $!'");
    pid_ = std::atoi(r.out.c_str());
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, WNOHANG);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Serial number and issuer of the certificate served for a name.
std::string ServedCert(int port, const std::string& name) {
  return Sh("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + name +
            " </dev/null 2>/dev/null | openssl x509 -noout -serial -issuer 2>/dev/null")
      .out;
}

class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path();
    // A CA of our own for pebble's HTTPS interface.
    auto ca = Sh(
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=test-ca -keyout ca.key -out ca.pem 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
        "-keyout pebble.key -out pebble.csr 2>&1 && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in pebble.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
        "-out pebble.pem 2>&1");
    ASSERT_EQ(ca.exit_code, 0) << ca.out;

    dns_port_ = FreePort();
    acme_port_ = FreePort();
    mgmt_port_ = FreePort();
    web_port_ = FreePort();
    int chall_mgmt = FreePort();
    // Thirty days and twenty seconds: the certificate enters its renewal window during the test.
    std::string config = "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(acme_port_) +
                         "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(mgmt_port_) +
                         "\",\"certificate\":\"" + d + "/pebble.pem\",\"privateKey\":\"" + d +
                         "/pebble.key\",\"httpPort\":" + std::to_string(FreePort()) +
                         ",\"tlsPort\":" + std::to_string(web_port_) +
                         ",\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false,"
                         "\"certificateValidityPeriod\":2592020}}";
    ASSERT_TRUE(WriteFile(d + "/pebble.json", config, 0644).ok());

    chall_ = std::make_unique<Child>(
        "exec pebble-challtestsrv -defaultIPv6 \"\" -http01 \"\" -https01 \"\" -tlsalpn01 \"\" -dns01 127.0.0.1:" +
            std::to_string(dns_port_) + " -management 127.0.0.1:" + std::to_string(chall_mgmt),
        d + "/chall.log");
    pebble_ = std::make_unique<Child>(
        "PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 exec pebble -config " + d +
            "/pebble.json -dnsserver 127.0.0.1:" + std::to_string(dns_port_),
        d + "/pebble.log");
    for (int i = 0; i < 100; ++i) {
      if (Sh("curl -sf --cacert " + d + "/ca.pem " + DirectoryUrl() + " >/dev/null").exit_code == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto root = Sh("curl -sf --cacert " + d + "/ca.pem https://127.0.0.1:" + std::to_string(mgmt_port_) +
                   "/roots/0 > " + d + "/root.pem");
    ASSERT_EQ(root.exit_code, 0) << ReadAll(d + "/pebble.log");
  }

  std::string DirectoryUrl() const { return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir"; }

  std::unique_ptr<ServerProcess> StartService(const std::string& log) {
    auto p = std::make_unique<ServerProcess>(
        std::vector<std::string>{std::to_string(web_port_), "acme", "wg.test", dir_.path() + "/cert"},
        dir_.path() + "/" + log,
        std::vector<std::string>{"WG_ACME_DIRECTORY=" + DirectoryUrl(), "WG_ACME_CA_FILE=" + dir_.path() + "/ca.pem"});
    EXPECT_EQ(p->WaitStartLine(), "⇨ https server started on [::]:" + std::to_string(web_port_) + "\n");
    return p;
  }

  // GET / by name, the chain checked against pebble's root.
  std::string FetchVerified() {
    return Sh("curl -s --max-time 60 -o /dev/null -w '%{http_code} %{http_version}' --cacert " + dir_.path() +
              "/root.pem --resolve wg.test:" + std::to_string(web_port_) + ":127.0.0.1 https://wg.test:" +
              std::to_string(web_port_) + "/")
        .out;
  }

  TempDir dir_;
  int dns_port_ = 0, acme_port_ = 0, mgmt_port_ = 0, web_port_ = 0;
  std::unique_ptr<Child> chall_, pebble_;
};

TEST_F(AcmeTest, ObtainsReusesRenewsAndRefusesOtherNames) {
  auto service = StartService("run1");
  // The first handshake waits for the certificate, then succeeds with a chain to pebble's root.
  EXPECT_EQ(FetchVerified(), "200 2") << service->Log() << ReadAll(dir_.path() + "/pebble.log");
  std::string first = ServedCert(web_port_, "wg.test");
  EXPECT_NE(first.find("Pebble Intermediate CA"), std::string::npos) << first;
  EXPECT_TRUE(ReadAll(dir_.path() + "/cert/acme_account+key").starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_NE(ReadAll(dir_.path() + "/cert/wg.test").find("-----BEGIN CERTIFICATE-----"), std::string::npos);

  // Handshakes the host policy refuses, each logged with the client and the reason.
  const std::string port = std::to_string(web_port_);
  struct Case {
    std::string curl_target;
    std::string reason;
  };
  const Case refused[] = {
      {"https://127.0.0.1:" + port + "/", "acme/autocert: missing server name"},
      {"--resolve evil.test:" + port + ":127.0.0.1 https://evil.test:" + port + "/",
       "acme/autocert: host \"evil.test\" is not in the host list"},
      {"--resolve wg:" + port + ":127.0.0.1 https://wg:" + port + "/", "acme/autocert: server name component count invalid"},
  };
  for (const auto& c : refused) {
    auto r = Sh("curl -sk -o /dev/null -w '%{http_code}' " + c.curl_target);
    EXPECT_EQ(r.out, "000") << c.curl_target;
    EXPECT_TRUE(std::regex_search(service->Log(), std::regex("web: http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: " +
                                                             std::regex_replace(c.reason, std::regex(R"([.\\"])"), "\\$&"))))
        << service->Log();
  }

  // A second start serves the cached certificate: no new order.
  service->Stop();
  service = StartService("run2");
  EXPECT_EQ(FetchVerified(), "200 2");
  EXPECT_EQ(ServedCert(web_port_, "wg.test"), first);

  // Thirty days before expiry the running service renews it by itself.
  std::string renewed;
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    renewed = ServedCert(web_port_, "wg.test");
    if (!renewed.empty() && renewed != first) break;
  }
  EXPECT_NE(renewed, first);
  EXPECT_NE(renewed.find("Pebble Intermediate CA"), std::string::npos) << renewed;
  EXPECT_EQ(FetchVerified(), "200 2");
  EXPECT_TRUE(service->Running());
}

}  // namespace
}  // namespace wgbox::web
