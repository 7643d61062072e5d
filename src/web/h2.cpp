/*
 * Drives an nghttp2 server session from memory buffers. Receive feeds peer bytes to the library,
 * whose callbacks build one Request per stream in streams_ and queue it on ready_ once it is
 * complete or refused; TakeRequests hands the queue out. Respond submits a reply whose body waits
 * in outgoing_ while ReadBody slices it into DATA frames during Drain, which collects the bytes to
 * send. A closing stream drops its entries from both maps. Oversized headers or bodies mark the
 * stream refused with 431 or 413 and leave the connection open.
 */
#include "web/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/text.h"

namespace wgbox::web {
namespace {

// HTTP/2 counts each field as name + value + 32 toward the header list size.
constexpr std::size_t kFieldOverhead = 32;

bool IsConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

}  // namespace

// Every callback gets `this` as its user data, which is why the class cannot be copied. The
// initial SETTINGS frame caps concurrent streams at 100 and advertises the header list limit; it
// is sent on the first Drain.
H2Session::H2Session(std::string remote, bool tls) : remote_(std::move(remote)), tls_(tls) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      cb, &H2Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(
      cb, &H2Session::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cb, &H2Session::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::OnClose);
  nghttp2_session_server_new(&session_, cb, this);
  nghttp2_session_callbacks_del(cb);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

H2Session::~H2Session() { nghttp2_session_del(session_); }

// Only a request HEADERS frame creates a stream entry. Trailer blocks reuse the existing entry.
int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* h = static_cast<H2Session*>(self);
  Stream& s = h->streams_[frame->hd.stream_id];
  s.request.remote = h->remote_;
  s.request.tls = h->tls_;
  return 0;
}

// Counts every field, pseudo-headers included, as name + value + 32, so a 10-byte name with a
// 100-byte value adds 142. Past the limit each later field is dropped, but the stream is still
// delivered with 431. ":authority" becomes Host, and other pseudo-headers such as ":scheme" are
// not kept.
int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                        const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
  auto* h = static_cast<H2Session*>(self);
  auto it = h->streams_.find(frame->hd.stream_id);
  if (it == h->streams_.end()) return 0;
  Stream& s = it->second;
  s.header_bytes += namelen + valuelen + kFieldOverhead;
  if (s.header_bytes > kMaxHeaderBytes) {
    s.refused = 431;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s.request.method = std::move(v);
  } else if (n == ":path") {
    if (!s.request.SetTarget(v)) s.refused = 400;
  } else if (n == ":authority") {
    s.request.headers.Add("Host", std::move(v));
  } else if (!n.starts_with(':')) {
    s.request.headers.Add(std::string(n), std::move(v));
  }
  return 0;
}

// A refused stream discards its body bytes. Going over the limit delivers the 413 at once, before
// END_STREAM, so the reply can go out while the peer is still sending.
int H2Session::OnData(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                      std::size_t len, void* self) {
  auto* h = static_cast<H2Session*>(self);
  auto it = h->streams_.find(stream_id);
  if (it == h->streams_.end() || it->second.refused) return 0;
  Stream& s = it->second;
  if (s.request.body.size() + len > kMaxBodyBytes) {
    s.refused = 413;
    s.request.body.clear();
    h->Deliver(stream_id, s);
    return 0;
  }
  s.request.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// At the end of the header block, a numeric Content-Length over kMaxBodyBytes or an earlier 400 or
// 431 delivers the stream at once; otherwise END_STREAM delivers it. Deliver ignores repeat calls,
// so a stream is never queued twice.
int H2Session::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* h = static_cast<H2Session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = h->streams_.find(frame->hd.stream_id);
  if (it == h->streams_.end()) return 0;
  Stream& s = it->second;
  if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
    // A declared length over the limit is refused before any of the body is kept.
    std::string_view cl = s.request.headers.Get("content-length");
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (!cl.empty() && ec == std::errc() && end == cl.data() + cl.size() && n > kMaxBodyBytes) s.refused = 413;
    if (s.refused) h->Deliver(frame->hd.stream_id, s);
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) h->Deliver(frame->hd.stream_id, s);
  return 0;
}

// Moves the request out and leaves the Stream holding an empty one; the delivered flag keeps that
// empty request from being queued again.
void H2Session::Deliver(std::int32_t stream_id, Stream& s) {
  if (s.delivered) return;
  s.delivered = true;
  ready_.push_back({stream_id, std::move(s.request), s.refused});
}

// nghttp2 calls this when a stream ends or is reset. Erasing outgoing_ here is what frees a
// response body once its last frame has gone.
int H2Session::OnClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* self) {
  auto* h = static_cast<H2Session*>(self);
  h->streams_.erase(stream_id);
  h->outgoing_.erase(stream_id);
  return 0;
}

// Copies the next slice of the stored body and sets EOF on the last slice. When the stream has no
// stored body, it sets EOF at once with no data.
ssize_t H2Session::ReadBody(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* data_flags, nghttp2_data_source*, void* self) {
  auto* h = static_cast<H2Session*>(self);
  auto it = h->outgoing_.find(stream_id);
  if (it == h->outgoing_.end()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  Outgoing& o = it->second;
  std::size_t n = std::min(length, o.response.body.size() - o.offset);
  std::memcpy(buf, o.response.body.data() + o.offset, n);
  o.offset += n;
  if (o.offset == o.response.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

Status H2Session::Receive(const std::uint8_t* data, std::size_t len) {
  auto n = nghttp2_session_mem_recv(session_, data, len);
  if (n < 0) return Error(nghttp2_strerror(static_cast<int>(n)));
  return Status();
}

std::vector<H2Session::Incoming> H2Session::TakeRequests() { return std::exchange(ready_, {}); }

// Lower-cases field names, as HTTP/2 requires, and drops connection-specific fields. Any
// Content-Length the handler set is replaced by the body's real length. 204, 304 and 1xx replies
// carry neither content-length nor body. nva points into status, names, length and res, so all of
// them must stay alive until the submit call returns.
void H2Session::Respond(std::int32_t stream_id, Response res) {
  std::string status = std::to_string(res.status);
  std::vector<std::string> names;
  names.reserve(res.headers.size());
  for (const auto& f : res.headers) names.push_back(text::ToLower(f.name));
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string_view n, std::string_view v) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  std::size_t i = 0;
  for (const auto& f : res.headers) {
    const std::string& n = names[i++];
    if (!IsConnectionSpecific(n) && n != "content-length") add(n, f.value);
  }
  std::string length = std::to_string(res.body.size());
  bool bodyless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  if (!bodyless) add("content-length", length);

  if (bodyless || res.body.empty()) {
    nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), nullptr);
    return;
  }
  // The library copies the fields; the body is read from outgoing_ as frames go out.
  auto& o = outgoing_[stream_id];
  nghttp2_data_provider provider{};
  provider.read_callback = &H2Session::ReadBody;
  nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), &provider);
  // The body moves only after the submit, because until then nva still points into res's header
  // values.
  o.response = std::move(res);
}

// Calls mem_send until nothing is pending. Each returned buffer is valid only until the next call,
// so it is copied at once.
Status H2Session::Drain(std::string& out) {
  while (true) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Error(nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) return Status();
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

// Becomes true once the session wants neither to read nor to write, for example after GOAWAY when
// every stream has closed.
bool H2Session::Done() const {
  return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

}  // namespace wgbox::web
