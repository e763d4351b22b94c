/*
 * Checks token normalization, the token sets of file types and paths, and the matching built on
 * them. Small table registries make the expected sets exact, a recording registry shows which
 * names are looked up, and a forwarding registry gives freshly computed answers to compare with
 * the remembered ones. The last test runs those comparisons from several threads, because the
 * remembered tokens are shared by the whole process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "langmap/langmap.h"
#include "langmap/lexers.h"

namespace vorlan::langmap {
namespace {

// The flags add one pattern each, "*.tsx" to TypeScript or "go.mod" to Go, so a test can show that
// a match depends on the registry alone. Python's "*.sc" overlaps the Scala group on purpose of
// the expected sets below.
TableLexerRegistry SmallTokenRegistry(bool typescript_lists_tsx = false, bool go_lists_go_mod = false) {
  std::vector<std::string> ts_files = {"*.ts", "*.cts", "*.mts"};
  if (typescript_lists_tsx) ts_files.push_back("*.tsx");
  std::vector<std::string> go_files = {"*.go"};
  if (go_lists_go_mod) go_files.push_back("go.mod");
  return TableLexerRegistry({
      {"TypeScriptLexer", "TypeScript", {"typescript", "ts"}, ts_files, 0},
      {"GoLexer", "Go", {"go", "golang"}, go_files, 0},
      {"PythonLexer", "Python", {"python", "py", "sage", "python3"}, {"*.py", "*.pyw", "*.sc", "SConstruct", "BUILD"}, 0},
  });
}

// Records every name it is asked for and answers one configuration.
class RecordingRegistry final : public LexerRegistry {
 public:
  explicit RecordingRegistry(LexerConfig answer) : answer_(std::move(answer)) {}
  std::optional<LexerConfig> Lookup(std::string_view text) const override {
    asked.emplace_back(text);
    return answer_;
  }
  // Mutable because Lookup is const; it has no lock, so this registry suits single-threaded tests
  // only.
  mutable std::vector<std::string> asked;

 private:
  LexerConfig answer_;
};

TEST(Tokens, Normalisation) {
  EXPECT_EQ(NormalizeToken("  .TS "), "ts");
  EXPECT_EQ(NormalizeToken("."), "");
  EXPECT_EQ(NormalizeToken("..x"), ".x");
  EXPECT_EQ(NormalizeToken("C#"), "c#");
  EXPECT_EQ(NormalizeToken("ÉLAN"), "élan");
}

TEST(Tokens, FileTypeGainsItsGroupAndTheRegistryLexer) {
  const TableLexerRegistry reg = SmallTokenRegistry();
  // ".PY" becomes "py" and gains the Python group. The lexer then adds "sage" and "python3",
  // "*.sc" adds "sc" and with it "scala", and the two plain file names arrive in lower case.
  EXPECT_EQ(FileTypeTokens(".PY", reg), (TokenSet{"python", "py", "pyi", "pyw", "sage", "python3", "sc", "scala",
                                                  "sconstruct", "build"}));
  EXPECT_EQ(FileTypeTokens("  ", reg), TokenSet{});
  EXPECT_EQ(FileTypeTokens("unknown", reg), TokenSet{"unknown"});
}

TEST(Tokens, EditorIdsAreAlsoLookedUpUnderTheirAlias) {
  // An answer with no aliases or patterns keeps attention on the names asked for, which arrive
  // trimmed and in lower case, the id before its alias.
  RecordingRegistry reg(LexerConfig{"X", {}, {}});
  FileTypeTokens(" TypeScriptReact ", reg);
  EXPECT_EQ(reg.asked, (std::vector<std::string>{"typescriptreact", "tsx"}));
  reg.asked.clear();
  FileTypeTokens("objcpp", reg);
  EXPECT_EQ(reg.asked, (std::vector<std::string>{"objcpp", "objective-cpp"}));
}

TEST(Tokens, PatternsGiveExtensionsAndPlainFileNames) {
  RecordingRegistry reg(LexerConfig{
      "Some Lang", {"SL"}, {" *.Tar.GZ ", "Makefile", "*Spec.hs", "Kconfig*", "a/b", "[x]", "{y}", "q?", "", "  ", "*."}});
  // Just " *.Tar.GZ " and "Makefile" give tokens; the other patterns hold wildcards, brackets or a
  // slash, or come out empty.
  EXPECT_EQ(FileTypeTokens("thing", reg), (TokenSet{"thing", "some lang", "sl", "tar.gz", "makefile"}));
}

TEST(Tokens, PathTokens) {
  struct Case {
    std::string path;
    TokenSet want;
  } cases[] = {
      {"src/App.tsx", {"tsx", "typescriptreact", "app.tsx"}},
      {"GO.MOD", {"mod", "go.mod", "gomod"}},
      {"a/go.work", {"work", "go.work", "gowork"}},
      {"dir.d/", {"dir.d"}},
      {"a.b/Makefile", {"makefile"}},
      {"x.H", {"h", "c", "x.h"}},
      {".bashrc", {"bashrc"}},
      {"file.", {"file."}},
      {"   ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PathTokens(c.path), c.want) << "path " << c.path;
}

TEST(Tokens, MatchingFileTypesToPaths) {
  const TableLexerRegistry plain = SmallTokenRegistry();
  const TableLexerRegistry with_tsx = SmallTokenRegistry(true, false);
  const TableLexerRegistry with_go_mod = SmallTokenRegistry(false, true);
  // With the plain registry "typescript" has no "tsx", so App.tsx fails until the pattern is
  // listed. Likewise "go" shares nothing with "mod", "go.mod" and "gomod" until Go lists "go.mod".
  struct Case {
    std::string file_type;
    std::string path;
    const LexerRegistry* reg;
    bool want;
  } cases[] = {
      {"typescriptreact", "src/App.tsx", &plain, true},
      {"typescript", "src/App.tsx", &plain, false},
      {"typescript", "src/App.tsx", &with_tsx, true},
      {"gomod", "go.mod", &plain, true},
      {"gomod", "sub/GO.MOD", &plain, true},
      {"go", "go.mod", &plain, false},
      {"go", "GO.MOD", &plain, false},
      {"go", "go.mod", &with_go_mod, true},
      {"c", "include/x.h", &plain, true},
      {"ts", "lib/index.mts", &plain, true},
      {"py", "SConstruct", &plain, true},
      {"py", "src/", &plain, false},
      {"py", "   ", &plain, false},
      {"", "   ", &plain, false},
      {"  ", "x.py", &plain, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchFileTypeToPath(c.file_type, c.path, *c.reg), c.want) << c.file_type << " vs " << c.path;
  }
}

TEST(Tokens, MatchesAnyFileTypes) {
  const TableLexerRegistry reg = SmallTokenRegistry();
  TokenSet all = PathTokens("x.h");
  for (const char* t : {"go", "ts", "py", "c", "h"}) all.insert(t);
  // An empty list of file types matches nothing, however many tokens the path side has.
  EXPECT_FALSE(MatchesAnyFileTypes({}, all, reg));
  EXPECT_TRUE(MatchesAnyFileTypes({"rust", "c"}, PathTokens("x.h"), reg));
  // The path has "h", "c" and "x.h", which neither "rust" nor "go" reaches.
  EXPECT_FALSE(MatchesAnyFileTypes({"rust", "go"}, PathTokens("x.h"), reg));
  EXPECT_FALSE(MatchesAnyFileTypes({"rust"}, TokenSet{}, reg));
}

TEST(Tokens, BuiltinRegistryIsTheDefault) {
  EXPECT_TRUE(MatchFileTypeToPath("go", "main.go"));
  EXPECT_TRUE(MatchFileTypeToPath("shellscript", "build.sh"));
  EXPECT_FALSE(MatchFileTypeToPath("python", "main.go"));
}

// Passes every look-up on to the built-in registry, so its answers are
// computed afresh each time.
class ForwardingRegistry final : public LexerRegistry {
 public:
  // This object has its own address, which is what keeps FileTypeTokens from using the remembered
  // sets.
  std::optional<LexerConfig> Lookup(std::string_view text) const override {
    return BuiltinLexerRegistry().Lookup(text);
  }
};

// The built-in registry's tokens are remembered: asked again, from several
// threads at once, a file type has the tokens a fresh look-up gives, and a
// text that differs only in case or white space is not confused with it.
TEST(Tokens, RememberedBuiltinTokensAreTheComputedOnes) {
  const ForwardingRegistry fresh;
  // "  Go " and "go" are separate keys that must give equal tokens; the unknown and empty texts
  // check that sparse and empty sets are remembered correctly too.
  const std::vector<std::string> types = {"typescriptreact", "python", "cpp", "  Go ", "go",
                                          "yaml.docker-compose", "no-such-type", ""};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Repeated rounds ask for texts that are already remembered, while the first may race with
      // other threads to store them.
      for (int round = 0; round < 3; ++round) {
        for (const auto& ft : types) {
          // Mismatches are counted in an atomic and checked once after the joins, so the threads
          // share no other mutable test state.
          if (FileTypeTokens(ft) != FileTypeTokens(ft, fresh)) ++wrong;
          if (MatchFileTypeToPath(ft, "/w/app.tsx") != MatchFileTypeToPath(ft, "/w/app.tsx", fresh)) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // "rust" fails and the search goes on to "typescriptreact", which shares "tsx" with the path.
  EXPECT_TRUE(MatchesAnyFileTypes({"rust", "typescriptreact"}, PathTokens("/w/app.tsx")));
  EXPECT_FALSE(MatchesAnyFileTypes({"rust", "python"}, PathTokens("/w/app.tsx")));
}

}  // namespace
}  // namespace vorlan::langmap
