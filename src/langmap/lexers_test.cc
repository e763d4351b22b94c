#include <fnmatch.h>
#include <gtest/gtest.h>

#include <set>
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

// The tables behind ForFileName answer as fnmatch over every pattern in
// table order does, for names made from every built-in pattern: the plain
// names, "file" and a dotted stem before each suffix, and the odd globs.
TEST(BuiltinLexers, FileNamesRateAsFnmatchOverTheWholeTable) {
  const TableLexerRegistry& reg = BuiltinLexers();
  auto byFnmatch = [&](const std::string& name) {
    TableLexerRegistry::Rated best;
    for (const auto& lexer : reg.Lexers()) {
      for (const auto& pattern : lexer.Filenames) {
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        const double rating = lexer.Priority + (pattern.find('*') == std::string::npos ? 0.5 : 0.0);
        if (best.lexer == nullptr || rating > best.rating ||
            (rating == best.rating && lexer.ClassName > best.lexer->ClassName)) {
          best = {&lexer, rating};
        }
      }
    }
    return best;
  };
  std::set<std::string> names = {"", ".", "..", "file", ".hidden", "a.b.c", "x.tar.gz", "d.ts", "CMakeLists.txt"};
  for (const auto& lexer : reg.Lexers()) {
    for (const auto& pattern : lexer.Filenames) {
      std::string filled;
      for (char c : pattern) filled += c == '*' ? std::string("file") : c == '?' ? std::string("q") : std::string(1, c);
      names.insert(filled);
      names.insert("dir/" + filled);
      if (pattern.starts_with("*.")) {
        names.insert(pattern.substr(1));
        names.insert("a.b" + pattern.substr(1));
        names.insert("file" + pattern.substr(1) + ".bak");
      }
    }
  }
  for (const auto& name : names) {
    const std::string base = name.substr(name.rfind('/') + 1);
    const auto want = byFnmatch(base);
    const auto got = reg.ForFileName(name);
    ASSERT_EQ(got.lexer, want.lexer) << name;
    ASSERT_EQ(got.rating, want.rating) << name;
  }
}

}  // namespace
}  // namespace vorlan::langmap
