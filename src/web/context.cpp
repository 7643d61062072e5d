/*
 * Implements the handler context: the reply methods, binding of path parameters and JSON or XML
 * bodies into typed field pointers, and the per-request session cache. Bind sets fields from path
 * parameters first and then lets the body overwrite them, picking the parser by Content-Type. Each
 * reply method returns early once the response is committed, so the first reply a handler writes
 * is the one sent.
 */
#include "web/context.h"

#include <charconv>

#include <fmt/core.h>

#include "core/json_reader.h"
#include "core/text.h"
#include "web/xml.h"

namespace wgbox::web {
namespace {

// Parses text into the field by its target type. Strings keep the raw value untrimmed, booleans
// take only the listed spellings, and integers must be one whole trimmed decimal that fits int64:
// " 42 " sets 42, while "4x" or "" gives a 400.
Status SetFromText(const BindField& f, std::string_view name, std::string_view raw) {
  std::string_view value = text::Trim(raw);
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    **s = std::string(raw);
    return Status();
  }
  if (auto* b = std::get_if<bool*>(&f.target)) {
    if (value == "true" || value == "1" || value == "TRUE" || value == "True" || value == "t" || value == "T") {
      **b = true;
    } else if (value == "false" || value == "0" || value == "FALSE" || value == "False" || value == "f" ||
               value == "F") {
      **b = false;
    } else {
      return HttpError(400, fmt::format("invalid boolean {} for {}", text::Quote(value), name));
    }
    return Status();
  }
  // std::get is used here because the variant has only three alternatives and the first two were
  // ruled out above.
  auto* i = std::get<std::int64_t*>(f.target);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty())
    return HttpError(400, fmt::format("invalid number {} for {}", text::Quote(value), name));
  *i = n;
  return Status();
}

// A JSON null leaves the field as it was. Any other kind that does not match the target type is a
// 400 naming the kind and the field's json name.
Status SetFromJson(const BindField& f, const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Null) return Status();
  auto mismatch = [&] {
    return HttpError(400, fmt::format("json: cannot unmarshal {} into field {}", v.KindName(), f.json));
  };
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (v.kind != JsonValue::Kind::String) return mismatch();
    **s = v.string;
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    if (v.kind != JsonValue::Kind::Bool) return mismatch();
    **b = v.boolean;
  } else {
    if (v.kind != JsonValue::Kind::Int) return mismatch();
    *std::get<std::int64_t*>(f.target) = v.int_value;
  }
  return Status();
}

// A null document binds nothing. Each member sets the first field whose json name equals it
// ignoring case, and unknown members are skipped. The first type mismatch stops binding, and
// fields set before it keep their new values.
Status BindJson(std::span<const BindField> fields, std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc) return HttpError(400, doc.error().message);
  if (doc->kind == JsonValue::Kind::Null) return Status();
  if (doc->kind != JsonValue::Kind::Object)
    return HttpError(400, fmt::format("json: cannot unmarshal {} into a record", doc->KindName()));
  for (const auto& [name, value] : doc->members) {
    for (const auto& f : fields) {
      if (f.json.empty() || !text::EqualFold(f.json, name)) continue;
      if (auto st = SetFromJson(f, value); !st) return st;
      break;
    }
  }
  return Status();
}

// Element names match case-sensitively, and values go through the same text parsing as path
// parameters.
Status BindXml(std::span<const BindField> fields, std::string_view body) {
  auto children = ParseXmlChildren(body);
  if (!children) return HttpError(400, children.error().message);
  for (const auto& [name, value] : *children) {
    for (const auto& f : fields) {
      if (f.xml.empty() || f.xml != name) continue;
      if (auto st = SetFromText(f, name, value); !st) return st;
      break;
    }
  }
  return Status();
}

}  // namespace

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

// "pretty" anywhere in the query turns on two-space indenting. A Content-Type the handler already
// set is kept, and the body always ends with a newline.
void Context::JSON(int status, const std::function<void(JsonWriter&)>& write) {
  if (res_.committed) return;
  JsonWriter w(req_.HasQueryParam("pretty") ? "  " : "");
  write(w);
  if (!res_.headers.Has("Content-Type")) res_.headers.Set("Content-Type", "application/json; charset=UTF-8");
  res_.status = status;
  res_.body = w.Take();
  res_.body += '\n';
  res_.committed = true;
}

void Context::NoContent(int status) {
  if (res_.committed) return;
  res_.status = status;
  res_.body.clear();
  res_.committed = true;
}

void Context::Blob(int status, std::string_view content_type, std::string bytes) {
  if (res_.committed) return;
  res_.headers.Set("Content-Type", std::string(content_type));
  res_.status = status;
  res_.body = std::move(bytes);
  res_.committed = true;
}

// Every path parameter with a matching name is applied, and a value from the body then overwrites
// it. An empty body returns after parameters alone. Form bodies are accepted but bind nothing, and
// any other content type, an absent one included, gives a 415.
Status Context::Bind(std::span<const BindField> fields) const {
  for (const auto& f : fields) {
    if (f.param.empty()) continue;
    for (const auto& [k, v] : params_) {
      if (k != f.param) continue;
      if (auto st = SetFromText(f, k, v); !st) return st;
    }
  }
  if (req_.body.empty()) return Status();
  std::string_view ctype = req_.headers.Get("Content-Type");
  if (ctype.starts_with("application/json")) return BindJson(fields, req_.body);
  if (ctype.starts_with("application/xml") || ctype.starts_with("text/xml")) return BindXml(fields, req_.body);
  if (ctype.starts_with("application/x-www-form-urlencoded") || ctype.starts_with("multipart/form-data"))
    return Status();
  return HttpError(415);
}

// The first call for a name decodes the cookie through the store and caches both the session and
// its status. Later calls return the same pointer, which stays valid because std::map nodes never
// move.
std::pair<Session*, Status> Context::GetSession(std::string_view name) {
  auto it = sessions_.find(name);
  if (it == sessions_.end())
    it = sessions_.emplace(std::string(name), store_.Load(name, req_.Cookie(name))).first;
  return {&it->second.first, it->second.second};
}

Status Context::SaveSession(const Session& s) {
  auto value = store_.SetCookieValue(s);
  if (!value) return value.error();
  res_.headers.Add("Set-Cookie", std::move(*value));
  return Status();
}

// Errors without an HTTP status hide their message behind the generic 500 text. HEAD requests get
// the status with no body.
void MessageReply(Context& c, const Error& e) {
  if (c.response().committed) return;
  int status = IsHttpError(e) ? e.code : 500;
  std::string message = IsHttpError(e) ? e.message : std::string(StatusText(500));
  if (c.request().method == "HEAD") {
    c.NoContent(status);
    return;
  }
  c.JSON(status, [&](JsonWriter& w) { w.BeginObject().Key("message").String(message).EndObject(); });
}

}  // namespace wgbox::web
