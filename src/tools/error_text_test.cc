/*
 * Checks both limits at their edges: what fits comes back unchanged, and what is cut names its
 * full length and keeps its cause.
 */
#include "tools/error_text.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace vorlan::tools {
namespace {

TEST(ErrorTextTest, LongArgumentsAreQuotedAsAPrefixNamingTheirLength) {
  EXPECT_EQ(QuoteArg("src/a.go"), "src/a.go");
  const std::string exact(kMaxQuotedArgBytes, 'a');
  EXPECT_EQ(QuoteArg(exact), exact);
  EXPECT_EQ(QuoteArg(exact + "b"), exact + "... (1025 bytes)");
  // A cut never splits a character: "é" is two bytes and straddles the bound.
  const std::string accented = std::string(kMaxQuotedArgBytes - 1, 'a') + "\xc3\xa9" + "tail";
  const std::string quoted = QuoteArg(accented);
  // The whole text is 1023 + 2 + 4 = 1029 bytes; the cut backs up to 1023 because byte 1024 is
  // only half of the character.
  EXPECT_EQ(quoted, std::string(kMaxQuotedArgBytes - 1, 'a') + "... (1029 bytes)");
  EXPECT_TRUE(base::ValidUTF8(quoted));
}

TEST(ErrorTextTest, LongErrorsAreCutAndKeepTheirCause) {
  const base::Error sentinel("sentinel");
  const base::Error shortErr("open x", sentinel);
  EXPECT_TRUE(CapToolError(shortErr).SameAs(shortErr));

  const base::Error longErr(std::string(10 << 20, 'p'), sentinel);
  const base::Error capped = CapToolError(longErr);
  // The 32 bytes leave room for the suffix, which takes 20 with an eight-digit length.
  EXPECT_LE(capped.Message().size(), kMaxToolErrorBytes + 32);
  EXPECT_TRUE(capped.Message().ends_with("... (" + std::to_string(longErr.Message().size()) + " bytes)"));
  EXPECT_TRUE(capped.Is(sentinel));
  EXPECT_EQ(CapErrorText(longErr.Message()), capped.Message());
}

}  // namespace
}  // namespace vorlan::tools
