/*
 * Checks the Go-style text of decoded bodies through a table of inputs and expected strings, then
 * of two bare values directly.
 */
#include "base/govalue.h"

#include <gtest/gtest.h>

namespace vorlan::base {
namespace {

TEST(FormatGoValue, DecodedBodies) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"error":{"message":"slow down","code":"rate_limit_exceeded"}})",
       "map[error:map[code:rate_limit_exceeded message:slow down]]"},
      {R"({"b":[1,"x",null,true,{"z":0.5}],"a":1e6,"c":100000,"d":-3})", "map[a:1e+06 b:[1 x <nil> true map[z:0.5]] c:100000 d:-3]"},
      {R"({"B":1,"a":2,"_":3})", "map[B:1 _:3 a:2]"},
      {R"({})", "map[]"},
      {R"({"e":[],"f":{}})", "map[e:[] f:map[]]"},
      {"not json", "map[]"},
      {"", "map[]"},
      {"[1,2]", "map[]"},
      {"null", "map[]"},
      {R"({"big":12345678901234567890})", "map[big:1.2345678901234567e+19]"},
  };
  for (const auto& c : cases) {
    // The body is added to the failure message, since the cases share this one line.
    EXPECT_EQ(FormatGoMapOfBody(c.body), c.want) << c.body;
  }
  // Top-level scalars need a direct call, because FormatGoMapOfBody turns everything but objects
  // into "map[]".
  EXPECT_EQ(FormatGoValue(Json(nullptr)), "<nil>");
  EXPECT_EQ(FormatGoValue(Json("plain")), "plain");
}

}  // namespace
}  // namespace vorlan::base
