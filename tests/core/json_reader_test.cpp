/*
 * Checks ParseJson and the typed field readers. Objects keep their members as an ordered list of
 * key/value pairs with duplicates included, so later code can decide which occurrence wins. Arrays
 * keep their items, and each number is tagged by the kind it fits.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

namespace wgbox {
namespace {

TEST(ParseJson, KeepsDocumentOrderAndDuplicates) {
  auto v = ParseJson(R"( {"port":1,"PORT":2,"x":{"y":[1,2]},"port":3} )");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].first, "port");
  EXPECT_EQ(v->members[1].first, "PORT");
  EXPECT_EQ(v->members[2].second.members[0].second.items.size(), 2u);
  EXPECT_EQ(v->members[3].second.int_value, 3);
}

TEST(ParseJson, Numbers) {
  // Integers that fit int64 are Int. 18446744073709551615 exceeds int64 but fits uint64, so it is
  // Uint. A fraction, an exponent or a value too large for uint64 becomes Double.
  auto v = ParseJson(R"([1, -2, 18446744073709551615, 1.5, 1e2, 99999999999999999999999])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items[0].kind, JsonValue::Kind::Int);
  EXPECT_EQ(v->items[1].int_value, -2);
  EXPECT_EQ(v->items[2].kind, JsonValue::Kind::Uint);
  EXPECT_EQ(v->items[3].kind, JsonValue::Kind::Double);
  EXPECT_EQ(v->items[4].kind, JsonValue::Kind::Double);
  EXPECT_EQ(v->items[5].kind, JsonValue::Kind::Double);
}

TEST(ParseJson, InvalidUtf8BecomesReplacement) {
  auto v = ParseJson("\"a\xff" "b\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->string, "a\xef\xbf\xbd" "b");
}

TEST(ParseJson, Errors) {
  for (std::string bad : {"", "   ", "{", "{} x", "{}{}", "[1,]", "{'a':1}", "nul", "{\"a\" 1}"}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
  // Whitespace after the value is allowed.
  EXPECT_TRUE(ParseJson("{}\n\t "));
}

TEST(JsonFields, TypeChecks) {
  auto doc = ParseJson(R"([1, 2147483648, -2147483648, 1.0, "7", true])");
  ASSERT_TRUE(doc);
  const auto& it = doc->items;
  EXPECT_EQ(*JsonToInt32(it[0], "port"), 1);
  EXPECT_FALSE(JsonToInt32(it[1], "port"));
  EXPECT_EQ(*JsonToInt32(it[2], "port"), INT32_MIN);
  // 1.0 is a Double, so it is refused as int32 even though its value is whole.
  EXPECT_FALSE(JsonToInt32(it[3], "port"));
  auto err = JsonToInt32(it[4], "port");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message.find("port"), std::string::npos);
  EXPECT_FALSE(JsonToString(it[0], "host"));
  EXPECT_TRUE(*JsonToBool(it[5], "auto_ssl"));
}

}  // namespace
}  // namespace wgbox
