/*
 * Checks which texts decode to an object, to nothing or to an error, and that a field of the wrong
 * kind gives the same error as an absent one. The exact message texts are compared, so rewording
 * an error breaks these tests.
 */
#include "claudeagentsdk/protocol/protocol.h"

#include <gtest/gtest.h>

namespace vorlan::claudeagentsdk::protocol {
namespace {

TEST(DecodeJSONBytesTest, ObjectsNullAndOtherKinds) {
  auto obj = DecodeJSONBytes(R"({"a":1})");
  ASSERT_TRUE(obj.has_value());
  // The first star opens the Result, the second the optional inside it.
  EXPECT_EQ((**obj)["a"], 1);
  auto null = DecodeJSONBytes("null");
  ASSERT_TRUE(null.has_value());
  // The outer Result holds a value while the inner optional is empty: null is no error.
  EXPECT_FALSE(null->has_value());
  auto str = DecodeJSONBytes(R"("x")");
  ASSERT_FALSE(str.has_value());
  EXPECT_EQ(str.error().Message(), "json: cannot unmarshal string into Go value of type map[string]interface {}");
  EXPECT_FALSE(DecodeJSONBytes("{").has_value());
  EXPECT_FALSE(DecodeJSONBytes(std::string(600, '[') + std::string(600, ']')).has_value());
}

TEST(RequireTest, WrongKindCountsAsMissing) {
  base::Json m = base::Json::parse(R"({"s":"v","n":1,"o":{},"a":[],"z":null,"q\"":1})");
  EXPECT_EQ(RequireString(&m, "s").value(), "v");
  EXPECT_EQ(RequireMap(&m, "o").value(), base::Json::object());
  EXPECT_EQ(RequireSlice(&m, "a").value(), base::Json::array());
  EXPECT_EQ(RequireString(&m, "n").error().Message(), R"(missing required field "n")");
  EXPECT_EQ(RequireString(&m, "z").error().Message(), R"(missing required field "z")");
  EXPECT_EQ(RequireMap(&m, "a").error().Message(), R"(missing required field "a")");
  EXPECT_EQ(RequireSlice(&m, "o").error().Message(), R"(missing required field "o")");
  // A null m reaches the same error, and the quote inside the key comes out escaped.
  EXPECT_EQ(RequireString(nullptr, "q\"").error().Message(), R"(missing required field "q\"")");
}

}  // namespace
}  // namespace vorlan::claudeagentsdk::protocol
