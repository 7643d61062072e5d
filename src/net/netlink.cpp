/*
 * Builds netlink requests, sends them on a bound netlink socket, gathers the messages of each
 * answer, and splits message and attribute streams. A MessageBuilder grows one buffer of
 * 4-byte-aligned pieces: the nlmsghdr, a family header, then the attributes. Socket::Request calls
 * Finish to fill in the length and a new sequence number, sends the buffer, then reads until
 * NLMSG_DONE or the acknowledgement. Replies are copied into Message objects. Their attributes are
 * later parsed as spans into that payload, so a Message must outlive its Attrs.
 */
#include "net/netlink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace wgbox::netlink {

std::string Attr::Str() const {
  std::string_view s(reinterpret_cast<const char*>(payload.data()), payload.size());
  // Stops at the first NUL, or at the end of the payload when there is none.
  return std::string(s.substr(0, s.find('\0')));
}

Result<std::vector<Attr>> ParseAttrs(Bytes data) {
  std::vector<Attr> out;
  while (data.size() >= NLA_HDRLEN) {
    nlattr h;
    std::memcpy(&h, data.data(), sizeof h);
    // nla_len counts the 4-byte header but not the padding. A value below the header size, or one
    // running past the end of the stream, is malformed.
    if (h.nla_len < NLA_HDRLEN || h.nla_len > data.size()) return Error("netlink: malformed attribute");
    out.push_back({static_cast<std::uint16_t>(h.nla_type & NLA_TYPE_MASK),
                   data.subspan(NLA_HDRLEN, h.nla_len - NLA_HDRLEN)});
    // Steps over the padding to the next 4-byte boundary, and the min lets the last attribute
    // leave the padding out. Example: nla_len 5 carries one byte and advances 8.
    data = data.subspan(std::min<std::size_t>(NLA_ALIGN(h.nla_len), data.size()));
  }
  // Leftover bytes too few for a header are an error here, whereas SplitMessages ignores them.
  if (!data.empty()) return Error("netlink: malformed attribute");
  return out;
}

MessageBuilder::MessageBuilder(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  // The header goes in with length and sequence 0; Finish fills in both once the message is
  // complete.
  Append(&h, sizeof h);
}

void MessageBuilder::Append(const void* data, std::size_t len) {
  auto p = static_cast<const std::uint8_t*>(data);
  if (len) buf_.insert(buf_.end(), p, p + len);
  // Every piece is padded, so buf_ always ends on a 4-byte boundary and the next header starts
  // aligned.
  Align();
}

void MessageBuilder::Align() { buf_.resize(NLMSG_ALIGN(buf_.size()), 0); }

MessageBuilder& MessageBuilder::Put(std::uint16_t type, const void* data, std::size_t len) {
  nlattr h{};
  // nla_len covers the header and payload but not the padding that Append adds. PutStr of "wg0"
  // stores 8 and occupies 8 bytes; a one-byte value stores 5 and occupies 8.
  h.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len);
  h.nla_type = type;
  auto p = reinterpret_cast<const std::uint8_t*>(&h);
  buf_.insert(buf_.end(), p, p + sizeof h);
  Append(data, len);
  return *this;
}

MessageBuilder& MessageBuilder::PutStr(std::uint16_t type, std::string_view s) {
  std::string z(s);
  return Put(type, z.c_str(), z.size() + 1);
}

std::size_t MessageBuilder::BeginNested(std::uint16_t type) {
  std::size_t off = buf_.size();
  // An empty attribute is written now and its length is patched by EndNested; the returned offset
  // points at its nla_len.
  Put(static_cast<std::uint16_t>(type | NLA_F_NESTED), nullptr, 0);
  return off;
}

void MessageBuilder::EndNested(std::size_t offset) {
  // The length runs from the nested header to the current end, so it includes the inner attributes
  // and their padding. The copy overwrites only nla_len, the first field of nlattr.
  auto len = static_cast<std::uint16_t>(buf_.size() - offset);
  std::memcpy(buf_.data() + offset, &len, sizeof len);
}

Bytes MessageBuilder::Finish(std::uint32_t seq) {
  nlmsghdr h;
  std::memcpy(&h, buf_.data(), sizeof h);
  h.nlmsg_len = static_cast<std::uint32_t>(buf_.size());
  h.nlmsg_seq = seq;
  std::memcpy(buf_.data(), &h, sizeof h);
  // The returned span points into buf_, so it stays valid only while the builder lives and is not
  // changed.
  return buf_;
}

Result<std::vector<Message>> SplitMessages(Bytes data) {
  std::vector<Message> out;
  // Every message is kept, NLMSG_ERROR and NLMSG_DONE included, and sequence numbers are not
  // checked.
  while (data.size() >= NLMSG_HDRLEN) {
    nlmsghdr h;
    std::memcpy(&h, data.data(), sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > data.size()) return Error("netlink: malformed message");
    Message m;
    m.type = h.nlmsg_type;
    m.flags = h.nlmsg_flags;
    m.payload.assign(data.begin() + NLMSG_HDRLEN, data.begin() + h.nlmsg_len);
    out.push_back(std::move(m));
    data = data.subspan(std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), data.size()));
  }
  return out;
}

Result<Socket> Socket::Open(int protocol) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Error::FromErrno(errno, "netlink socket");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  socklen_t len = sizeof sa;
  // Binding with port id 0 lets the kernel choose one. getsockname reads it back, and Request
  // matches each reply's nlmsg_pid against it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno(err, "netlink bind");
  }
  int one = 1;
  // Extended acks give the kernel's reason text; harmless where unsupported.
  ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  return Socket(fd, sa.nl_pid);
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<Message>> Socket::Request(MessageBuilder& msg) {
  std::uint32_t seq = NextSeq();
  Bytes req = msg.Finish(seq);
  nlmsghdr head;
  std::memcpy(&head, req.data(), sizeof head);
  // NLM_F_DUMP is made of two bits, so both must be set for the request to count as a dump.
  const bool dump = (head.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (!dump) {
    head.nlmsg_flags |= NLM_F_ACK;
    // The flag is written into the builder's own buffer, which req spans, so the bytes sent carry
    // NLM_F_ACK.
    std::memcpy(const_cast<std::uint8_t*>(req.data()), &head, sizeof head);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Error::FromErrno(errno, "netlink send");

  std::vector<Message> out;
  // The buffer starts at 64 KiB, grows when a datagram is larger, and is never shrunk.
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    // Peek at the size first: a dump chunk may exceed any fixed buffer.
    ssize_t n = ::recv(fd_, buf.data(), 0, MSG_PEEK | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "netlink receive");
    }
    // With MSG_TRUNC the peek reports the full datagram length, and that length sizes the buffer
    // for the real read below.
    if (static_cast<std::size_t>(n) > buf.size()) buf.resize(static_cast<std::size_t>(n));
    sockaddr_nl from{};
    socklen_t fromlen = sizeof from;
    n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "netlink receive");
    }
    if (from.nl_pid != 0) continue;  // not from the kernel
    Bytes data(buf.data(), static_cast<std::size_t>(n));
    while (data.size() >= NLMSG_HDRLEN) {
      nlmsghdr h;
      std::memcpy(&h, data.data(), sizeof h);
      if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > data.size()) return Error("netlink: malformed message");
      // Every message in the answer must carry this request's sequence number and the socket's
      // port id. A message that does not ends the request with an error instead of being skipped.
      if (h.nlmsg_seq != seq || h.nlmsg_pid != pid_) return Error("netlink: reply to another request");
      Bytes payload = data.subspan(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
      data = data.subspan(std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), data.size()));
      if (h.nlmsg_type == NLMSG_DONE) {
        // A dump may end with an error code in place of the usual zero.
        int code = 0;
        if (payload.size() >= sizeof code) std::memcpy(&code, payload.data(), sizeof code);
        if (code < 0) return Error::FromErrno(-code);
        return out;
      }
      if (h.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr e{};
        std::memcpy(&e, payload.data(), std::min(sizeof e, payload.size()));
        if (e.error != 0) return Error::FromErrno(-e.error);
        // An error code of 0 is the acknowledgement. It ends a plain request, returning any data
        // messages read before it; inside a dump it is passed over.
        if (!dump) return out;
        continue;
      }
      Message m;
      m.type = h.nlmsg_type;
      m.flags = h.nlmsg_flags;
      m.payload.assign(payload.begin(), payload.end());
      out.push_back(std::move(m));
    }
  }
}

}  // namespace wgbox::netlink
