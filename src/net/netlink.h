// A small typed netlink layer: message building with nested attributes, an
// attribute parser, and a socket that runs one request to its end (dump or ack).
// Attributes are in host byte order, as the kernel speaks them.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace wgbox::netlink {

using Bytes = std::span<const std::uint8_t>;

struct Attr {
  std::uint16_t type = 0;  // NLA_F_NESTED and NLA_F_NET_BYTEORDER cleared
  Bytes payload;

  std::uint8_t U8() const { return payload.size() >= 1 ? payload[0] : 0; }
  std::uint16_t U16() const { return Read<std::uint16_t>(); }
  std::uint32_t U32() const { return Read<std::uint32_t>(); }
  std::uint64_t U64() const { return Read<std::uint64_t>(); }
  // The text up to the first NUL (the kernel NUL-terminates strings).
  std::string Str() const;

 private:
  template <class T>
  T Read() const {
    T v{};
    if (payload.size() >= sizeof v) std::memcpy(&v, payload.data(), sizeof v);
    return v;
  }
};

// Splits an attribute stream; an attribute that overruns the stream is an error.
Result<std::vector<Attr>> ParseAttrs(Bytes data);

class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t type, std::uint16_t flags);

  // The family header that follows nlmsghdr (rtmsg, ifinfomsg, genlmsghdr, ...).
  template <class T>
  MessageBuilder& Header(const T& h) {
    Append(&h, sizeof h);
    return *this;
  }
  MessageBuilder& Put(std::uint16_t type, const void* data, std::size_t len);
  MessageBuilder& PutU8(std::uint16_t type, std::uint8_t v) { return Put(type, &v, 1); }
  MessageBuilder& PutU16(std::uint16_t type, std::uint16_t v) { return Put(type, &v, 2); }
  MessageBuilder& PutU32(std::uint16_t type, std::uint32_t v) { return Put(type, &v, 4); }
  MessageBuilder& PutU64(std::uint16_t type, std::uint64_t v) { return Put(type, &v, 8); }
  MessageBuilder& PutFlag(std::uint16_t type) { return Put(type, nullptr, 0); }
  MessageBuilder& PutStr(std::uint16_t type, std::string_view s);  // NUL-terminated

  // Opens a nested attribute (NLA_F_NESTED set); returns its offset for EndNested.
  std::size_t BeginNested(std::uint16_t type);
  void EndNested(std::size_t offset);

  std::size_t size() const { return buf_.size(); }
  // Drops everything after the first `size` bytes: takes back attributes that
  // made the message too large.
  void Truncate(std::size_t size) { buf_.resize(size); }
  // Fills in length and sequence number; the builder keeps the bytes.
  Bytes Finish(std::uint32_t seq);

 private:
  void Append(const void* data, std::size_t len);
  void Align();
  std::vector<std::uint8_t> buf_;
};

struct Message {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::vector<std::uint8_t> payload;  // after nlmsghdr

  // The family header at the start of the payload, and the attributes after it.
  template <class T>
  T FamilyHeader() const {
    T h{};
    std::memcpy(&h, payload.data(), std::min(sizeof h, payload.size()));
    return h;
  }
  template <class T>
  Result<std::vector<Attr>> Attrs() const {
    constexpr std::size_t off = NLMSG_ALIGN(sizeof(T));
    if (payload.size() < off) return Error("netlink: message too short");
    return ParseAttrs(Bytes(payload).subspan(off));
  }
};

class Socket {
 public:
  static Result<Socket> Open(int protocol);
  Socket(Socket&& o) noexcept : fd_(o.fd_), pid_(o.pid_), seq_(o.seq_) { o.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  ~Socket();

  // Sends one request and reads every message of its answer. A dump (NLM_F_DUMP)
  // ends at NLMSG_DONE; otherwise the request is sent with NLM_F_ACK and ends at
  // the acknowledgement. NLMSG_ERROR with an error code becomes an Error with that
  // errno; a message with another sequence number or port id fails the request.
  Result<std::vector<Message>> Request(MessageBuilder& msg);

  std::uint32_t NextSeq() { return ++seq_; }

 private:
  explicit Socket(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  std::uint32_t pid_ = 0;
  std::uint32_t seq_ = 0;
};

// Parses a buffer of netlink messages as a receive returns them.
Result<std::vector<Message>> SplitMessages(Bytes data);

// Calls fn(header, attrs) for each message of `type` in an answer, T being its
// family header. Attributes that do not parse, or an error fn returns, end the walk.
template <class T, class Fn>
Status EachMessage(const std::vector<Message>& msgs, std::uint16_t type, Fn&& fn) {
  for (const auto& m : msgs) {
    if (m.type != type) continue;
    auto attrs = m.Attrs<T>();
    if (!attrs) return std::move(attrs).error();
    if (Status st = fn(m.FamilyHeader<T>(), *attrs); !st) return st;
  }
  return {};
}

}  // namespace wgbox::netlink
