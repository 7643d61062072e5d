#include "netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace wgbox::testing {

int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ShOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

Captured Capture(const std::string& cmd) {
  char dir_tmpl[] = "/tmp/wgbox-capture-XXXXXX";
  std::string dir = ::mkdtemp(dir_tmpl);
  Captured c;
  c.status = Sh("(" + cmd + ") >" + dir + "/out 2>" + dir + "/err");
  c.out = ShOut("cat " + dir + "/out");
  c.err = ShOut("cat " + dir + "/err");
  Sh("rm -rf " + dir);
  return c;
}

Netns::Netns(const std::string& tag) {
  static std::atomic<int> counter{0};
  name_ = "wgbox-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (Sh("ip netns add " + name_) != 0) throw std::runtime_error("cannot create namespace " + name_);
  Exec("ip link set lo up");
}

Netns::~Netns() { Sh("ip netns del " + name_ + " 2>/dev/null"); }

int Netns::Exec(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }

std::string Netns::ExecOut(const std::string& cmd) const { return ShOut("ip netns exec " + name_ + " " + cmd); }

void Netns::Run(const std::function<void()>& fn) const {
  std::exception_ptr failure;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = std::make_exception_ptr(std::runtime_error("cannot enter namespace " + name_));
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace wgbox::testing
