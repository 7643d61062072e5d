/*
 * Carries the device's UDP traffic over one socket. It prefers an IPv6 socket with IPV6_V6ONLY
 * off, so IPv4 peers travel as mapped addresses, and falls back to IPv4 when the kernel lacks
 * IPv6. Receive and Send move whole batches with recvmmsg and sendmmsg while holding mu_ shared;
 * Open and Close take it exclusively to replace or close the fd. Close sets closing_ and writes
 * the eventfd before locking, so a Receive blocked in poll returns 0 and releases its lock. Open
 * drains that eventfd and clears closing_ before the socket is used again.
 */
#include "wireguard/io/udp_bind.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

namespace wgbox::wireguard {
namespace {

// 4 << 20 is 4,194,304 bytes, asked for both the receive and the send buffer.
constexpr int kSocketBuffer = 4 << 20;

void ToSockaddr(const Endpoint& ep, int family, sockaddr_in6* out, socklen_t* len) {
  std::memset(out, 0, sizeof *out);
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ep.port);
    // For an IPv4-only socket the endpoint is written as sockaddr_in; a sockaddr_in6 is used as
    // storage large enough for either family.
    if (auto v4 = ep.ip.To4()) std::memcpy(&sin->sin_addr, v4->bytes.data(), 4);
    *len = sizeof(sockaddr_in);
    return;
  }
  out->sin6_family = AF_INET6;
  out->sin6_port = htons(ep.port);
  // To16 gives an IPv4 endpoint its mapped form so the dual-stack socket can reach it.
  net::IPAddr a = ep.ip.To16();
  std::memcpy(&out->sin6_addr, a.bytes.data(), 16);
  *len = sizeof(sockaddr_in6);
}

Endpoint FromSockaddr(const sockaddr_in6& sa) {
  Endpoint ep;
  if (sa.sin6_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(sa);
    ep.ip = net::IPAddr::FromBytes(reinterpret_cast<const std::uint8_t*>(&sin.sin_addr), 4);
    ep.port = ntohs(sin.sin_port);
    return ep;
  }
  ep.ip = net::IPAddr::FromBytes(reinterpret_cast<const std::uint8_t*>(&sa.sin6_addr), 16);
  // Mapped addresses reported by the dual-stack socket become 4-byte IPv4 addresses again, so an
  // IPv4 peer's endpoint has the same form whichever socket family carried it.
  if (auto v4 = ep.ip.To4()) ep.ip = *v4;
  ep.port = ntohs(sa.sin6_port);
  return ep;
}

void SetBuffers(int fd) {
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // The FORCE options may exceed the system maximum but need privilege. If one fails, the plain
    // option is set instead, which the kernel caps at that maximum.
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) < 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

}  // namespace

UdpBind::UdpBind() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UdpBind::~UdpBind() {
  Close();
  ::close(wake_fd_);
}

Result<std::uint16_t> UdpBind::Open(std::uint16_t port) {
  Close();
  std::unique_lock lock(mu_);
  std::uint64_t drain;
  // Close left the eventfd readable; without draining it, the first poll in Receive would wake at
  // once and return 0.
  while (::read(wake_fd_, &drain, sizeof drain) > 0) {
  }
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int family = AF_INET6;
  if (fd < 0 && errno == EAFNOSUPPORT) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    family = AF_INET;
  }
  if (fd < 0) return Error::FromErrno(errno, "listen udp");
  sockaddr_in6 sa{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    len = sizeof sa;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&sa);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno(err, fmt::format("listen udp :{}", port));
  }
  len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  SetBuffers(fd);
  fd_ = fd;
  family_ = family;
  closing_ = false;
  return FromSockaddr(sa).port;
}

Status UdpBind::SetMark(std::uint32_t mark) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return {};
  if (::setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) return Error::FromErrno(errno, "set fwmark");
  return {};
}

int UdpBind::Receive(std::span<Packet> batch) {
  // Checked before locking, so a loop calling Receive stops taking the shared lock once Close is
  // waiting for the exclusive one.
  if (closing_) return 0;
  std::shared_lock lock(mu_);
  if (fd_ < 0) return 0;
  Scratch& s = recv_;
  s.msgs.resize(batch.size());
  s.iovs.resize(batch.size());
  s.addrs.resize(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    s.iovs[i] = iovec{batch[i].data, batch[i].cap};
    s.msgs[i] = mmsghdr{};
    s.msgs[i].msg_hdr.msg_iov = &s.iovs[i];
    s.msgs[i].msg_hdr.msg_iovlen = 1;
    s.msgs[i].msg_hdr.msg_name = &s.addrs[i];
    // msg_namelen is reset on every call because recvmmsg overwrites it with the size of each
    // sender's address.
    s.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
  }
  int n;
  // Receive first and poll only when nothing is queued.
  while ((n = ::recvmmsg(fd_, s.msgs.data(), static_cast<unsigned>(batch.size()), MSG_DONTWAIT, nullptr)) < 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -errno;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A hard error returns -errno and a wake from Close returns 0. When the socket turns readable,
    // the loop tries recvmmsg again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return -errno;
    if (fds[1].revents) return 0;
  }
  for (int i = 0; i < n; ++i) {
    batch[i].len = s.msgs[i].msg_len;
    batch[i].endpoint = FromSockaddr(s.addrs[i]);
  }
  return n;
}

void UdpBind::Send(std::span<const Packet> batch) {
  std::shared_lock lock(mu_);
  if (fd_ < 0 || batch.empty()) return;
  // The shared lock lets Send run beside Receive; send_mu_ keeps two senders from filling the same
  // send_ arrays.
  std::lock_guard sl(send_mu_);
  Scratch& s = send_;
  s.msgs.resize(batch.size());
  s.iovs.resize(batch.size());
  s.addrs.resize(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    socklen_t len;
    ToSockaddr(batch[i].endpoint, family_, &s.addrs[i], &len);
    s.iovs[i] = iovec{batch[i].data, batch[i].len};
    s.msgs[i] = mmsghdr{};
    s.msgs[i].msg_hdr.msg_iov = &s.iovs[i];
    s.msgs[i].msg_hdr.msg_iovlen = 1;
    s.msgs[i].msg_hdr.msg_name = &s.addrs[i];
    s.msgs[i].msg_hdr.msg_namelen = len;
  }
  std::size_t done = 0;
  while (done < batch.size()) {
    int n = ::sendmmsg(fd_, s.msgs.data() + done, static_cast<unsigned>(batch.size() - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{fd_, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
        continue;
      }
      // sendmmsg fails only when the first remaining message fails, so stepping past one drops
      // that datagram alone. Example: with 5 messages, a call that stops at a bad third returns 2;
      // the next call fails and done goes from 2 to 3.
      ++done;  // an unreachable destination loses that datagram only
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
}

void UdpBind::Close() {
  closing_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  std::unique_lock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace wgbox::wireguard
