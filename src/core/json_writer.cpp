/*
 * Writes JSON text into a string through chained calls. counts_ holds one counter per open
 * container. BeforeValue runs before every key or value and uses that counter to place commas and,
 * when there is an indent, line breaks. after_key_ keeps a value on the same line as its key.
 * AppendJsonString escapes both keys and string values. Callers must pair each Key with one value
 * and each Begin with its End.
 */
#include "core/json_writer.h"

#include <fmt/core.h>

#include "core/utf8.h"

namespace wgbox {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = utf8::Decode(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

void JsonWriter::NewLine() {
  out_ += '\n';
  // The indent repeats once for each open container, which gives the nesting depth.
  for (std::size_t i = 0; i < counts_.size(); ++i) out_ += indent_;
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The counter counts keys and bare array elements. The first one gets no comma. A value that
  // follows a key returned earlier through after_key_, so it neither counts nor breaks the line.
  if (counts_.back()++ > 0) out_ += ',';
  if (!indent_.empty()) NewLine();
}

void JsonWriter::Open(char c) {
  BeforeValue();
  out_ += c;
  counts_.push_back(0);
}

void JsonWriter::Close(char c) {
  // An empty container closes with no line break, so it stays "{}" or "[]" even with an indent.
  bool had_members = counts_.back() > 0;
  counts_.pop_back();
  if (had_members && !indent_.empty()) NewLine();
  out_ += c;
}

JsonWriter& JsonWriter::BeginObject() { Open('{'); return *this; }
JsonWriter& JsonWriter::EndObject() { Close('}'); return *this; }
JsonWriter& JsonWriter::BeginArray() { Open('['); return *this; }
JsonWriter& JsonWriter::EndArray() { Close(']'); return *this; }

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  // The space after the colon is written only in indented output.
  out_ += indent_.empty() ? ":" : ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  out_ += fmt::format("{}", value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

}  // namespace wgbox
