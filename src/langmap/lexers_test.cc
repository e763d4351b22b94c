#include <gtest/gtest.h>

#include <string>

#include "langmap/lexers.h"

namespace vorlan::langmap {
namespace {

TableLexerRegistry SmallLexerTable() {
  return TableLexerRegistry({
      {"ALexer", "Alpha", {"alpha", "al"}, {"*.al", "Alfile"}, 0},
      {"BLexer", "al", {"beta"}, {}, 0},
      // Equal ratings: the later class name wins.
      {"DLexer", "Delta", {}, {"*.tie", "*.pr"}, 0},
      {"CLexer", "Gamma", {"beta"}, {"*.tie"}, 0},
      // A higher priority beats a later class name.
      {"CPrLexer", "Gamma Pr", {}, {"*.pr"}, 0.1},
      // ".make" rates 0, the whole name "make" 0.5: the file name wins.
      {"ELexer", "Epsilon", {}, {"*.make"}, 0},
      {"FLexer", "Zeta", {}, {"make"}, 0},
      // Both rate 0.5: the extension wins the tie.
      {"GLexer", "Eta", {}, {"*.mk"}, 0.5},
      {"HLexer", "Theta", {}, {"mk"}, 0},
      {"ILexer", "Iota", {}, {"*.x[bp]m", "Build*"}, 0},
  });
}

TEST(TableLexerRegistry, LookupOrder) {
  const TableLexerRegistry reg = SmallLexerTable();
  struct Case {
    std::string text;
    std::string want;  // class name, empty for none
  } cases[] = {
      {"Alpha", "ALexer"},  // name
      {"al", "BLexer"},     // a name comes before another lexer's alias
      {"alpha", "ALexer"},  // alias
      {"ALPHA", "ALexer"},  // alias, lower-cased
      {"AL", "BLexer"},     // name, lower-cased
      {"beta", "BLexer"},   // a repeated alias belongs to the earlier row
      {"tie", "DLexer"},    // equal ratings: the later class name
      {"pr", "CPrLexer"},   // the higher priority
      {"make", "FLexer"},   // the whole file name rates higher
      {"mk", "GLexer"},     // a tie goes to the extension
      {"Alfile", "ALexer"},
      {"alfile", ""},  // patterns are case-sensitive
      {"xbm", "ILexer"},
      {"Buildfile", "ILexer"},
      {"dir/x.al", "ALexer"},  // the base name is matched
      {"nothing", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const LexerSpec* got = reg.Find(c.text);
    EXPECT_EQ(got == nullptr ? "" : got->ClassName, c.want) << "text " << c.text;
  }
}

TEST(TableLexerRegistry, RatingsAndAnswers) {
  const TableLexerRegistry reg = SmallLexerTable();
  auto rated = reg.ForFileName("x.pr");
  ASSERT_NE(rated.lexer, nullptr);
  EXPECT_EQ(rated.lexer->ClassName, "CPrLexer");
  EXPECT_DOUBLE_EQ(rated.rating, 0.1);
  rated = reg.ForFileName("Alfile");
  ASSERT_NE(rated.lexer, nullptr);
  EXPECT_DOUBLE_EQ(rated.rating, 0.5);  // a pattern without "*" gains 0.5
  EXPECT_EQ(reg.ForFileName("x.none").lexer, nullptr);

  EXPECT_EQ(reg.Lookup("alpha"), (LexerConfig{"Alpha", {"alpha", "al"}, {"*.al", "Alfile"}}));
  EXPECT_EQ(reg.Lookup("nothing"), std::nullopt);
}

TEST(BuiltinLexers, AnswersCommonLanguages) {
  const LexerRegistry& reg = BuiltinLexerRegistry();
  struct Case {
    std::string text;
    std::string name;
  } cases[] = {
      {"go", "Go"}, {"py", "Python"}, {"ts", "TypeScript"}, {"Makefile", "Makefile"}, {"rs", "Rust"},
  };
  for (const auto& c : cases) {
    auto lexer = reg.Lookup(c.text);
    ASSERT_TRUE(lexer.has_value()) << c.text;
    EXPECT_EQ(lexer->Name, c.name) << c.text;
  }
}

}  // namespace
}  // namespace vorlan::langmap
