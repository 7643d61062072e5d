// The default UDP transport: one dual-stack socket (IPv4 through mapped
// addresses; IPv4 only where IPv6 is missing), batched with recvmmsg/sendmmsg.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "wireguard/transport.h"

namespace wgbox::wireguard {

class UdpBind final : public Bind {
 public:
  UdpBind();
  ~UdpBind() override;

  Result<std::uint16_t> Open(std::uint16_t port) override;
  Status SetMark(std::uint32_t mark) override;
  int Receive(std::span<Packet> batch) override;
  void Send(std::span<const Packet> batch) override;
  void Close() override;

 private:
  std::shared_mutex mu_;  // socket use holds it shared; Open and Close exclusive
  int fd_ = -1;
  int family_ = 0;
  int wake_fd_;
  // Set before Close waits for mu_, so a busy receiver lets go instead of starving it.
  std::atomic<bool> closing_{false};
  // Per-call message arrays; Receive and Send each run on one thread at a time.
  struct Scratch {
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iovs;
    std::vector<sockaddr_in6> addrs;
  };
  Scratch recv_, send_;
  std::mutex send_mu_;
};

}  // namespace wgbox::wireguard
