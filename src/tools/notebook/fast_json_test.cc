/*
 * Runs the fast JSON reader and base::ParseJSON over the same texts and requires the same outcome.
 * The reference parser supplies the expected values, so a new case needs only its text.
 */
#include "tools/notebook/fast_json.h"

#include <gtest/gtest.h>

#include "base/vfs.h"

namespace vorlan::tools::notebook {
namespace {

// The fast reader and base::ParseJSON agree on value (and number kind) or
// on the failure, on every text.
TEST(FastJsonTest, AgreesWithTheReferenceParser) {
  // Mixes texts the fast reader handles itself with ones it must hand over, such as integers past
  // 64 bits, lone surrogates, broken UTF-8 and trailing commas.
  const std::string texts[] = {
      R"({"a": [1, -2, 3.5, 1e3, -0, 0.0, 18446744073709551615, 18446744073709551616, -9223372036854775809]})",
      R"({"s": "tab\t \"q\" \\ \/ \b\f\n\r \u00e9 \ud83d\ude00 é 😀", "e": "", "k": {"k": 1, "k": 2}})",
      R"([true, false, null, {}, [], [[]], {"x": {}}])",
      "  \n[1]\r\n ",
      R"("\ud800")",
      R"("\udc00x")",
      "\"bad \xff byte\"",
      "\"overlong \xc0\xaf\"",
      "\"cut \xe2\x82\"",
      "\"surrogate \xed\xa0\x80\"",
      "\"ctl \x01\"",
      R"({"a": 01})",
      R"({"a": 1.})",
      R"({"a": .5})",
      R"({"a": -})",
      R"({"a" 1})",
      R"([1,])",
      R"({"a":1,})",
      "[1] x",
      "",
      "\xef\xbb\xbf{}",
      R"("\x")",
      R"(nul)",
      std::string(600, '[') + std::string(600, ']'),
      std::string(100, '[') + std::string(100, ']'),
  };
  for (const auto& t : texts) {
    auto fast = ParseNotebookJSON(t);
    auto ref = base::ParseJSON(t);
    ASSERT_EQ(fast.has_value(), ref.has_value()) << t;
    if (!ref) {
      EXPECT_EQ(fast.error().Message(), ref.error().Message()) << t;
      continue;
    }
    EXPECT_EQ(*fast, *ref) << t;
    // Equality in nlohmann treats 1 and 1.0 as equal, but they print differently, so the dump also
    // catches a wrong number kind inside a container.
    EXPECT_EQ(fast->dump(), ref->dump()) << t;
    EXPECT_EQ(fast->type(), ref->type()) << t;
  }
}

TEST(FastJsonTest, FixtureNotebookReadsTheSame) {
  auto disk = base::NewOsFs();
  auto text = base::ReadFile(*disk, std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/fixture.ipynb");
  ASSERT_TRUE(text);
  auto fast = ParseNotebookJSON(*text);
  auto ref = base::ParseJSON(*text);
  // Both must have parsed before either is dereferenced.
  ASSERT_TRUE(fast && ref);
  EXPECT_EQ(fast->dump(), ref->dump());
}

}  // namespace
}  // namespace vorlan::tools::notebook
