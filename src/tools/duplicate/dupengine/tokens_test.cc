/*
 * Pins down the way from text to frame ids: tokenising, kinds, mode filters, window size, hashing
 * and format lookup. Small wrappers unpack results and drain the token map, so the cases can
 * compare plain vectors. Token and snippet hashes are held against the md5sum program; the frame
 * tests then build their expected ids from TokenHash and FrameHash, so when the hash test fails
 * too, look there first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/command.h"
#include "tools/duplicate/dupengine/dupengine.h"
#include "tools/duplicate/dupengine/test_support.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

// md5sum over the bytes, first 20 hex digits.
std::string Md5sumPrefix(const std::string& bytes) {
  // Needs the program at this path. Its output starts with the digest, of which 20 hex digits are
  // the 10 bytes of a frame id.
  const auto run = vorlan::testing::RunArgv({"/usr/bin/md5sum"}, {.input = bytes});
  EXPECT_TRUE(run.ok());
  return run.out.substr(0, 20);
}

// On an error this records a test failure and returns an empty vector, so the caller does not read
// a result that is not there.
std::vector<Token> MustTokenize(std::string_view content, std::string_view format) {
  auto tokens = Tokenize(content, format);
  EXPECT_TRUE(tokens.has_value());
  return tokens ? *tokens : std::vector<Token>{};
}

// Next uses the map up, so it is taken by value; f is filled again on each round and copied into
// the list.
std::vector<MapFrame> AllFrames(TokensMap map) {
  std::vector<MapFrame> out;
  MapFrame f;
  while (map.Next(&f)) out.push_back(f);
  return out;
}

TEST(DupTokens, HashConstantsAgreeWithMd5sum) {
  // What gets hashed is the letter of the kind followed by the value, here "Wif". The literal
  // digits also catch a fault in the md5sum helper itself.
  EXPECT_EQ(TokenHash(Kind::kKeyword, "if"), "cc56ecbe6f25be6fad1b");
  EXPECT_EQ(TokenHash(Kind::kKeyword, "if"), Md5sumPrefix("Wif"));
  // Kinds that share a letter hash alike; the letter still counts.
  EXPECT_EQ(TokenHash(Kind::kName, "if"), TokenHash(Kind::kKeyword, "if"));
  EXPECT_EQ(TokenHash(Kind::kString, "\"x\""), Md5sumPrefix("L\"x\""));
  EXPECT_EQ(TokenHash(Kind::kPunctuation, ";"), Md5sumPrefix("P;"));
  EXPECT_EQ(TokenHash(Kind::kComment, "# c"), Md5sumPrefix("C# c"));
  EXPECT_EQ(TokenHash(Kind::kNewLine, "\n"), Md5sumPrefix("W\n"));
  EXPECT_EQ(SnippetID("abc"), "<snippet>/snippet_900150983cd24fb0d696");
  EXPECT_EQ(SnippetID("abc"), "<snippet>/snippet_" + Md5sumPrefix("abc"));
  EXPECT_EQ(FrameHash(""), Md5sumPrefix(""));

  FrameId id;
  ASSERT_TRUE(ParseFrameIdHex("cc56ecbe6f25be6fad1b", &id));
  EXPECT_EQ(FrameIdHex(id), "cc56ecbe6f25be6fad1b");
  // One digit short is refused, and so are capitals below, which leaves an id with a single
  // spelling.
  EXPECT_FALSE(ParseFrameIdHex("cc56ecbe6f25be6fad1", &id));
  EXPECT_FALSE(ParseFrameIdHex("CC56ECBE6F25BE6FAD1B", &id));
}

TEST(DupTokens, PlainTextSplitsAtLineBreaksWithByteColumns) {
  struct Case {
    std::string content;
    std::vector<Token> want;
  };
  const std::vector<Case> cases = {
      {"a\nb", {{Kind::kText, "a", 1, 1}, {Kind::kNewLine, "\n", 1, 2}, {Kind::kText, "b", 2, 1}}},
      {"\n", {{Kind::kNewLine, "\n", 1, 1}}},
      {"", {}},
      {"a\r\nb\rc",
       {{Kind::kText, "a", 1, 1},
        {Kind::kNewLine, "\n", 1, 2},
        {Kind::kText, "b", 2, 1},
        {Kind::kNewLine, "\n", 2, 2},
        {Kind::kText, "c", 3, 1}}},
      {"x y\n\n",
       {{Kind::kText, "x y", 1, 1}, {Kind::kNewLine, "\n", 1, 4}, {Kind::kNewLine, "\n", 2, 1}}},
  };
  for (const auto& c : cases) {
    // A format no lexer knows, and one whose lexer does not tokenise.
    EXPECT_EQ(MustTokenize(c.content, "no-such-format"), c.want) << c.content;
    EXPECT_EQ(MustTokenize(c.content, "txt"), c.want) << c.content;
  }
}

TEST(DupTokens, ColumnsCountBytes) {
  const auto tokens = MustTokenize("\xC3\xA9=1", "PY");  // é=1, format in another case
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], (Token{Kind::kName, "\xC3\xA9", 1, 1}));
  // The two bytes of the first letter move "=" to column 3; counting characters would give 2.
  EXPECT_EQ(tokens[1], (Token{Kind::kOperator, "=", 1, 3}));
  EXPECT_EQ(tokens[2], (Token{Kind::kNumber, "1", 1, 4}));
}

TEST(DupTokens, FormatsByNameAliasAndExtension) {
  const std::vector<Token> want = MustTokenize("x = 1 # c\n", "Python");
  // The plain-text fallback would give just two tokens, the line and its break. More than three
  // shows that the Python scanner ran, without which the comparisons below would prove little.
  ASSERT_GT(want.size(), 3u);
  for (const char* format : {"python", "PYTHON", "py", "py3", "pyi", "PYI"}) {
    EXPECT_EQ(MustTokenize("x = 1 # c\n", format), want) << format;
  }
  EXPECT_EQ(want.back().Type, Kind::kNewLine);
  // "x = 1 " takes six bytes, so the comment starts in column 7.
  EXPECT_EQ(want[want.size() - 2], (Token{Kind::kComment, "# c", 1, 7}));
}

TEST(DupTokens, KindTableAndTopLevelFallback) {
  struct Case {
    const char* type;
    Kind want;
  };
  // The rows mix exact entries, the "Token." prefix and the fallback to the first part.
  // "Literal.String.Atom" shows that the fallback skips the middle level: it goes to "Literal",
  // not "Literal.String", and ends as text.
  const Case cases[] = {
      {"Keyword.Constant", Kind::kKeyword},
      {"Name.Variable.Magic", Kind::kName},
      {"Literal.String.Double", Kind::kString},
      {"Literal.Number.Integer.Long", Kind::kNumber},
      {"Operator.Word", Kind::kOperator},
      {"Punctuation", Kind::kPunctuation},
      {"Comment.PreprocFile", Kind::kComment},
      {"Text", Kind::kText},
      {"Text.Whitespace", Kind::kEmpty},
      {"Token.Text.Whitespace", Kind::kEmpty},
      {"Name.Keyword", Kind::kName},
      {"Name.Variable.Anonymous", Kind::kName},
      {"Text.Symbol", Kind::kText},
      {"Text.Punctuation", Kind::kText},
      {"Literal", Kind::kText},
      {"Literal.Date", Kind::kText},
      {"Literal.String.Atom", Kind::kText},
      {"Literal.Number.Byte", Kind::kText},
      {"Generic.Heading", Kind::kText},
      {"Error", Kind::kText},
      {"Other", Kind::kText},
      {"Punctuation.Indicator", Kind::kPunctuation},
      {"Keyword.Unknown", Kind::kKeyword},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOfTokenType(c.type), c.want) << c.type;
}

TEST(DupTokens, ModeFilter) {
  // Two tokens hold the same single space under different kinds, which shows that the filter goes
  // by kind and not by value.
  const std::vector<Token> tokens = {{Kind::kName, "a", 1, 1},     {Kind::kEmpty, " ", 1, 2},
                                     {Kind::kText, " ", 1, 3},     {Kind::kComment, "#c", 1, 4},
                                     {Kind::kNewLine, "\n", 1, 6}, {Kind::kName, "b", 2, 1}};
  auto values = [](const std::vector<Token>& ts) {
    std::string out;
    for (const auto& t : ts) out += "[" + t.Value + "]";
    return out;
  };
  EXPECT_EQ(values(FilterTokens(tokens, "strict")), "[a][ ][ ][#c][\n][b]");
  EXPECT_EQ(values(FilterTokens(tokens, "mild")), "[a][ ][#c][b]");  // the Text space survives
  // An unknown mode and an empty one both act like "mild".
  EXPECT_EQ(values(FilterTokens(tokens, "medium")), "[a][ ][#c][b]");
  EXPECT_EQ(values(FilterTokens(tokens, "")), "[a][ ][#c][b]");
  EXPECT_EQ(values(FilterTokens(tokens, "weak")), "[a][ ][b]");
}

TEST(DupTokens, EffectiveWindow) {
  // The expected windows are seven tenths rounded down: 50 gives 35 and 3 gives 2. A minimum of 1
  // would give 0 but stays at 1, while 0 and -4 give the same as 50.
  const std::pair<int, int> cases[] = {{50, 35}, {80, 56}, {10, 7}, {3, 2},
                                       {1, 1},   {0, 35},  {-4, 35}};
  for (auto [min_tokens, want] : cases) {
    Options o;
    o.MinTokens = min_tokens;
    EXPECT_EQ(o.EffectiveMinTokens(), want) << min_tokens;
  }
}

TEST(DupTokens, FramesOverlapOneAtEveryToken) {
  const auto tokens = FilterTokens(MustTokenize("a = 1\nb = 2\nc = 3\n", "python"), "mild");
  // Three lines of three kept tokens each; the spaces and line breaks are gone.
  ASSERT_EQ(tokens.size(), 9u);
  const auto frames = AllFrames(NewTokensMap("x.py", tokens, "python", 4));
  // Nine tokens and a window of four give 9 - 4 + 1 = 6 starts.
  ASSERT_EQ(frames.size(), 6u);
  std::string hashes;
  for (const auto& t : tokens) hashes += TokenHash(t.Type, t.Value);
  for (size_t i = 0; i < frames.size(); i++) {
    // Each token hash is 20 digits, so frame i covers the 80 digits from position i * 20.
    EXPECT_EQ(FrameIdHex(frames[i].ID), FrameHash(hashes.substr(i * 20, 80)));
    EXPECT_EQ(SourceName(frames[i].Source), "x.py");
    EXPECT_EQ(frames[i].Start, (TokenLoc{tokens[i].Line, tokens[i].Col}));
    EXPECT_EQ(frames[i].End,
              (TokenLoc{tokens[i + 3].Line, tokens[i + 3].Col}));  // the last token's start
  }
  // A window one longer than the nine tokens gives no frame at all.
  EXPECT_TRUE(AllFrames(NewTokensMap("x.py", tokens, "python", 10)).empty());
}

// The lanes that hash eight tokens or frames at once give OpenSSL's digests:
// values of every length around one MD5 block, windows whose hash text ends
// anywhere in a block.
TEST(DupTokens, BatchedHashesEqualOpenSsl) {
  // A fixed seed makes a failure repeat with the same tokens. Unsigned arithmetic wraps by
  // definition, and the shift drops the low bits, which have short cycles in such a generator.
  uint32_t seed = 99;
  auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 8; };
  std::vector<Token> tokens;
  for (int i = 0; i < 300; i++) {
    // Lengths run from 0 to 79. With the letter in front and the MD5 padding behind, a value of 54
    // bytes is the longest that still fits one 64-byte block, so both sides of that edge occur.
    std::string value(next() % 80, 'x');
    for (char& c : value) c = static_cast<char>(next());
    tokens.push_back({static_cast<Kind>(next() % 10), value, i + 1, 1});
  }
  // Values met again and again, under kinds of each hash letter, as a
  // thread's memo of recent hashes answers them.
  const char* const common[] = {"if", "x", "", ";", "return", "a_name_of_22_bytes_xyz", "a_name_of_23_bytes_xyzw"};
  // Seven values under ten kinds make at most 70 pairs, so 300 tokens must repeat some of them.
  for (int i = 0; i < 300; i++) {
    tokens.push_back({static_cast<Kind>(next() % 10), common[next() % 7], 301 + i, 1});
  }
  // The hashed text has 20 digits per token: 40 for a window of 2 fit one MD5 block with padding,
  // 60 for a window of 3 need two, and 1200 for 60 need many.
  for (int window : {1, 2, 3, 4, 7, 13, 35, 56, 60}) {
    std::string hashes;
    for (const auto& t : tokens) hashes += TokenHash(t.Type, t.Value);
    const auto frames = AllFrames(NewTokensMap("lanes", tokens, "text", window));
    ASSERT_EQ(frames.size(), tokens.size() - window + 1) << window;
    for (size_t i = 0; i < frames.size(); i++) {
      // Compares against FrameHash over the joined text, so the expected value does not come from
      // the map under test.
      ASSERT_EQ(FrameIdHex(frames[i].ID), FrameHash(hashes.substr(i * 20, window * 20)))
          << window << " " << i;
      ASSERT_EQ(frames[i].Start.Line, tokens[i].Line);
    }
  }
}

TEST(DupTokens, StrictHashesLineBreaksMildDoesNot) {
  // Both texts hold the same code; the second has an extra break with indentation inside the call
  // and a blank line.
  const std::string one = "x = f(a, b)\ny = 2\n";
  const std::string two = "x = f(a,\n      b)\n\ny = 2\n";
  Options o;
  // A minimum of 3 gives a window of 2, short enough for these few tokens to form frames.
  o.MinTokens = 3;
  auto ids = [&](const std::string& text, const char* mode) {
    o.Mode = mode;
    std::vector<std::string> out;
    auto map = PrepareTokensMap("s", text, "python", o);
    // A failed preparation gives an empty list instead of an error, which is why the last check
    // below is needed.
    if (map) {
      for (const auto& f : AllFrames(std::move(*map))) out.push_back(FrameIdHex(f.ID));
    }
    return out;
  };
  EXPECT_EQ(ids(one, "mild"), ids(two, "mild"));
  EXPECT_EQ(ids(one, "weak"), ids(two, "weak"));
  EXPECT_NE(ids(one, "strict"), ids(two, "strict"));
  // Two empty lists would also be equal, so this shows that the comparisons above had frames to
  // compare.
  EXPECT_FALSE(ids(one, "mild").empty());
}

TEST(DupTokens, WindowOf35NeedsThirtyFiveKeptTokens) {
  // Ends each fifth name with a line break and the others with a space, so n names come with n
  // separators.
  auto names = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "a" + std::to_string(i) + (i % 5 == 4 ? "\n" : " ");
    return s;
  };
  Options o;
  o.MinTokens = 50;
  // A minimum of 50 means a window of 35. With 34 names there is no map at all, rather than an
  // empty one, which also shows that the separators are not counted.
  EXPECT_FALSE(PrepareTokensMap("s", names(34), "python", o).has_value());
  auto map = PrepareTokensMap("s", names(35), "python", o);
  ASSERT_TRUE(map.has_value());
  // 35 tokens fill the window exactly once.
  EXPECT_EQ(AllFrames(std::move(*map)).size(), 1u);
}

TEST(DupTokens, FormatFromPathAndExtensions) {
  EXPECT_EQ(FormatFromPath("src/a.py"), "python");
  EXPECT_EQ(FormatFromPath("a/b/main.go"), "go");
  EXPECT_EQ(FormatFromPath("web/app.ts"), "typescript");
  EXPECT_EQ(FormatFromPath("a.no-such-extension"), "");
  // This name has no extension, so it must be matched as a whole.
  EXPECT_EQ(FormatFromPath("Makefile"), "makefile");

  const auto ext = SupportedExtensions();
  // "h" is claimed by C and Objective-C: the name that sorts first wins.
  EXPECT_EQ(ext.at("h"), "c");
  EXPECT_EQ(ext.at("c"), "c");  // C++ claims "*.C" too
  EXPECT_EQ(ext.at("cc"), "c++");
  EXPECT_EQ(ext.at("m"), "objective-c");
  for (const auto& [e, format] :
       std::vector<std::pair<std::string, std::string>>{{"py", "python"},
                                                        {"js", "javascript"},
                                                        {"ts", "typescript"},
                                                        {"go", "go"},
                                                        {"rs", "rust"},
                                                        {"java", "java"},
                                                        {"kt", "kotlin"},
                                                        {"cs", "c#"},
                                                        {"php", "php"},
                                                        {"rb", "ruby"},
                                                        {"sh", "bash"},
                                                        {"lua", "lua"},
                                                        {"css", "css"},
                                                        {"html", "html"},
                                                        {"json", "json"},
                                                        {"yaml", "yaml"},
                                                        {"md", "markdown"}}) {
    EXPECT_EQ(ext.count(e) ? ext.at(e) : "<none>", format) << e;
  }
  // Only lexers that tokenise: no plain-text or unscanned extensions.
  EXPECT_EQ(ext.count("txt"), 0u);
  EXPECT_EQ(ext.count("mm"), 0u);
  // A pattern with a star after its last dot names no extension and must not add one.
  EXPECT_EQ(ext.count("*"), 0u);
}

// Interning one name twice must give one id, and the name must come back from it. Asking for the
// name of kNoSource is allowed and gives an empty one.
TEST(DupTokens, InternedSourcesAreStable) {
  const SourceId a = InternSource("dir/a.go");
  EXPECT_EQ(InternSource("dir/a.go"), a);
  EXPECT_NE(InternSource("dir/b.go"), a);
  EXPECT_EQ(SourceName(a), "dir/a.go");
  EXPECT_EQ(SourceName(kNoSource), "");
}

}  // namespace
}  // namespace vorlan::tools::duplicate::dupengine
