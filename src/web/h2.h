// The server side of one HTTP/2 connection over nghttp2, with no I/O: bytes
// in, completed requests out; responses in, bytes out. The connection code
// moves the bytes and runs the handlers.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "web/http.h"


namespace wgbox::web {

class H2Session {
 public:
  struct Incoming {
    std::int32_t stream_id = 0;
    Request request;
    int refused = 0;  // 413 or 431: answer with this status without running a handler
  };

  // `remote` and `tls` are copied into every request.
  H2Session(std::string remote, bool tls);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Feeds bytes from the peer. An error means the connection is broken; the
  // GOAWAY that says so is still queued for Drain.
  Status Receive(const std::uint8_t* data, std::size_t len);
  // Requests completed (or refused) since the last call.
  std::vector<Incoming> TakeRequests();
  void Respond(std::int32_t stream_id, Response res);
  // Appends the bytes ready to go to the peer.
  Status Drain(std::string& out);
  // Neither side has anything more to say.
  bool Done() const;

 private:
  struct Stream {
    Request request;
    std::size_t header_bytes = 0;
    int refused = 0;
    bool delivered = false;
  };
  struct Outgoing {
    Response response;
    std::size_t offset = 0;
  };

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* self);
  static int OnData(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                    std::size_t len, void* self);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self);
  static ssize_t ReadBody(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* data_flags, nghttp2_data_source* source, void* self);

  void Deliver(std::int32_t stream_id, Stream& s);

  nghttp2_session* session_ = nullptr;
  std::string remote_;
  bool tls_;
  std::map<std::int32_t, Stream> streams_;
  std::map<std::int32_t, Outgoing> outgoing_;  // bodies stay here until their stream closes
  std::vector<Incoming> ready_;
};

}  // namespace wgbox::web
