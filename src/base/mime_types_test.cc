#include "base/mime_types.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlan::base {
namespace {

TEST(MimeTypes, LooksUpTheLastExtensionOfTheLastElement) {
  const MimeTypes t = MimeTypes::Parse(
      "# comment line pdf\n"
      "\n"
      "application/pdf\t\tpdf\n"
      "text/markdown md markdown\n"
      "application/x-first gz\n"
      "application/x-second GZ\n"
      "application/x-no-extensions\n");
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"x.pdf", "application/pdf"},
      {"x.PDF", "application/pdf"},
      {"notes.markdown", "text/markdown"},
      {"dir/notes.md", "text/markdown"},
      {"a.tar.gz", "application/x-first"},  // the first type given wins
      {"dir.d/README", ""},                 // the dot belongs to a folder
      {"README", ""},
      {"trailing.", ""},
      {"x.unknown", ""},
      {"x.#", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.ByExtension(c.name), c.want) << c.name;
}

TEST(MimeTypes, SystemTableIsTheOneOnDisk) {
  // Debian's table lists pdf; the same lookup answers through the shorthand.
  EXPECT_EQ(MimeTypes::System().ByExtension("a.pdf"), "application/pdf");
  EXPECT_EQ(MimeTypeByExtension("dir.d/README"), "");
}

}  // namespace
}  // namespace vorlan::base
