// The built executable run as a process from a temporary copy, whose folder is
// then the program directory.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/canned_http.h"
#include "netns/netns.h"

namespace wgbox {
namespace {

using testing::Capture;
using testing::Netns;

// Reads the whole file in binary mode so comparisons see the exact bytes.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh temporary directory holding a copy of the executable, so config files the
// program writes land in that directory's conf/ and are removed in TearDown.
class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wgbox-proc-XXXXXX";
    // mkdtemp fills in the XXXXXX and creates the directory with mode 0700; the chmod that follows
    // opens it so the non-root user used by Nobody can reach the copy.
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    exe_ = dir_ + "/wgbox";
    std::filesystem::copy_file(WGBOX_BINARY, exe_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The path the program reads and, on a first run, writes, relative to the copy's folder.
  std::string Config() const { return dir_ + "/conf/config.json"; }
  void WriteConfig(const std::string& text) {
    std::filesystem::create_directories(dir_ + "/conf");
    std::ofstream(Config(), std::ios::binary) << text;
  }
  // Wraps a shell command so it runs under setpriv with a non-root user and group id and no
  // supplementary groups.
  static std::string Nobody(const std::string& cmd) {
    return "setpriv --reuid=65534 --regid=65534 --clear-groups " + cmd;
  }

  std::string dir_;
  std::string exe_;
};

TEST_F(Process, HelpAndVersionNeedNoRoot) {
  std::string golden = Slurp(std::string(WGBOX_TEST_DATA) + "/cli/usage.golden");
  // The golden usage text has one @DIR@ marker, five characters long, standing for the program
  // directory, which differs on each run.
  golden.replace(golden.find("@DIR@"), 5, dir_);
  auto help = Capture(Nobody(exe_ + " -h"));
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, golden);
  // With -v given alongside -h, only the version line is printed, still without root.
  auto version = Capture(Nobody(exe_ + " -v -h"));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "v3.1\n");
  // The long form alone is not accepted without root: the run fails with status 1, a fatal log
  // line on standard error, nothing on standard output and no config file created.
  auto refused = Capture(Nobody(exe_ + " --version"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("请以root身份运行!"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("level=fatal"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(Config()));
}

TEST_F(Process, BadFilesStopStartUpAndStayUntouched) {
  // The second case also fails on the log level, because a file without log_level leaves it empty
  // and an empty level does not parse. The last two fail to load because of a truncated object and
  // a port given as a string.
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {R"({"log_level":"verbose"})", "无法解析日志级别： "},
      {R"({"port":1})", "无法解析日志级别： "},
      {R"({"log_level":"info",)", "无法加载或创建配置： "},
      {R"({"port":"50121","log_level":"info"})", "无法加载或创建配置： "},
  };
  for (const auto& c : cases) {
    WriteConfig(c.file);
    auto r = Capture(exe_);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << ": " << r.err;
    // A failed start-up must not rewrite the file, which still holds exactly the bytes written.
    EXPECT_EQ(Slurp(Config()), c.file);
  }
  Netns ns("levelok");
  // The level matches regardless of case and the address parses, so start-up gets as far as
  // creating the interface.
  WriteConfig(R"({"log_level":"Debug","wg_address":"198.18.0.1/16"})");
  // WG_NAME is sixteen characters, one more than a Linux interface name allows, so creation fails
  // after the checks have passed.
  auto ok = Capture("ip netns exec " + ns.name() + " env WG_NAME=sixteen-bytes-xx " + exe_);
  EXPECT_EQ(ok.status, 0);  // past the checks; the bring-up then fails on the name
  EXPECT_NE(ok.err.find("未能创建wireguard"), std::string::npos) << ok.err;
}

TEST_F(Process, FirstRunInANamespaceDetectsDeviceAndHost) {
  Netns ns("firstrun");
  // A veth pair with a default route through up0 gives device detection a route to find.
  for (const char* cmd : {"ip link add up0 type veth peer name pe0", "ip addr add 10.9.0.1/24 dev up0",
                          "ip link set up0 up", "ip link set pe0 up", "ip route add default via 10.9.0.2 dev up0"})
    ASSERT_EQ(ns.Exec(cmd), 0) << cmd;
  std::optional<testing::CannedServer> service;
  // The canned server is created inside the namespace so the program, also run there, can reach it
  // on loopback. Its reply body ends in a newline that does not appear in the stored host.
  ns.Run([&] { service.emplace(testing::HttpReply(200, "203.0.113.77\n")); });

  // WG_DEVICE and WG_PORT are removed so the device comes from detection and the port from the
  // default.
  auto r = Capture("ip netns exec " + ns.name() + " env -u WG_DEVICE -u WG_PORT WG_NAME=sixteen-bytes-xx WG_IP_SERVICE=" + service->Url() +
                   " " + exe_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "首次运行,生成配置文件：" + Config() + "\n");
  std::string file = Slurp(Config());
  EXPECT_NE(file.find("\n \"host\": \"203.0.113.77\",\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\n \"wg_device\": \"up0\",\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\n \"port\": 50121,\n"), std::string::npos) << file;
  // The file ends at the closing brace, with no trailing newline.
  EXPECT_EQ(file.back(), '}');
}

TEST_F(Process, FirstRunWithoutRouteOrServiceFallsBack) {
  Netns ns("noroute");
  // A fresh namespace has no route and the service address gets no answer, so both detections
  // fail: host is left empty and the device falls back to eth0.
  auto r = Capture("ip netns exec " + ns.name() + " env WG_NAME=sixteen-bytes-xx WG_IP_SERVICE=http://127.0.0.1:9/ " + exe_);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string file = Slurp(Config());
  EXPECT_NE(file.find("\n \"host\": \"\",\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\n \"wg_device\": \"eth0\",\n"), std::string::npos) << file;
}

}  // namespace
}  // namespace wgbox
