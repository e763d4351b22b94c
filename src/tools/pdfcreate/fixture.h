// The fixture report: every block form the renderer knows, inline styles,
// characters beyond Latin-1, and blocks longer than a page. Shared
// by the tests and the benchmark (which repeats its body).
#pragma once

#include <string>

namespace vorlan::tools::pdfcreate::fixture {

// The 3000-word paragraph's words are "w0" ... "w2999".
inline std::string longParagraph() {
  std::string p;
  for (int i = 0; i < 3000; ++i) p += (i ? " w" : "w") + std::to_string(i);
  return p;
}

// 200 lines "code line 000" ... "code line 199".
inline std::string longCodeBlock() {
  std::string c = "```cpp\n";
  for (int i = 0; i < 200; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "code line %03d", i);
    c += std::string("    ") + buf + "\n";
  }
  return c + "```\n";
}

inline std::string table120() {
  std::string t = "| Name | Value | Notes |\n|---|:---:|---|\n";
  for (int i = 0; i < 120; ++i) {
    t += "| row" + std::to_string(i) + " | " + std::to_string(i * 7) + " | ";
    if (i == 3) t += "short |\n";
    else if (i == 5) {
      for (int k = 0; k < 60; ++k) t += "long" + std::to_string(k) + " ";
      t += "| extra cell ignored |\n";
    } else t += "note **" + std::to_string(i) + "** `c" + std::to_string(i) + "` |\n";
  }
  return t;
}

inline std::string report() {
  return "# Quarterly Fixture Report\n\n"
         "Intro with **bold**, *italic*, ***both***, `inline code` and a [project link](https://example.com/p?q=1) "
         "plus [second site](https://example.org).\n\n"
         "## Symbols\n\n"
         "Arrow → ok ✓ and Cyrillic Привет and typographic \xE2\x80\x9Cquotes\xE2\x80\x9D and café.\n\n"
         "### Lists\n\n"
         "- dash bullet\n* star bullet\n1. first numbered\n12. twelfth numbered\n1) not a list item\n\n"
         "#### Details\n\n#tag\n\n"
         "---\n\n" +
         table120() + "\n" + longParagraph() + "\n\n" + longCodeBlock() + "\n"
         "```\nunclosed fence line one\nunclosed fence line two\n";
}

}  // namespace vorlan::tools::pdfcreate::fixture
