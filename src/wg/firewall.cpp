/*
 * Runs iptables-style commands to add and remove the tunnel's firewall rules. RuleHandle::New
 * finds the command on PATH with LookPath and runs it with --version to learn whether it supports
 * --wait. Insert and Delete build the argument list from a Rule and pass it to Run, which handles
 * the xtables lock and calls RunCommand. RunCommand spawns the program directly, with standard
 * input from /dev/null, and collects its output, error text and exit status.
 */
#include "wg/firewall.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/core.h>

#include "core/text.h"

// The child receives this process's environment unchanged.
extern char** environ;

namespace wgbox::wg {
namespace {

// Drains both pipes together so that a chatty child never blocks on a full pipe.
void Drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file, or a read error other than EINTR, retires the slot; an interrupted read is
        // retried at the next poll.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Used only in error messages: {"/sbin/iptables","--version"} gives "[/sbin/iptables --version]".
std::string Bracketed(const std::vector<std::string>& argv) {
  std::string s = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) s += ' ';
    s += argv[i];
  }
  s += ']';
  return s;
}

using Version = std::array<int, 3>;

// The first "v<major>.<minor>.<patch>" in a command's version text.
std::optional<Version> FindVersion(std::string_view s) {
  const char* end = s.data() + s.size();
  // Each 'v' is tried in turn: "x v1.8.7 (legacy)" gives {1,8,7}, while "vX" or "v1.8" is passed
  // over.
  for (auto v = s.find('v'); v != std::string_view::npos; v = s.find('v', v + 1)) {
    Version out{};
    const char* p = s.data() + v + 1;
    bool ok = true;
    for (std::size_t i = 0; ok && i < out.size(); ++i) {
      if (i > 0) ok = p < end && *p++ == '.';
      ok = ok && p < end && std::isdigit(static_cast<unsigned char>(*p));
      if (!ok) break;
      auto r = std::from_chars(p, end, out[i]);
      ok = r.ec == std::errc();
      p = r.ptr;
    }
    if (ok) return out;
  }
  return std::nullopt;
}

}  // namespace

// The tunnel's forwarding in both directions, masquerading of the tunnel network out through
// device, and the UDP listen port. Create and Close build the same list, so each delete matches an
// insert.
std::vector<Rule> TunnelRules(const std::string& name, const std::string& device, const std::string& network,
                              int port) {
  return {
      {"filter", "FORWARD", {"-i", name, "-j", "ACCEPT"}},
      {"filter", "FORWARD", {"-o", name, "-j", "ACCEPT"}},
      {"nat", "POSTROUTING", {"-s", network, "-o", device, "-j", "MASQUERADE"}},
      {"filter", "INPUT", {"-p", "udp", "--dport", std::to_string(port), "-j", "ACCEPT"}},
  };
}

Rule AdminRule(int admin_port) {
  return {"filter", "INPUT", {"-p", "tcp", "--dport", std::to_string(admin_port), "-j", "ACCEPT"}};
}

Result<std::string> LookPath(const std::string& command) {
  // A name with a slash is returned as given, without checking that it exists.
  if (command.find('/') != std::string::npos) return command;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry, or no PATH at all, means the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + command;
    struct stat st {};
    // Any execute bit counts, and the first regular file found wins.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", command), ENOENT);
}

Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except the copies that dup2 makes onto 1 and
  // 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Error::FromErrno(e, "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must already be a path, such as the one LookPath
  // returns.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  CommandResult result;
  // The parent's write ends are closed just above; without that, Drain would never see end of
  // file.
  if (rc == 0) Drain(out_pipe[0], err_pipe[0], result.out, result.err);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (rc != 0) return Error::FromErrno(rc, "fork/exec " + argv[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR) return Error::FromErrno(errno, "wait " + argv[0]);
  // A signal becomes 128 plus its number, so a child killed by signal 9 reports 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

Result<RuleHandle> RuleHandle::New(const std::string& command) {
  auto path = LookPath(command);
  if (!path) return std::move(path).error();
  auto res = RunCommand({*path, "--version"});
  if (!res) return std::move(res).error();
  if (res->status != 0)
    return Error(fmt::format("running {}: exit status {}: {}", Bracketed({*path, "--version"}), res->status, res->err));
  // Arrays compare element by element: {1,8,7} allows --wait, while {1,4,3} does not because 3 <
  // 20.
  auto version = FindVersion(res->out);
  if (!version) return Error(fmt::format("could not get {} version from {}", command, text::Quote(res->out)));
  // --wait arrived in 1.4.20.
  return RuleHandle(*path, *version >= Version{1, 4, 20});
}

Status RuleHandle::Run(std::vector<std::string> argv) const {
  int lock_fd = -1;
  if (wait_) {
    argv.push_back("--wait");
  } else {
    // Old commands cannot wait for the xtables lock: take it ourselves if it is free.
    lock_fd = ::open("/var/run/xtables.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // If another process holds the lock, the command runs without it instead of waiting.
    if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock_fd);
      lock_fd = -1;
    }
  }
  auto res = RunCommand(argv);
  if (lock_fd >= 0) ::close(lock_fd);
  if (!res) return std::move(res).error();
  if (res->status != 0)
    return Error(fmt::format("running {}: exit status {}: {}", Bracketed(argv), res->status, res->err));
  return {};
}

Status RuleHandle::Insert(const Rule& rule) const {
  // Position 1 puts the rule at the head of the chain.
  std::vector<std::string> argv{path_, "-t", rule.table, "-I", rule.chain, "1"};
  argv.insert(argv.end(), rule.args.begin(), rule.args.end());
  return Run(std::move(argv));
}

Status RuleHandle::Delete(const Rule& rule) const {
  // -D with the full rule arguments deletes the first rule that matches them exactly.
  std::vector<std::string> argv{path_, "-t", rule.table, "-D", rule.chain};
  argv.insert(argv.end(), rule.args.begin(), rule.args.end());
  return Run(std::move(argv));
}

}  // namespace wgbox::wg
