// JSON reading into a small document that keeps members in document order,
// duplicates included, so decoders can apply "last occurrence wins" across
// letter cases exactly as the text reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace wgbox {

struct JsonValue {
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Kind::Int
  std::uint64_t uint_value = 0;  // Kind::Uint: above the int64 range
  double double_value = 0;       // Kind::Double: a fraction, an exponent or beyond 64 bits
  std::string string;            // Kind::String, invalid UTF-8 replaced by U+FFFD
  std::vector<JsonValue> items;  // Kind::Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Kind::Object, in document order

  std::string_view KindName() const;
};

// Parses one JSON document; blank space may surround it, nothing else may follow.
Result<JsonValue> ParseJson(std::string_view text);

// Typed field readers for decoders. `field` names the target in error texts.
Result<std::string> JsonToString(const JsonValue& v, std::string_view field);
Result<std::int32_t> JsonToInt32(const JsonValue& v, std::string_view field);
Result<bool> JsonToBool(const JsonValue& v, std::string_view field);

// Stores the value in `out` when it has the field's type; the error otherwise.
template <class T>
Status JsonAssign(T& out, const JsonValue& v, std::string_view field) {
  Result<T> r = [&]() -> Result<T> {
    if constexpr (std::is_same_v<T, std::string>) return JsonToString(v, field);
    else if constexpr (std::is_same_v<T, std::int32_t>) return JsonToInt32(v, field);
    else return JsonToBool(v, field);
  }();
  if (!r) return std::move(r).error();
  out = std::move(*r);
  return {};
}

}  // namespace wgbox
