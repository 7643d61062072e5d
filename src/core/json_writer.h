// JSON text writer with the escaping the stored files and the API rely on:
// <, > and & as \u003c \u003e \u0026, U+2028/U+2029 escaped, every invalid
// UTF-8 byte as \ufffd. With an indent, each member or element stands on its
// own line and empty containers stay "[]" / "{}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wgbox {

class JsonWriter {
 public:
  explicit JsonWriter(std::string indent = {}) : indent_(std::move(indent)) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Uint(std::uint64_t value);
  JsonWriter& Double(double value);  // shortest text that reads back the same
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  void NewLine();

  std::string indent_;
  std::string out_;
  std::vector<int> counts_;  // members written so far in each open container
  bool after_key_ = false;
};

// Appends s as a JSON string literal (quotes included).
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace wgbox
