// The device's kernel-facing parts: the TUN device (in a private network
// namespace), the UAPI socket in /var/run/wireguard and its accept loop.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/log.h"
#include "fakes/manual_clock.h"
#include "fakes/tun_pair.h"
#include "fakes/udp_pair.h"
#include "netns_util.h"
#include "wireguard/device.h"
#include "wireguard/io/tun.h"
#include "wireguard/io/uapi.h"

namespace wgbox::wireguard {
namespace {

using testing::UniqueName;

// Runs fn in a forked child that first enters fresh namespaces; returns what fn returned.
std::string InChild(int unshare_flags, const std::function<std::string()>& fn) {
  // The pipe carries fn's result string from the child back to the parent.
  int fds[2];
  if (::pipe(fds) < 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child enters new namespaces so that interfaces and mounts it creates never touch the test
  // process. _exit skips the parent's atexit handlers and destructors copied into the child.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = ::unshare(unshare_flags) == 0 ? fn() : "unshare failed";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its copy of the write end just above, so the reads reach end of file once
  // the child has written and exited.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  // waitpid reaps the child after its whole result has been read.
  return out;
}

// Names of up to 15 bytes are accepted. 16 or more bytes fail with "invalid argument", since the
// kernel name buffer also holds the terminating NUL.
TEST(TunDevice, CreateAndCloseAndErrors) {
  struct Case {
    std::string name;
    std::string result;
  } cases[] = {
      {"wgtun0", "ok"},
      {std::string(15, 'x'), "ok"},
      {std::string(16, 'x'), "invalid argument"},
      {std::string(20, 'y'), "invalid argument"},
  };
  for (const auto& c : cases) {
    // Each case runs in its own fresh network namespace, so names never collide with the host's
    // interfaces or with earlier cases.
    std::string got = InChild(CLONE_NEWNET, [&] {
      auto tun = TunDevice::Create(c.name, 1380);
      if (!tun) return tun.error().message;
      auto mtu = testing::Sh("ip -o link show " + c.name);
      if (mtu.find("mtu 1380") == std::string::npos) return "wrong mtu: " + mtu;
      (*tun)->Close();
      // if_nametoindex returns 0 when no interface has that name, which shows Close removed the
      // device.
      return std::string(::if_nametoindex(c.name.c_str()) == 0 ? "ok" : "still there after Close");
    });
    EXPECT_EQ(got, c.result) << c.name;
  }
}

TEST(TunDevice, MissingDevNetTun) {
  std::string got = InChild(CLONE_NEWNS | CLONE_NEWNET, [] {
    // Making all mounts private keeps the tmpfs from propagating to the host. The empty tmpfs
    // hides /dev/net/tun only for this child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        ::mount("tmpfs", "/dev/net", "tmpfs", 0, nullptr) < 0)
      return std::string("mount failed");
    auto tun = TunDevice::Create("wgtun0", 1420);
    return tun ? std::string("created") : tun.error().message;
  });
  // The error text names the path and the errno message.
  EXPECT_EQ(got, "open /dev/net/tun: no such file or directory");
}

class UapiSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = UniqueName("wgu");
    path_ = std::string(kSocketDirectory) + "/" + name_ + ".sock";
    device_ = std::make_unique<Device>(std::make_unique<testing::FakeTun>(std::make_shared<testing::TunEnd>(), name_),
                                       std::make_unique<testing::FakeBind>(net_, net::IPAddr::V4(192, 0, 2, 1)),
                                       Logger{Logger::Level::kSilent, "[WireGuard] "},
                                       DeviceOptions{false, &clock_});
  }
  // Removes any socket file a test left behind; a missing file is harmless.
  void TearDown() override { ::unlink(path_.c_str()); }

  // Returns a connected descriptor, or -1 after closing the socket when connect fails.
  static int Connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Reads until the reply ends in a blank line and contains "errno=", because a get reply carries
  // body lines before its errno line. It also stops on end of file or a read error.
  static std::string Request(int fd, const std::string& req) {
    (void)!::write(fd, req.data(), req.size());
    std::string out;
    char buf[4096];
    while (out.size() < 2 || out.substr(out.size() - 2) != "\n\n" || out.find("errno=") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::string name_, path_;
  testing::ManualClock clock_;
  std::shared_ptr<testing::FakeNetwork> net_ = std::make_shared<testing::FakeNetwork>();
  std::unique_ptr<Device> device_;
};

TEST_F(UapiSocket, OwnerOnlySocketInUseAndRemovedOnClose) {
  auto listener = GetUAPI(name_);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The socket file must be accessible to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(kSocketDirectory, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  auto second = GetUAPI(name_);
  ASSERT_FALSE(second.ok());
  // A second listener for the same name is refused while the first one listens.
  EXPECT_EQ(second.error().message, "unix socket in use");

  (*listener)->Close();
  EXPECT_FALSE(testing::Exists(path_));
}

TEST_F(UapiSocket, StaleSocketFileIsReplaced) {
  // A socket file left behind by a crashed run: bound once, nobody listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
  ::mkdir(kSocketDirectory, 0755);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  ASSERT_TRUE(testing::Exists(path_));
  // No one answers on the stale file, so GetUAPI replaces it, and a fresh connect then succeeds.
  auto listener = GetUAPI(name_);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  int c = Connect(path_);
  EXPECT_GE(c, 0);
  ::close(c);
}

// Each connection gets its own task: an idle client does not hold up the next.
// Deleting the socket file ends the loop with its trace line.
TEST_F(UapiSocket, AcceptLoopServesConcurrentlyAndEndsWhenFileGoes) {
  auto listener = GetUAPI(name_);
  ASSERT_TRUE(listener.ok());
  // Trace level makes the loop log its ending, and stderr capture starts before the loop thread
  // does.
  log::SetLevel(log::Level::Trace);
  ::testing::internal::CaptureStderr();
  std::thread loop([&] { UapiAcceptLoop(**listener, *device_); });
  int idle = Connect(path_);
  ASSERT_GE(idle, 0);
  int c = Connect(path_);
  ASSERT_GE(c, 0);
  // Both requests share one connection while the idle connection stays open, showing the idle
  // client does not block this one.
  EXPECT_EQ(Request(c, "set=1\nlisten_port=5555\n\n"), "errno=0\n\n");
  EXPECT_EQ(Request(c, "get=1\n\n"), "listen_port=5555\nerrno=0\n\n");
  ::close(c);
  ::unlink(path_.c_str());
  loop.join();  // returns although the idle client is still connected
  std::string err = ::testing::internal::GetCapturedStderr();
  log::SetLevel(log::Level::Info);
  // The loop ends because accept fails once the socket file has been removed.
  EXPECT_NE(err.find("uapi Accept failed with error: "), std::string::npos) << err;
  char byte;
  EXPECT_EQ(::read(idle, &byte, 1), 0);  // the idle connection was closed
  ::close(idle);
}

TEST_F(UapiSocket, AcceptLoopEndsWhenListenerCloses) {
  auto listener = GetUAPI(name_);
  ASSERT_TRUE(listener.ok());
  // Waiting 50 ms lets the thread reach its accept before the listener closes.
  std::thread loop([&] { UapiAcceptLoop(**listener, *device_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*listener)->Close();
  loop.join();
  // Closing the listener also removes its socket file.
  EXPECT_FALSE(testing::Exists(path_));
}

}  // namespace
}  // namespace wgbox::wireguard
