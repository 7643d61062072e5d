// A program run inside a test's namespace the way a service runs: spawned,
// its output read while it runs, signalled, waited for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns/netns.h"

extern "C" char** environ;

namespace wgbox::testing {

// A temporary program directory (readable by everyone) holding a copy of the
// built executable and an empty conf/, so the copy's folder is the program
// directory. Returns the directory; the executable is <dir>/wgbox.
inline std::string MakeProgramDir(const std::string& tag) {
  std::string tmpl = "/tmp/wgbox-" + tag + "-XXXXXX";
  std::string dir = ::mkdtemp(tmpl.data());
  ::chmod(dir.c_str(), 0755);
  std::filesystem::copy_file(WGBOX_BINARY, dir + "/wgbox");
  std::filesystem::create_directories(dir + "/conf");
  return dir;
}

// One program (wgbox unless told otherwise) started inside a namespace, its
// standard output and error collected through pipes.
class Service {
 public:
  Service(const Netns& ns, const std::string& exe, const std::vector<std::string>& env,
          const std::vector<std::string>& extra_args = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> args{"ip", "netns", "exec", ns.name(), "env"};
    args.insert(args.end(), env.begin(), env.end());
    args.push_back(exe);
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    EXPECT_EQ(::posix_spawnp(&pid_, "ip", &fa, nullptr, argv.data(), ::environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }

  // Reads output until `text` shows on standard output or the process ends.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !Pump(200)) return out_.find(text) != std::string::npos;
    }
    return true;
  }
  // Waits for the process to end and gives its exit status.
  int Wait() {
    while (Pump(200)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Takes whatever output is waiting without blocking: enough rounds to
  // empty two full pipes.
  void Drain() {
    for (int i = 0; i < 32; ++i) Pump(0);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // "ip netns exec" and "env" exec in place, so this is the program's own id.
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One poll round; false once both streams are closed.
  bool Pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_closed_) fds[0].fd = -1;
    if (err_closed_) fds[1].fd = -1;
    if (out_closed_ && err_closed_) return false;
    if (::poll(fds, 2, timeout_ms) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      else (i == 0 ? out_closed_ : err_closed_) = true;
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool out_closed_ = false, err_closed_ = false;
  std::string out_, err_;
};

}  // namespace wgbox::testing
