/*
 * Checks clone detection from single frames up to whole files. The first tests build token maps by
 * hand, with a name placed on each chosen line, so that the expected spans can be worked out on
 * paper. Later ones run real source text through the tokeniser, for snippets checked against an
 * index and for copies inside one file. The last plants copies in a temporary folder and requires
 * the engine and the jscpd tool to find the same places.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "testing/command.h"
#include "tools/duplicate/dupengine/internal.h"
#include "tools/duplicate/dupengine/test_support.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of Clone;
// the unnamed namespace is closed before it and reopened after it for that reason.
void PrintTo(const Clone& c, std::ostream* os) {
  *os << "{" << c.Format << " " << c.Lines << " " << c.First.Name << ":" << c.First.StartLine << "-"
      << c.First.EndLine << " " << c.Second.Name << ":" << c.Second.StartLine << "-"
      << c.Second.EndLine << "}";
}

namespace {

// The text is borrowed, so it must live until Placement copies it into a token.
struct Placed {
  const char* value;
  int line;
};

// A token map with window 1 of names at the given lines: each frame is one
// token, so a frame matches wherever the same name was stored.
TokensMap Placement(const char* source, const std::vector<Placed>& placed, int window = 1) {
  // The column counts up over all tokens, whatever their line. Frames that share a line therefore
  // still have different starts, and the index does not fold them into one.
  std::vector<Token> tokens;
  for (const auto& p : placed)
    tokens.push_back({Kind::kName, p.value, p.line, static_cast<int>(tokens.size()) + 1});
  return NewTokensMap(source, std::move(tokens), "go", window);
}

std::vector<Placed> Names(const std::string& prefix, int from, int count, int first_line,
                          int per_line = 1) {
  std::vector<Placed> out;
  static std::vector<std::string> names;  // keeps the texts alive
  // Callers hold c_str() pointers into these strings, and a growing vector would move short
  // strings along with their characters. Reserving up front keeps the pointers good while the
  // total stays within this number.
  names.reserve(100000);
  for (int i = 0; i < count; i++) {
    names.push_back(prefix + std::to_string(from + i));
    out.push_back({names.back().c_str(), first_line + i / per_line});
  }
  return out;
}

std::vector<Placed> Concat(std::vector<std::vector<Placed>> parts) {
  std::vector<Placed> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Clone Make(const char* a, int a0, int a1, const char* b, int b0, int b1, int lines) {
  return {"go", lines, "", {a, a0, a1}, {b, b0, b1}};
}

TEST(DupDetect, MinimumLinesAndTheLargerSpan) {
  Index index;
  // b: n0..n4 on lines 30-34; c: the same names on lines 30-31 only.
  auto b = Placement("b", Names("n", 0, 5, 30));
  Detect(b, index, "go", 5, true);
  {
    auto a = Placement("a", Names("n", 0, 5, 10));  // lines 10-14
    EXPECT_EQ(Detect(a, index, "go", 5, false),
              (std::vector<Clone>{Make("a", 10, 14, "b", 30, 34, 5)}));
  }
  {
    auto a = Placement("a", Names("n", 0, 4, 10));  // both sides four lines
    // Four lines on each side are below the minimum of 5.
    EXPECT_TRUE(Detect(a, index, "go", 5, false).empty());
  }
  // A new index is needed: in the first one, b already holds these names and would be found before
  // c.
  Index other;
  auto c = Placement("c", Names("n", 0, 5, 30, 3));  // lines 30, 30, 30, 31, 31
  Detect(c, other, "go", 5, true);
  auto a = Placement("a", Names("n", 0, 5, 10));
  // The side in c covers two lines and the side in a five, so the larger span lets the clone
  // through.
  EXPECT_EQ(Detect(a, other, "go", 5, false),
            (std::vector<Clone>{Make("a", 10, 14, "c", 30, 31, 5)}));
}

TEST(DupDetect, SameLinePartnerIsNoMatch) {
  Index index;
  std::vector<Placed> line;
  for (int i = 0; i < 40; i++) line.push_back({"x", 1});
  auto a = Placement("a", line, 2);
  // A minimum of one line means that the length test cannot hide a match here; only the same-line
  // rule keeps the result empty.
  EXPECT_TRUE(Detect(a, index, "go", 1, true).empty());
  // Forty tokens with a window of 2 make 40 - 2 + 1 = 39 frames.
  EXPECT_EQ(index.FrameCount(), 39u);  // every place stored, one hash
}

TEST(DupDetect, AlternatingPartnersGiveOneCloneEachRun) {
  Index index;
  auto b = Placement("b", Names("b", 0, 10, 101));
  auto c = Placement("c", Names("c", 0, 6, 201));
  Detect(b, index, "go", 5, true);
  Detect(c, index, "go", 5, true);
  auto a = Placement("a", Concat({Names("b", 0, 5, 1), Names("c", 0, 5, 6), Names("b", 5, 5, 11),
                                  Names("c", 5, 1, 16)}));
  EXPECT_EQ(
      Detect(a, index, "go", 5, false),
      (std::vector<Clone>{Make("a", 1, 5, "b", 101, 105, 5), Make("a", 6, 10, "c", 201, 205, 5),
                          Make("a", 11, 15, "b", 106, 110, 5)}));
  // Skipping b leaves only the runs against c.
  auto again = Placement("a", Concat({Names("b", 0, 5, 1), Names("c", 0, 5, 6)}));
  EXPECT_EQ(Detect(again, index, "go", 5, false, InternSource("b")),
            (std::vector<Clone>{Make("a", 6, 10, "c", 201, 205, 5)}));
}

TEST(DupDetect, StoringFindsRepeatsInsideOneSource) {
  Index index;
  std::vector<TokensMap> maps;
  maps.push_back(Placement("a", Concat({Names("r", 0, 6, 1), Names("r", 0, 6, 20)})));
  maps.push_back(Placement("b", Names("r", 0, 6, 50)));
  EXPECT_EQ(DetectInFiles(maps, index, 5),
            (std::vector<Clone>{Make("a", 20, 25, "a", 1, 6, 6), Make("b", 50, 55, "a", 1, 6, 6)}));
}

// The prefix stands in both the name and the string of each line, so blocks with different
// prefixes differ in their tokens on every line.
std::string Block(const char* prefix) {
  std::string s;
  for (int i = 0; i < 5; i++)
    s += fmt::format("{}{} = compute({}, \"{}\")\n", prefix, i, i, prefix);
  return s;
}

TEST(DupDetect, SnippetChecksReadTheIndexOnly) {
  Options o;
  // The window becomes floor(0.7 * 10) = 7 tokens.
  o.MinTokens = 10;
  o.MinLines = 5;
  Index index;
  auto file = PrepareTokensMap("f.py", "import os\n" + Block("v"), "python", o);
  ASSERT_TRUE(file.has_value());
  Detect(*file, index, "python", 5, true);
  const size_t stored = index.FrameCount();

  // A repetition inside the snippet names the snippet on both sides.
  const std::string text = Block("w") + "pass\n" + Block("w");
  const std::string id = SnippetID(text);
  // The format is given as "Python" on purpose: it is lower-cased before the look-ups, and the
  // clone carries the lower-case form.
  auto inside = DetectSnippetExcluding(text, "Python", id, index, "", o);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].First.Name, id);
  EXPECT_EQ(inside[0].Second.Name, id);
  EXPECT_EQ(inside[0].Format, "python");
  EXPECT_EQ(inside[0].First.StartLine, 7);
  EXPECT_EQ(inside[0].Second.StartLine, 1);
  EXPECT_GE(inside[0].Lines, 5);

  // Against the file; skipping the file finds nothing.
  const std::string copy = "x = 1\n" + Block("v");
  auto against = DetectSnippetExcluding(copy, "python", SnippetID(copy), index, "", o);
  ASSERT_EQ(against.size(), 1u);
  // One line precedes the block in the file and in the copy alike, hence 2-6 on both sides.
  EXPECT_EQ(against[0].Second, (CloneFile{"f.py", 2, 6}));
  EXPECT_EQ(against[0].First, (CloneFile{SnippetID(copy), 2, 6}));
  EXPECT_TRUE(DetectSnippetExcluding(copy, "python", SnippetID(copy), index, "f.py", o).empty());
  EXPECT_TRUE(
      DetectSnippetExcluding("x = 1\n", "python", "s", index, "", o).empty());  // too few tokens
  // An unchanged count shows that the snippets' frames did not enter the shared index.
  EXPECT_EQ(index.FrameCount(), stored);
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(DupSelfClones, RefinementKeepsExactNonOverlappingRunsOnce) {
  // Lines 1-6 equal lines 11-16; line 7 differs from 17.
  std::vector<std::string> lines;
  for (int i = 1; i <= 20; i++) lines.push_back("line " + std::to_string(i));
  for (int i = 0; i < 6; i++) lines[10 + i] = lines[i];
  const std::string text = Lines(lines);
  // The first entry is too long and shrinks from 1-8 to 1-6. The second is the same pair with its
  // sides reversed and is dropped as a repeat. The third has another file on one side and is
  // passed over.
  const std::vector<Clone> raw = {Make("p", 1, 8, "p", 11, 18, 8), Make("p", 11, 16, "p", 1, 6, 6),
                                  Make("q", 1, 6, "p", 11, 16, 6)};
  EXPECT_EQ(refineSelfClones("p", text, raw, 5),
            (std::vector<Clone>{Make("p", 1, 6, "p", 11, 16, 6)}));

  // Copies three lines apart: the equal run of five overlaps itself.
  const std::string periodic = Lines({"a", "b", "c", "a", "b", "c", "a", "b", "x"});
  EXPECT_TRUE(refineSelfClones("p", periodic, {Make("p", 1, 5, "p", 4, 8, 5)}, 5).empty());

  // Indentation breaks a run.
  std::vector<std::string> indented = lines;
  indented[12] = "  " + indented[12];
  EXPECT_TRUE(refineSelfClones("p", Lines(indented), {Make("p", 1, 6, "p", 11, 16, 6)}, 5).empty());
  EXPECT_TRUE(
      refineSelfClones("p", text, {Make("p", 5, 9, "p", 5, 9, 5)}, 5).empty());  // distance 0
}

TEST(DupSelfClones, TrailingEmptyLinesAreCutFirst) {
  // Lines 1-6 equal 11-16, lines 7-10 are empty, and so are the four
  // trailing lines; counted, they would stretch the run to 1-10.
  std::vector<std::string> lines;
  for (int i = 1; i <= 6; i++) lines.push_back("stmt " + std::to_string(i));
  for (int i = 0; i < 4; i++) lines.push_back("");
  for (int i = 1; i <= 6; i++) lines.push_back("stmt " + std::to_string(i));
  const std::string text = Lines(lines) + "\n\n\n\n";
  // Cutting the trailing breaks leaves 16 lines, so the comparison stops at 16 - 10 = 6.
  EXPECT_EQ(refineSelfClones("p", text, {Make("p", 1, 10, "p", 11, 20, 10)}, 5),
            (std::vector<Clone>{Make("p", 1, 6, "p", 11, 16, 6)}));
}

TEST(DupSelfClones, DetectsACopiedFunctionInOneFile) {
  std::string fn;
  for (int i = 0; i < 8; i++) fn += fmt::format("    total += weight[{}] * value[{}]\n", i, i);
  const std::string text =
      "def f():\n" + fn + "    return total\n\n\n# other\n\ndef g():\n" + fn + "    return total\n";
  auto clones = detectSelfClones("m.py", text, "python", Options{});
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_EQ(clones[0], (Clone{"python", 9, "", {"m.py", 2, 10}, {"m.py", 16, 24}}));
}

TEST(DupClonePaths, SamePathAndSnippetMapping) {
  EXPECT_TRUE(sameClonePath("/w", "/w/a/b", "a/./b"));
  EXPECT_TRUE(sameClonePath("/w", "/w/x/../a//b/", "a/b"));
  EXPECT_TRUE(sameClonePath("", "a//b", "a/b"));
  // Without a folder, an absolute path has nothing to be made relative to.
  EXPECT_FALSE(sameClonePath("", "/w/a", "a"));
  EXPECT_FALSE(sameClonePath("/w", "/v/a", "a"));

  const Clone first_snippet{"go", 6, "", {"<snippet>/snippet_1", 1, 6}, {"other.go", 10, 15}};
  EXPECT_EQ(mapSnippetCloneToFile("/w", "<snippet>/snippet_1", "/w/main.go", first_snippet),
            (Clone{"go", 6, "", {"/w/main.go", 1, 6}, {"other.go", 10, 15}}));
  // The snippet is the second side here, so the sides are swapped after renaming. The path is
  // written just as the caller passed it, relative or absolute.
  const Clone second_snippet{"go", 6, "", {"other.go", 10, 15}, {"<snippet>/snippet_1", 1, 6}};
  EXPECT_EQ(mapSnippetCloneToFile("/w", "<snippet>/snippet_1", "main.go", second_snippet),
            (Clone{"go", 6, "", {"main.go", 1, 6}, {"other.go", 10, 15}}));
  const Clone unrelated{"go", 6, "", {"x.go", 1, 6}, {"y.go", 1, 6}};
  EXPECT_FALSE(
      mapSnippetCloneToFile("/w", "<snippet>/snippet_1", "main.go", unrelated).has_value());
}

// The planted-clone fixture: a 40-line function copied into three files and
// once more with its identifiers renamed.
void PlantClones(const TempDir& dir) {
  std::string body;
  for (int i = 0; i < 38; i++)
    body += fmt::format("  const v{} = input.items[{}].value * {} + offset;\n", i, i, i);
  // The opening line, 38 body lines and the closing brace make the 40 lines expected below.
  const std::string fn = "function process(input, offset) {\n" + body + "}\n";
  std::string renamed = fn;
  for (auto [from, to] : {std::pair<std::string, std::string>{"input", "data"},
                          {"offset", "shift"},
                          {"process", "handle"}}) {
    // The search goes on after the inserted text, so a replacement is not searched again. Each
    // body line uses both input and offset, so no window of floor(0.7 * 50) = 35 tokens in the
    // body is free of a renamed identifier.
    for (size_t p = renamed.find(from); p != std::string::npos;
         p = renamed.find(from, p + to.size())) {
      renamed.replace(p, from.size(), to);
    }
  }
  dir.Write("src/a.js", "// first copy\n" + fn);
  dir.Write("src/b.js", "// second copy\nconst x = 1;\n" + fn);
  dir.Write("lib/c.js", fn + "\nconsole.log(1);\n");
  dir.Write("lib/d.js", renamed);
}

TEST(DupPlantedClones, WeAndJscpdReportTheThreeExactCopies) {
  TempDir dir;
  PlantClones(dir);
  Options o;
  o.MinTokens = 50;
  o.MinLines = 5;
  o.Mode = "mild";
  auto files = WalkFiles(dir.Str(), NewIgnoreRules(dir.Str(), {}, false, false), 102400, 1000);
  ASSERT_TRUE(files.has_value());
  // The renamed copy is walked and indexed too, so its absence from the clones is a result of
  // matching and not of the walk.
  ASSERT_EQ(files->size(), 4u);
  std::vector<TokensMap> maps;
  for (const WalkFile& f : *files) {
    auto map = PrepareTokensMap(f.RelPath, ReadAll(dir / f.RelPath), f.Format, o);
    ASSERT_TRUE(map.has_value()) << f.RelPath;
    maps.push_back(std::move(*map));
  }
  Index index;
  // Each side pairs a copy with the copy it met first, so the pairs may
  // differ; the copies found, their spans and the renamed copy's absence
  // must not.
  std::set<std::pair<std::string, int>> ours;  // (file, first line of the clone)
  // Folders are read in byte order, so lib/c.js comes first and becomes the partner of both src
  // copies. Collecting both sides in a set removes the repeated entry for it.
  for (const Clone& c : DetectInFiles(maps, index, o.MinLines)) {
    ours.insert({c.First.Name, c.First.StartLine});
    ours.insert({c.Second.Name, c.Second.StartLine});
    EXPECT_EQ(c.Lines, 40) << c.First.Name << " " << c.Second.Name;
  }

  const std::string jscpd =
      std::string(VORLAN_TEST_SOURCE_DIR) + "/../../../../.deps/npm/node_modules/.bin/jscpd";
  // A missing jscpd fails the test instead of skipping the comparison.
  ASSERT_EQ(::access(jscpd.c_str(), X_OK), 0) << "run scripts/setup-npm";
  const auto run = vorlan::testing::RunArgv({jscpd, "--min-tokens", "50", "--min-lines", "5", "--mode", "mild",
                                             "--reporters", "json", "--output", dir / "report", "--silent", "."},
                                            {.dir = dir.Str()});
  ASSERT_TRUE(run.ok());
  // With exceptions turned off, malformed JSON gives a discarded value, which the next check
  // catches.
  const auto report = nlohmann::json::parse(ReadAll(dir / "report/jscpd-report.json"), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  std::set<std::pair<std::string, int>> theirs;
  for (const auto& d : report["duplicates"]) {
    for (const char* side : {"firstFile", "secondFile"}) {
      theirs.insert({d[side]["name"].get<std::string>(), d[side]["start"].get<int>()});
    }
    EXPECT_EQ(d["lines"].get<int>(), 40);
  }
  // The starts follow from the lines planted before the function: none in c.js, one in a.js and
  // two in b.js.
  const std::set<std::pair<std::string, int>> want = {
      {"lib/c.js", 1}, {"src/a.js", 2}, {"src/b.js", 3}};
  EXPECT_EQ(ours, want);
  EXPECT_EQ(theirs, want);
}

}  // namespace
}  // namespace vorlan::tools::duplicate::dupengine
