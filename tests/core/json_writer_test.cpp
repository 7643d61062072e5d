/*
 * Checks JSON string escaping and the chained JsonWriter builder. The same sequence of calls is
 * built twice, once compact and once with a one-space indent string repeated per nesting level,
 * and Take returns the finished text.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

namespace wgbox {
namespace {

TEST(JsonString, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b&c>", R"("a\u003cb\u0026c\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, CompactAndIndented) {
  auto build = [](JsonWriter w) {
    w.BeginObject().Key("a").Int(-1).Key("b").BeginArray().Bool(true).Null().EndArray();
    w.Key("e").BeginArray().EndArray().Key("o").BeginObject().EndObject().Key("u").Uint(7).EndObject();
    return w.Take();
  };
  EXPECT_EQ(build(JsonWriter()), R"({"a":-1,"b":[true,null],"e":[],"o":{},"u":7})");
  EXPECT_EQ(build(JsonWriter(" ")), "{\n \"a\": -1,\n \"b\": [\n  true,\n  null\n ],\n \"e\": [],\n \"o\": {},\n \"u\": 7\n}");
  // Empty containers stay on one line even when indenting.
  JsonWriter empty(" ");
  empty.BeginArray().EndArray();
  EXPECT_EQ(empty.str(), "[]");
}

}  // namespace
}  // namespace wgbox
