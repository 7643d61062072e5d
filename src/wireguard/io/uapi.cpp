/*
 * Owns the per-device UAPI control socket. GetUAPI creates the socket directory and binds a Unix
 * stream socket at <dir>/<name>.sock, replacing a stale file but refusing one that still answers.
 * It then listens and hands the fd to a UapiListener together with an inotify watch on the file
 * and an eventfd. Accept polls all three, so it ends when Close writes the eventfd or when the
 * socket file disappears. UapiAcceptLoop calls Accept until it fails and serves each connection on
 * its own thread; on exit it shuts down and joins the connections that remain.
 */
#include "wireguard/io/uapi.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include "core/log.h"
#include "wireguard/device.h"
#include "wireguard/uapi.h"

namespace wgbox::wireguard {
namespace {

// Creates each prefix that ends at a slash, then the whole path; starting at 1 skips the empty
// prefix of an absolute path. For "/var/run/wireguard" it tries "/var", "/var/run" and the full
// path, and an existing directory is not an error.
Status MakeDirs(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) < 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir " + part);
  }
  return {};
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path minus one bytes, so the zeroed tail keeps the path
  // NUL-terminated.
  std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
  return sa;
}

bool SomeoneAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa = Address(path);
  // A successful connect means a live listener owns the file; a leftover file from a dead process
  // refuses the connection.
  bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return answered;
}

Result<int> BindSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, "socket");
  sockaddr_un sa = Address(path);
  // Under umask 077, bind creates the socket file with no group or other permission bits. errno is
  // saved before the umask is restored so the bind error is the one reported.
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = errno;
  ::umask(old);
  if (rc < 0) {
    ::close(fd);
    return Error::FromErrno(err, "listen unix " + path);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<UapiListener>> GetUAPI(std::string_view name) {
  std::string dir = kSocketDirectory;
  if (auto st = MakeDirs(dir); !st) return std::move(st).error();
  std::string path = dir + "/" + std::string(name) + ".sock";
  // The path and its terminating NUL must fit in sun_path, so a longer name fails here instead of
  // being silently cut short by Address.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return Error::FromErrno(ENAMETOOLONG, "listen unix " + path);
  auto fd = BindSocket(path);
  // Only an address-in-use error gets the stale-file handling: if no one answers, the file is
  // unlinked and bind is tried once more. Any other error, or a second failure, is returned.
  if (!fd && fd.error().code == EADDRINUSE) {
    if (SomeoneAnswers(path)) return Error("unix socket in use", EADDRINUSE);
    ::unlink(path.c_str());
    fd = BindSocket(path);
  }
  if (!fd) return std::move(fd).error();
  if (::listen(*fd, SOMAXCONN) < 0) {
    int err = errno;
    ::close(*fd);
    return Error::FromErrno(err, "listen unix " + path);
  }
  // An unlinked socket file changes its link count: IN_ATTRIB tells us it went away.
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // A failed inotify setup is not fatal: inotify_fd_ stays -1 and Accept polls only the socket and
  // the eventfd.
  if (in >= 0 && ::inotify_add_watch(in, path.c_str(), IN_ATTRIB | IN_DELETE_SELF) < 0) {
    ::close(in);
    in = -1;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<UapiListener>(new UapiListener(*fd, in, wake, std::move(path)));
}

UapiListener::UapiListener(int fd, int inotify_fd, int wake_fd, std::string path)
    : fd_(fd), inotify_fd_(inotify_fd), wake_fd_(wake_fd), path_(std::move(path)) {}

UapiListener::~UapiListener() {
  Close();
  ::close(fd_);
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  ::close(wake_fd_);
}

Result<int> UapiListener::Accept() {
  pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("use of closed network connection", EBADF);
    }
    if (::poll(fds, inotify_fd_ >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "accept");
    }
    // The eventfd is never read back, so after Close it stays readable and any later Accept also
    // fails here.
    if (fds[1].revents) return Error("use of closed network connection", EBADF);
    if (fds[2].revents) {
      char buf[4096];
      // The inotify fd is non-blocking, so this drains all queued events. Only an lstat that
      // reports ENOENT ends Accept; an attribute change such as a chmod keeps the listener
      // running.
      while (::read(inotify_fd_, buf, sizeof buf) > 0) {
      }
      struct stat st;
      if (::lstat(path_.c_str(), &st) < 0 && errno == ENOENT)
        return Error::FromErrno(ENOENT, "stat " + path_);
    }
    if (fds[0].revents) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return c;
      // These errors mean no connection was ready after all, for example a client that left
      // between poll and accept, so the loop polls again.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return Error::FromErrno(errno, "accept");
    }
  }
}

void UapiListener::Close() {
  {
    std::lock_guard lock(mu_);
    // The flag under mu_ makes a second Close return at once, so the wake and the unlink happen
    // only once.
    if (closed_) return;
    closed_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // Only our own socket file goes: another instance may have taken the name since.
  struct stat mine, file;
  if (::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &file) == 0 && S_ISSOCK(file.st_mode)) ::unlink(path_.c_str());
}

void ServeUapi(Device& device, int fd) {
  UapiSession session(device);
  char buf[4096];
  std::string out;
  for (;;) {
    // Reads of up to 4096 bytes are fed to the session as they arrive, so a request may span
    // several reads. A read of 0 means the peer closed.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.clear();
    bool keep = session.Feed(std::string_view(buf, static_cast<std::size_t>(n)), &out);
    std::size_t off = 0;
    while (off < out.size()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; after a
      // partial send the loop sends the rest.
      ssize_t w = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        keep = false;
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    if (!keep) break;
  }
}

void UapiAcceptLoop(UapiListener& listener, Device& device) {
  struct Conn {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // A list keeps each Conn at a fixed address, which the thread's lambda captures by reference
  // while other entries are added and erased.
  std::list<Conn> conns;
  // Joins only threads that already set done, so reaping never blocks accepting. Each fd is closed
  // after its join, so its number cannot be reused while the thread still reads it.
  auto reap = [&] {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        it->thread.join();
        ::close(it->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  };
  for (;;) {
    auto fd = listener.Accept();
    if (!fd) {
      log::Tracef("uapi Accept failed with error: {}", fd.error().message);
      break;
    }
    reap();
    Conn& c = conns.emplace_back();
    c.fd = *fd;
    c.thread = std::thread([&device, &c] {
      ServeUapi(device, c.fd);
      c.done = true;
    });
  }
  // A client that stays connected must not keep teardown waiting.
  for (auto& c : conns)
    if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
  // A thread still serving wakes from the shutdown with a read of 0 and returns; only after the
  // join is its fd released.
  for (auto& c : conns) {
    c.thread.join();
    ::close(c.fd);
  }
}

}  // namespace wgbox::wireguard
