// What the device reads and writes: a TUN device and a UDP bind, as
// interfaces, so tests can join two devices in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"
#include "wireguard/endpoint.h"

namespace wgbox::wireguard {

// One packet or datagram in a caller-owned buffer.
struct Packet {
  std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::size_t cap = 0;
  Endpoint endpoint;  // datagrams only: source on receive, destination on send
};

class Tun {
 public:
  virtual ~Tun() = default;
  virtual const std::string& Name() const = 0;
  virtual int Mtu() const = 0;
  // Fills up to batch.size() packets (data and cap given, len set); blocks
  // until one is there. Returns the count, 0 once closed, or -errno.
  virtual int Read(std::span<Packet> batch) = 0;
  virtual void Write(std::span<const Packet> batch) = 0;
  // Unblocks Read and releases the device. Idempotent.
  virtual void Close() = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Binds the port (0: the kernel picks one) and returns the port bound.
  virtual Result<std::uint16_t> Open(std::uint16_t port) = 0;
  virtual Status SetMark(std::uint32_t mark) = 0;
  // As Tun::Read, with the source endpoint of each datagram.
  virtual int Receive(std::span<Packet> batch) = 0;
  virtual void Send(std::span<const Packet> batch) = 0;
  // Unblocks Receive and closes the sockets until the next Open. Idempotent.
  virtual void Close() = 0;
};

}  // namespace wgbox::wireguard
