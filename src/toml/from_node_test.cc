#include "toml/from_node.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlan::toml {
namespace {

// Every kind of value a file can hold, in forms our writer must not change
// the meaning of: dates and times of each sort, inline tables, arrays of
// tables, dotted keys, other number bases, literal strings.
constexpr std::string_view kEveryKind = R"toml(
title = 'literal \n kept'
hex = 0xff
big = 9_223_372_036_854_775_807
ratio = -2.5e-3
odt = 1979-05-27T07:32:00.999999Z
offset = 1979-05-27T00:32:00-07:00
ldt = 1979-05-27T07:32:00
ld = 1979-05-27
lt = 07:32:00.5
point = { x = 1, y = { z = [1, 2] } }
mixed = [1, "a", { k = true }, [2.5]]
empty = []
dotted.key.path = "d"

[[fruit]]
name = "apple"
[fruit.physical]
colour = "red"

[[fruit]]
name = "banana"

[server."quoted key"]
port = 8080
)toml";

TEST(TomlFromNode, WritingTheValueGivesBackTheSameDocument) {
  const ::toml::table doc = ::toml::parse(kEveryKind);
  const Value v = FromNode(doc);
  const std::string text = Write(v);
  ::toml::table again;
  try {
    again = ::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    FAIL() << e.description() << "\n" << text;
  }
  EXPECT_EQ(again, doc) << text;
  // The forms survive too: an inline table stays on its line and the array
  // of tables stays sections.
  EXPECT_NE(text.find("point = { x = 1, y = { z = [1, 2] } }"), std::string::npos) << text;
  EXPECT_NE(text.find("[[fruit]]"), std::string::npos) << text;
  EXPECT_NE(text.find("odt = 1979-05-27T07:32:00.999999Z"), std::string::npos) << text;
  // Converting twice gives equal values.
  EXPECT_EQ(FromNode(again), v);
}

}  // namespace
}  // namespace vorlan::toml
