// Fixed-size secret bytes that wipe themselves when they go away.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace wgbox {

template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { Wipe(); }

  void Wipe() { OPENSSL_cleanse(bytes_.data(), N); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

  // Constant time: secrets are never compared with memcmp.
  bool Equals(const Secret& o) const { return CRYPTO_memcmp(bytes_.data(), o.bytes_.data(), N) == 0; }
  bool IsZero() const {
    std::uint8_t acc = 0;
    for (auto b : bytes_) acc |= b;
    return acc == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace wgbox
