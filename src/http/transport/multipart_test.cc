/*
 * Compares whole bodies byte for byte, which works because the forms are given fixed boundaries.
 * The naming cases run each string through QuoteFormParam and then through a complete File part,
 * so the escaping is checked both alone and in place. Random boundaries are checked only for their
 * shape, for differing between forms, and for the error when the random source fails.
 */
#include "http/transport/multipart.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/random_testing.h"

namespace vorlan::http::transport {
namespace {

TEST(MultipartForm, WritesThePartsAsGoDoes) {
  MultipartForm form("b0");
  form.Field("title", "a\r\nline");
  // The explicit length keeps the NUL and what follows it; without it the string would stop at
  // "bin".
  form.File("file", "n.txt", std::string("bin\0ary", 7));
  // With empty content, the blank line after the headers is followed at once by the closing
  // delimiter's CRLF, hence three CRLFs in a row below.
  form.File("clip", "c.ogg", "", "audio/ogg");
  EXPECT_EQ(form.ContentType(), "multipart/form-data; boundary=b0");
  const std::string binary("bin\0ary", 7);
  EXPECT_EQ(form.Close(), "--b0\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n"
                          "a\r\nline\r\n"
                          "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n.txt\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" +
                              binary +
                              "\r\n--b0\r\nContent-Disposition: form-data; name=\"clip\"; filename=\"c.ogg\"\r\n"
                              "Content-Type: audio/ogg\r\n\r\n\r\n"
                              "--b0--\r\n");
  // Without parts there is only the closing delimiter and no CRLF in front of it.
  EXPECT_EQ(MultipartForm("b1").Close(), "--b1--\r\n");
}

// Whatever a name holds, it stays inside its quoted parameter: the part has
// its one disposition line and no header of the name's making.
TEST(MultipartForm, NamesCannotEndTheirParameterOrTheirLine) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"out \"x\".bin", "out \\\"x\\\".bin"},
      {"back\\slash", "back\\\\slash"},
      {"a\"\r\nContent-Type: text/html\r\n\r\n<b>", "a\\\"Content-Type: text/html<b>"},
      {"x\"; filename=\"../../etc/passwd", "x\\\"; filename=\\\"../../etc/passwd"},
      {"trail\\", "trail\\\\"},
      {"lone\rcr\nlf", "lonecrlf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteFormParam(c.name), c.quoted);
    MultipartForm form("b");
    // The content type carries a CRLF as well; it must come out as the single line
    // "text/plainX-Evil: 1".
    form.File(c.name, c.name, "x", "text/plain\r\nX-Evil: 1");
    const std::string body = form.Close();
    EXPECT_EQ(body, "--b\r\nContent-Disposition: form-data; name=\"" + c.quoted + "\"; filename=\"" + c.quoted +
                        "\"\r\nContent-Type: text/plainX-Evil: 1\r\n\r\nx\r\n--b--\r\n");
  }
}

TEST(MultipartForm, EachFormDrawsItsOwnBoundary) {
  auto a = MultipartForm::New();
  auto b = MultipartForm::New();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->Boundary(), std::regex("[0-9a-f]{60}"))) << a->Boundary();
  EXPECT_NE(a->Boundary(), b->Boundary());
  // The random source fails from here to the end of the scope, so both working forms have to be
  // made before it.
  base::ScopedRandomSource failing;
  auto none = MultipartForm::New();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("random source failed")) << none.error().Message();
}

}  // namespace
}  // namespace vorlan::http::transport
