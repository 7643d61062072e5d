// What a handler gets: the request, the response it fills, path parameters,
// the reply operations, body binding and the per-request session cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "web/http.h"
#include "web/session.h"

namespace wgbox::web {

using Params = std::vector<std::pair<std::string, std::string>>;

// One bindable field of a handler's input record. Path parameters bind first
// by `param`; a JSON body binds members matching `json` in any letter case; an
// XML body binds child elements named exactly `xml`. Empty names bind nothing.
struct BindField {
  std::string_view json;
  std::string_view xml;
  std::string_view param;
  std::variant<std::string*, bool*, std::int64_t*> target;
};

class Context {
 public:
  Context(const Request& req, Response& res, const SessionStore& store, Params params = {})
      : req_(req), res_(res), store_(store), params_(std::move(params)) {}

  const Request& request() const { return req_; }
  Response& response() { return res_; }
  // Path parameter by name; empty when the route has none of that name.
  std::string_view Param(std::string_view name) const;
  const Params& params() const { return params_; }

  // JSON reply: `write` emits one value; "?pretty" indents it by two spaces.
  void JSON(int status, const std::function<void(JsonWriter&)>& write);
  // The status alone: no body, no Content-Type.
  void NoContent(int status);
  // The bytes as they are, under the given content type.
  void Blob(int status, std::string_view content_type, std::string bytes);

  Status Bind(std::span<const BindField> fields) const;

  // The session of that cookie name, decoded at most once per request; the
  // status is the decoding error, if any, the same on every call.
  std::pair<Session*, Status> GetSession(std::string_view name);
  // Adds the Set-Cookie field that writes the session.
  Status SaveSession(const Session& s);

 private:
  const Request& req_;
  Response& res_;
  const SessionStore& store_;
  Params params_;
  std::map<std::string, std::pair<Session, Status>, std::less<>> sessions_;
};

// {"message": text} with the error's status (500 "Internal Server Error" for
// an error that is not an HTTP error); nothing once a reply has begun.
void MessageReply(Context& c, const Error& e);

}  // namespace wgbox::web
