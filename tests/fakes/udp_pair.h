// An in-memory UDP network joining fake binds by endpoint. Every datagram is
// recorded; the test can drop traffic, move a bind to another address and
// replay recorded datagrams. Receive never blocks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wireguard/transport.h"

namespace wgbox::testing {

struct Datagram {
  wireguard::Endpoint from, to;
  std::vector<std::uint8_t> bytes;
  std::uint32_t type() const { return bytes.empty() ? 0 : bytes[0]; }
};

class FakeNetwork {
 public:
  std::mutex mu;
  std::map<std::string, std::deque<Datagram>> inboxes;  // by destination endpoint text
  std::vector<Datagram> log;
  bool drop = false;
  std::uint16_t next_port = 40000;

  void Deliver(Datagram d) {
    std::lock_guard lock(mu);
    log.push_back(d);
    if (drop) return;
    auto it = inboxes.find(d.to.ToString());
    if (it != inboxes.end()) it->second.push_back(std::move(d));
  }
  // Datagrams of a type seen so far, from one sender when given.
  int Count(std::uint32_t type, std::optional<wireguard::Endpoint> from = std::nullopt) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& d : log) n += d.type() == type && (!from || d.from == *from);
    return n;
  }
};

class FakeBind final : public wireguard::Bind {
 public:
  FakeBind(std::shared_ptr<FakeNetwork> net, net::IPAddr ip) : net_(std::move(net)), ip_(ip) {}

  Result<std::uint16_t> Open(std::uint16_t port) override {
    std::lock_guard lock(net_->mu);
    if (!port) port = net_->next_port++;
    self_ = wireguard::Endpoint{ip_, port};
    net_->inboxes[self_.ToString()];
    return port;
  }
  Status SetMark(std::uint32_t) override { return {}; }
  int Receive(std::span<wireguard::Packet> batch) override {
    std::lock_guard lock(net_->mu);
    auto& inbox = net_->inboxes[self_.ToString()];
    int n = 0;
    while (n < static_cast<int>(batch.size()) && !inbox.empty()) {
      auto& d = inbox.front();
      std::copy(d.bytes.begin(), d.bytes.end(), batch[n].data);
      batch[n].len = d.bytes.size();
      batch[n].endpoint = d.from;
      inbox.pop_front();
      ++n;
    }
    return n;
  }
  void Send(std::span<const wireguard::Packet> batch) override {
    for (const auto& p : batch)
      net_->Deliver(Datagram{self_, p.endpoint, std::vector<std::uint8_t>(p.data, p.data + p.len)});
  }
  void Close() override {}

  // Moves the bind to a new address, keeping its port (a roaming peer).
  void MoveTo(net::IPAddr ip) {
    std::lock_guard lock(net_->mu);
    auto node = net_->inboxes.extract(self_.ToString());
    ip_ = ip;
    self_.ip = ip;
    node.key() = self_.ToString();
    net_->inboxes.insert(std::move(node));
  }
  wireguard::Endpoint self() const { return self_; }

 private:
  std::shared_ptr<FakeNetwork> net_;
  net::IPAddr ip_;
  wireguard::Endpoint self_;
};

}  // namespace wgbox::testing
