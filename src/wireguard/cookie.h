// mac1/mac2 and cookie replies (the WireGuard paper, section 5.4.7): the
// responder's checker and each peer's generator.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/clock.h"
#include "core/secret.h"
#include "crypto/keytext.h"
#include "wireguard/endpoint.h"
#include "wireguard/messages.h"

namespace wgbox::wireguard {

// Checks the macs of handshake messages sent to this device and answers with
// cookie replies while under load. Thread-safe.
class CookieChecker {
 public:
  explicit CookieChecker(const Clock& clock) : clock_(clock) {}
  // Keys derive from the device's public key; unset (all zero) when the device has none.
  void Init(const crypto::Key& device_public);

  // msg is a whole handshake message whose last 32 bytes are its MacPair.
  bool CheckMac1(const std::uint8_t* msg, std::size_t len) const;
  bool CheckMac2(const std::uint8_t* msg, std::size_t len, const Endpoint& src);
  void CreateReply(MessageCookieReply* out, const std::uint8_t* msg, std::size_t len, std::uint32_t receiver_index,
                   const Endpoint& src);

 private:
  void MakeCookie(std::uint8_t out[kCookieLen], const Endpoint& src);

  const Clock& clock_;
  mutable std::mutex mu_;
  Secret<32> mac1_key_;
  Secret<32> cookie_key_;
  Secret<32> secret_;
  MonoTime secret_birth_{};
  bool secret_set_ = false;
};

// Adds macs to this peer's outgoing handshake messages and takes in the
// cookies the peer sends back. Guarded by the peer's lock.
class CookieGenerator {
 public:
  void Init(const crypto::Key& remote_public);
  void AddMacs(std::uint8_t* msg, std::size_t len, MonoTime now);
  bool ConsumeReply(const MessageCookieReply& reply, MonoTime now);

 private:
  Secret<32> mac1_key_;
  Secret<32> cookie_key_;
  Secret<kCookieLen> cookie_;
  MonoTime cookie_birth_{};
  bool have_cookie_ = false;
  std::uint8_t last_mac1_[16] = {};
  bool have_sent_mac1_ = false;
};

}  // namespace wgbox::wireguard
