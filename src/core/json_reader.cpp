/*
 * Parses JSON text into JsonValue trees using Boost.JSON's event-driven basic_parser. Handler
 * receives the parser's events and gathers split strings and keys in part_. It keeps each open
 * array or object on a stack together with the key it will be stored under, and attaches each
 * finished value to the innermost open container, or to root when none is open. ParseJson sets the
 * options, runs one pass and rejects trailing content. The JsonTo* readers convert a value to a
 * field type or return an error naming the field.
 */
#include "core/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
// The one translation unit that compiles Boost.JSON's sources into the program:
// only what the parser needs (the rest would bring iostreams into a static link).
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/except.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>

#include <fmt/core.h>

#include "core/text.h"
#include "core/utf8.h"

namespace wgbox {
namespace {

// Each byte that does not begin a valid UTF-8 sequence becomes one U+FFFD, while valid sequences
// are copied unchanged. For example, 'a', byte 0xFF, 'b' becomes 'a', U+FFFD, 'b'.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = utf8::Decode(s, i, cp);
    if (len == 0) {
      utf8::Append(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Builds JsonValue trees from the parser's events.
class Handler {
 public:
  // These limits are the largest size_t, so the parser rejects no object, array, key or string for
  // its size. Nesting is bounded by max_depth instead.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  JsonValue root;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    Push(JsonValue{.kind = JsonValue::Kind::Array});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Pop(); }
  bool on_object_begin(boost::system::error_code&) {
    Push(JsonValue{.kind = JsonValue::Kind::Object});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Pop(); }
  // A long string can arrive in several parts. part_ collects them until on_string delivers the
  // last one.
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s);
    JsonValue v{.kind = JsonValue::Kind::String};
    v.string = Sanitize(part_);
    part_.clear();
    return Add(std::move(v));
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s);
    return true;
  }
  // The key waits in key_ until its value arrives, and Add consumes it.
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s);
    key_ = Sanitize(part_);
    part_.clear();
    return true;
  }
  // Number fragments are ignored because the final on_int64, on_uint64 or on_double call carries
  // the whole value.
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, std::string_view, boost::system::error_code&) {
    return Add(JsonValue{.kind = JsonValue::Kind::Int, .int_value = i});
  }
  bool on_uint64(std::uint64_t u, std::string_view, boost::system::error_code&) {
    return Add(JsonValue{.kind = JsonValue::Kind::Uint, .uint_value = u});
  }
  bool on_double(double d, std::string_view, boost::system::error_code&) {
    return Add(JsonValue{.kind = JsonValue::Kind::Double, .double_value = d});
  }
  bool on_bool(bool b, boost::system::error_code&) {
    return Add(JsonValue{.kind = JsonValue::Kind::Bool, .boolean = b});
  }
  bool on_null(boost::system::error_code&) { return Add(JsonValue{}); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  // The pending key is stored with the container because keys inside the container overwrite key_
  // before it closes.
  void Push(JsonValue v) { stack_.push_back({std::move(key_), std::move(v)}); }
  // This restores the container's own key before adding it to its parent. For example, in
  // {"a":{"b":1}}, "a" is saved at the inner '{', key_ becomes "b" inside, and on '}' key_ is "a"
  // again, so the inner object lands under "a".
  bool Pop() {
    auto [key, v] = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(key);
    return Add(std::move(v));
  }
  // With no open container, the value is the whole document and becomes root. key_ is cleared
  // after every value, so an array element never reuses a stale key.
  bool Add(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else if (JsonValue& parent = stack_.back().second; parent.kind == JsonValue::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.emplace_back(std::move(key_), std::move(v));
    }
    key_.clear();
    return true;
  }

  std::vector<std::pair<std::string, JsonValue>> stack_;  // open containers with their keys
  std::string key_;
  std::string part_;
};

}  // namespace

std::string_view JsonValue::KindName() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // This is reached only for a kind value outside the enumerators.
  return "value";
}

Result<JsonValue> ParseJson(std::string_view text) {
  boost::json::parse_options opts;
  // Invalid UTF-8 is let through here so that Sanitize replaces it with U+FFFD instead of the
  // parse failing. The depth limit of 64 bounds nesting.
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 64;
  boost::json::basic_parser<Handler> parser(opts);
  boost::system::error_code ec;
  // Passing false for "more" marks the text as complete. The return value is the number of bytes
  // consumed, and the parser stops after one value.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Error(fmt::format("invalid JSON at offset {}: {}", n, ec.message()));
  if (!parser.done()) return Error("invalid JSON: unexpected end of input");
  // Only blank space may follow the value. For example, "{} x" fails with the offset of the text
  // after "{}".
  if (n < text.size() && !wgbox::text::Trim(text.substr(n)).empty())
    return Error(fmt::format("invalid JSON at offset {}: text after the end of the value", n));
  return std::move(parser.handler().root);
}

Result<std::string> JsonToString(const JsonValue& v, std::string_view field) {
  if (v.kind == JsonValue::Kind::String) return v.string;
  return Error(fmt::format("cannot read {} value into field {} of type string", v.KindName(), field));
}

Result<std::int32_t> JsonToInt32(const JsonValue& v, std::string_view field) {
  // Only Int values within int32 are accepted. For example, 70000 reads, while 3000000000, any
  // Uint and any Double such as 8080.0 fail as not being a 32-bit integer.
  if (v.kind == JsonValue::Kind::Int && v.int_value >= INT32_MIN && v.int_value <= INT32_MAX)
    return static_cast<std::int32_t>(v.int_value);
  if (v.kind == JsonValue::Kind::Int || v.kind == JsonValue::Kind::Uint || v.kind == JsonValue::Kind::Double)
    return Error(fmt::format("cannot read number into field {} of type int32: not a 32-bit integer", field));
  return Error(fmt::format("cannot read {} value into field {} of type int32", v.KindName(), field));
}

Result<bool> JsonToBool(const JsonValue& v, std::string_view field) {
  if (v.kind == JsonValue::Kind::Bool) return v.boolean;
  return Error(fmt::format("cannot read {} value into field {} of type bool", v.KindName(), field));
}

}  // namespace wgbox
