// Randomised tests: edits of real text files turned into patches, and
// arbitrary input to the parser, the chunk applier and the flexible
// replacement (which must never crash; run under the sanitizers).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tools/code2/edit_test_support.h"
#include "tools/code2/patch.h"
#include "tools/code2/replace_flexible.h"

namespace vorlan::tools::code2 {
namespace {

using Lines = std::vector<std::string>;

// ChunkFor, PatchText and RandomEdits all cut context with this number and must agree: parsed
// chunks are compared with ChunkFor's, and RandomEdits expects a chunk to start this many lines
// before its edit.
constexpr size_t kContext = 3;

// A set VORLAN_RANDOM_SEED replays a run; text that is no number reads as 0. Without it each call
// draws a new seed, so the tests print theirs through SCOPED_TRACE.
uint32_t Seed() {
  if (const char* s = std::getenv("VORLAN_RANDOM_SEED")) return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

// Headers under /usr/include as a corpus of real text, largest first cut to
// a few thousand lines.
std::vector<Lines> Corpus() {
  std::vector<Lines> files;
  for (const char* name : {"stdio.h", "stdlib.h", "string.h", "unistd.h", "fcntl.h", "signal.h", "time.h",
                           "pthread.h", "math.h", "locale.h", "wchar.h", "netdb.h"}) {
    auto text = base::ReadFile(*base::NewOsFs(), std::string("/usr/include/") + name);
    // A header that cannot be read is passed over. So is one with carriage returns: ParsePatch
    // folds them into line breaks, and the chunks would no longer equal the lines they came from.
    if (!text || text->find('\r') != std::string::npos) continue;
    Lines lines = splitLines(*text);
    // Text ending in a break splits into a last empty piece; left in, Join would add a blank line.
    // splitLines returns at least one piece, so back() is valid even for an empty file.
    if (lines.back().empty()) lines.pop_back();
    if (lines.size() > 4000) lines.resize(4000);
    // Forty lines are enough for RandomEdits to place a first edit: its guard needs 3 + 6 + 8 = 17
    // to be below the size.
    if (lines.size() >= 40) files.push_back(std::move(lines));
  }
  return files;
}

std::string Join(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct Edit {
  size_t at = 0;       // first line removed (or where lines go in)
  size_t removed = 0;  // lines taken out
  Lines added;
};

// One chunk of an edit with up to three lines of context on each side.
UpdateFileChunk ChunkFor(const Lines& lines, const Edit& e) {
  UpdateFileChunk c;
  const size_t from = e.at >= kContext ? e.at - kContext : 0;
  const size_t to = std::min(lines.size(), e.at + e.removed + kContext);
  for (size_t i = from; i < e.at; ++i) c.OldLines.push_back(lines[i]), c.NewLines.push_back(lines[i]);
  for (size_t i = e.at; i < e.at + e.removed; ++i) c.OldLines.push_back(lines[i]);
  for (const auto& a : e.added) c.NewLines.push_back(a);
  for (size_t i = e.at + e.removed; i < to; ++i) c.OldLines.push_back(lines[i]), c.NewLines.push_back(lines[i]);
  return c;
}

// The patch a model would write for edits of lines.
std::string PatchText(const std::string& path, const Lines& lines, const std::vector<Edit>& edits) {
  std::string out = "*** Begin Patch\n*** Update File: " + path + "\n";
  for (const auto& e : edits) {
    out += "@@\n";
    // The same bounds as in ChunkFor, so that parsing this text gives back exactly its chunks. A
    // blank context line is written as a single space.
    const size_t from = e.at >= kContext ? e.at - kContext : 0;
    const size_t to = std::min(lines.size(), e.at + e.removed + kContext);
    for (size_t i = from; i < e.at; ++i) out += " " + lines[i] + "\n";
    for (size_t i = e.at; i < e.at + e.removed; ++i) out += "-" + lines[i] + "\n";
    for (const auto& a : e.added) out += "+" + a + "\n";
    for (size_t i = e.at + e.removed; i < to; ++i) out += " " + lines[i] + "\n";
  }
  return out + "*** End Patch";
}

// Picks up to three edits in increasing, well separated positions whose old
// lines the applier will find where they were taken from.
std::optional<std::vector<Edit>> RandomEdits(std::mt19937& rng, const Lines& lines, int& kind) {
  std::uniform_int_distribution<int> count(1, 3), kinds(0, 2), width(1, 4);
  const int n = count(rng);
  kind = kinds(rng);  // 0 insertion, 1 update, 2 removal
  std::vector<Edit> edits;
  size_t floor = kContext;  // leading context everywhere keeps insertions after context
  for (int i = 0; i < n; ++i) {
    // Keeps the range below valid: past this test floor is less than size - 14, under the upper
    // bound of size - 8. That bound leaves room for four removed lines and three of context, since
    // size - 8 + 4 + 3 is still inside the file. The other bound, a third of the size per step,
    // leaves room for later edits.
    if (floor + 2 * kContext + 8 >= lines.size()) break;
    std::uniform_int_distribution<size_t> pos(floor, std::min(lines.size() - kContext - 5, floor + lines.size() / 3));
    Edit e;
    e.at = pos(rng);
    e.removed = kind == 0 ? 0 : static_cast<size_t>(width(rng));
    if (kind != 2) {
      for (int k = width(rng); k > 0; --k) e.added.push_back("  added_" + std::to_string(rng() % 1000000) + ";");
    }
    edits.push_back(e);
    floor = e.at + e.removed + 2 * kContext + 1;
  }
  if (edits.empty()) return std::nullopt;
  // Walks the chunks in order, each search starting after the previous match. For an edit at 10
  // the old lines must turn up at 7; if an equal block comes sooner, the patch would change that
  // one, so the sample is dropped.
  size_t cursor = 0;
  for (const auto& e : edits) {
    const UpdateFileChunk c = ChunkFor(lines, e);
    auto p = seekSequence(lines, c.OldLines, cursor, false);
    if (!p || *p != e.at - std::min(e.at, kContext)) return std::nullopt;  // an earlier look-alike
    cursor = *p + c.OldLines.size();
  }
  return edits;
}

TEST(PatchRandom, EditsOfRealFilesRoundTripThroughPatches) {
  const auto corpus = Corpus();
  if (corpus.empty()) GTEST_SKIP() << "no headers under /usr/include";
  const uint32_t seed = Seed();
  SCOPED_TRACE("VORLAN_RANDOM_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  int checked = 0, reapplied = 0;
  for (int iter = 0; iter < 400; ++iter) {
    const Lines& lines = corpus[rng() % corpus.size()];
    int kind = 0;
    auto edits = RandomEdits(rng, lines, kind);
    if (!edits) continue;

    Lines want = lines;
    std::vector<UpdateFileChunk> chunks;
    // Back to front, so that an edit does not move the ones still to come: inserting two lines at
    // 10 first would push the text meant for 30 to 32.
    for (auto it = edits->rbegin(); it != edits->rend(); ++it) {
      want.erase(want.begin() + it->at, want.begin() + it->at + it->removed);
      want.insert(want.begin() + it->at, it->added.begin(), it->added.end());
    }
    for (const auto& e : *edits) chunks.push_back(ChunkFor(lines, e));

    const std::string text = PatchText("f.h", lines, *edits);
    auto parsed = ParsePatch(text);
    ASSERT_TRUE(parsed) << parsed.error().Message() << "\n" << text;
    ASSERT_EQ(parsed->size(), 1u);
    ASSERT_EQ((*parsed)[0].Chunks, chunks) << text;

    auto once = DeriveNewContentsFromString(Join(lines), (*parsed)[0].Chunks);
    ASSERT_TRUE(once) << once.error().Message() << "\n" << text;
    ASSERT_EQ(*once, Join(want)) << text;
    ++checked;

    if (kind == 2) continue;  // a removal applied twice fails, by design
    // Old lines that occur again elsewhere would rightly be changed there.
    Lines after = splitLines(*once);
    after.pop_back();
    bool again = false;
    // The second run is only predictable when no old block is left in the result. Searching from 0
    // covers whatever could be reached from a later cursor.
    for (const auto& c : chunks) {
      Lines old_lines = c.OldLines;
      again = again || seekSequence(after, old_lines, 0, false).has_value();
      // The retry without a trailing blank line.
      if (old_lines.back().empty()) old_lines.pop_back();
      again = again || seekSequence(after, old_lines, 0, false).has_value();
    }
    if (again) continue;
    auto twice = DeriveNewContentsFromString(*once, (*parsed)[0].Chunks);
    ASSERT_TRUE(twice) << twice.error().Message() << "\n" << text;
    EXPECT_EQ(*twice, *once) << text;
    ++reapplied;
  }
  // Guards against a run that passes because nearly every sample was skipped.
  EXPECT_GT(checked, 50);
  EXPECT_GT(reapplied, 20);
}

class PatchRandomDisk : public EditDisk {};

TEST_F(PatchRandomDisk, PatchesOfRealFilesThroughTheTool) {
  const auto corpus = Corpus();
  if (corpus.empty()) GTEST_SKIP() << "no headers under /usr/include";
  const uint32_t seed = Seed();
  SCOPED_TRACE("VORLAN_RANDOM_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int iter = 0, done = 0; iter < 200 && done < 40; ++iter) {
    const Lines& lines = corpus[rng() % corpus.size()];
    int kind = 0;
    auto edits = RandomEdits(rng, lines, kind);
    if (!edits) continue;
    std::vector<UpdateFileChunk> chunks;
    for (const auto& e : *edits) chunks.push_back(ChunkFor(lines, e));
    Write("f.h", Join(lines));
    MarkRead("f.h");
    auto r = tool_->Exec("apply_patch", Json{{"patchText", PatchText("f.h", lines, *edits)}});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ((*r)["success"], true) << r->dump();
    // The applier is the yardstick here; what is tested is that the tool writes the same text to
    // disk and reports it in its answer.
    auto want = DeriveNewContentsFromString(Join(lines), chunks);
    ASSERT_TRUE(want);
    EXPECT_EQ(Read("f.h"), *want);
    EXPECT_EQ((*r)["files"][0]["after"], *want);
    ++done;
  }
}

// Text built from pieces that matter to the parsers.
std::string Noise(std::mt19937& rng, int pieces) {
  static const std::vector<std::string> kPieces = {
      "*** Begin Patch\n", "*** End Patch", "\n*** End Patch\n", "*** Add File: ", "*** Add File:",
      "*** Delete File: ", "*** Update File: ", "*** Move to: ", "*** End of File\n", "@@", "@@ ",
      "\n+", "\n-", "\n ", "\n", "\r\n", "\r", "a", "b.txt", "  ", "\t", "}", "{", "if (x)", "\\n", "\\t", "\\\"",
      "\\", "\xff", "\xc3\xa9", ":", "***", "x\ny\n", "    ", "\n\n",
  };
  std::string out;
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  for (int i = 0; i < pieces; ++i) out += kPieces[pick(rng)];
  return out;
}

Lines NoiseLines(std::mt19937& rng, int max) {
  // A tiny alphabet, so that random chunks often match random content, with pairs such as "a" and
  // "a " that are equal only when trailing blanks are ignored.
  static const std::vector<std::string> kLines = {"", " ", "a", "a ", "b", "}", "\t{", "  x = 1;", "\r", "@@"};
  Lines out(rng() % (max + 1));
  for (auto& l : out) l = kLines[rng() % kLines.size()];
  return out;
}

TEST(PatchRandom, ArbitraryInputNeverCrashes) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("VORLAN_RANDOM_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text = Noise(rng, 1 + rng() % 40);
    // Bare noise seldom begins with the opening line and would stop at the parser's first check;
    // wrapping about half of the texts takes them further.
    if (rng() % 2) text = "*** Begin Patch\n" + text + "\n*** End Patch";
    auto parsed = ParsePatch(text);
    auto paths = PatchPaths(text);
    ASSERT_EQ(parsed.has_value(), paths.has_value()) << text;

    std::vector<UpdateFileChunk> chunks;
    for (int c = rng() % 4; c > 0; --c) {
      chunks.push_back({NoiseLines(rng, 4), NoiseLines(rng, 4), rng() % 4 == 0 ? "a" : "", rng() % 3 == 0});
    }
    if (parsed) {
      for (const auto& h : *parsed) chunks.insert(chunks.end(), h.Chunks.begin(), h.Chunks.end());
    }
    // With "tail" the content lacks a final break; with no lines and no tail it is empty.
    const std::string content = Join(NoiseLines(rng, 12)) + (rng() % 2 ? "tail" : "");
    auto derived = DeriveNewContentsFromString(content, chunks);
    if (derived && !derived->empty()) EXPECT_EQ(derived->back(), '\n');

    const std::string search = Noise(rng, 1 + rng() % 6);
    const std::string replacement = Noise(rng, rng() % 6);
    (void)ReplaceFlexible(content, search, replacement, rng() % 2);
    (void)ReplaceFlexible(text, search, replacement, rng() % 2);
  }
}

}  // namespace
}  // namespace vorlan::tools::code2
