/*
 * Opens a Linux TUN interface, sets its MTU and moves packet batches between it and the caller. An
 * eventfd lets Close wake a reader blocked in poll. Reads and writes hold the shared mutex
 * together, while Close takes it exclusively, so the descriptor is not closed during a read or
 * write in progress.
 */
#include "wireguard/io/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

namespace wgbox::wireguard {

inline constexpr char kTunPath[] = "/dev/net/tun";

Result<std::unique_ptr<TunDevice>> TunDevice::Create(std::string_view name, int mtu) {
  // The zeroed ifreq supplies the terminating NUL, so the name must be shorter than IFNAMSIZ.
  if (name.size() >= IFNAMSIZ) return Error::FromErrno(EINVAL);
  int fd = ::open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno(errno, fmt::format("open {}", kTunPath));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno(err);
  }
  // The kernel writes back the name it actually gave the interface, which can differ from the
  // request, for example when the request was empty.
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  // SIOCSIFMTU is an interface ioctl issued on an ordinary datagram socket, not on the TUN
  // descriptor.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq mreq{};
  std::memcpy(mreq.ifr_name, actual.data(), actual.size());
  mreq.ifr_mtu = mtu;
  int err = sock < 0 ? errno : (::ioctl(sock, SIOCSIFMTU, &mreq) < 0 ? errno : 0);
  if (sock >= 0) ::close(sock);
  if (err) {
    ::close(fd);
    return Error::FromErrno(err, "failed to set MTU");
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    err = errno;
    ::close(fd);
    return Error::FromErrno(err, "eventfd");
  }
  return std::unique_ptr<TunDevice>(new TunDevice(fd, wake, std::move(actual), mtu));
}

TunDevice::TunDevice(int fd, int wake_fd, std::string name, int mtu)
    : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), mtu_(mtu) {}

TunDevice::~TunDevice() {
  Close();
  ::close(wake_fd_);
}

int TunDevice::Read(std::span<Packet> batch) {
  // Checked before taking the lock so that reads started after Close return at once instead of
  // waiting on it.
  if (closing_) return 0;
  std::shared_lock lock(mu_);
  if (closed_) return 0;
  int n = 0;
  // Read first and poll only when nothing is queued: under load that saves a
  // system call per batch.
  while (n < static_cast<int>(batch.size())) {
    Packet& p = batch[n];
    ssize_t r = ::read(fd_, p.data, p.cap);
    if (r >= 0) {
      p.len = static_cast<std::size_t>(r);
      ++n;
      continue;
    }
    if (errno == EINTR) continue;
    // A hard error after some packets returns the count read so far; the error is reported only
    // when nothing was read.
    if (errno != EAGAIN) return n ? n : -errno;
    // EAGAIN with packets already in hand ends the batch rather than blocking.
    if (n) break;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return -errno;
    // Any event on the wake descriptor means Close was called, so the read reports nothing, as on
    // a closed device.
    if (fds[1].revents) return 0;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return -EIO;
  }
  return n;
}

void TunDevice::Write(std::span<const Packet> batch) {
  std::shared_lock lock(mu_);
  if (closed_) return;
  for (const Packet& p : batch) {
    // A full queue drops the packet, as a network would.
    while (::write(fd_, p.data, p.len) < 0 && errno == EINTR) {
    }
  }
}

void TunDevice::Close() {
  // The flag and the wake-up come before the exclusive lock because a reader blocked in poll holds
  // mu_ shared, and Close would otherwise wait on it forever.
  closing_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  ::close(fd_);
}

}  // namespace wgbox::wireguard
