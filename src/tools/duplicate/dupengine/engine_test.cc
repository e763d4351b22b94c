/*
 * Drives the duplicate-code engine from indexing to clone reports: generated source trees go into
 * temporary folders, are indexed, closed, altered and indexed again, and the engine's counters,
 * entries and clones are compared with known values. FilesRead is the probe for reuse, since a run
 * that took its data from the snapshot reads fewer files than it counts. HOME is redirected before
 * an index is built, because the snapshot lives beneath it. Where a test expects reuse, it closes
 * the earlier engine before it starts the next one on the same tree.
 */
#include "tools/duplicate/dupengine/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/duplicate/dupengine/test_support.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

using testsupport::TempDir;

// HOME pointed at a scratch folder for the test (the snapshot lives there).
class EngineHomeScope {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may stop being
  // valid once the variable changes.
  EngineHomeScope() {
    const char* old = std::getenv("HOME");
    if (old) saved_ = old;
    ::setenv("HOME", home_.Str().c_str(), 1);
  }
  // This body runs before home_ is destroyed, so HOME stops naming the scratch folder before that
  // member goes.
  ~EngineHomeScope() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const TempDir& dir() const { return home_; }

 private:
  TempDir home_;
  // Holds no value when HOME was unset, which is not the same as HOME set to an empty string; the
  // destructor restores either state.
  std::optional<std::string> saved_;
};

// A function body of about 14 lines whose names all carry tag, in one of four
// languages.
std::string Body(const std::string& lang, const std::string& tag) {
  if (lang == "go") {
    // In a fmt string {{ and }} print single braces and {0} repeats the tag. Two tags therefore
    // give the same structure with different names, while two calls with one tag give identical
    // text.
    return fmt::format(
        "func work_{0}(items []int, limit_{0} int) int {{\n"
        "\ttotal_{0} := 0\n"
        "\tfor idx_{0}, v_{0} := range items {{\n"
        "\t\tif v_{0} > limit_{0} {{\n"
        "\t\t\ttotal_{0} += v_{0} * idx_{0}\n"
        "\t\t}} else {{\n"
        "\t\t\ttotal_{0} -= v_{0} + idx_{0}\n"
        "\t\t}}\n"
        "\t\tif total_{0} > 1000 {{\n"
        "\t\t\treturn total_{0} / 2\n"
        "\t\t}}\n"
        "\t}}\n"
        "\treturn total_{0} + limit_{0}\n"
        "}}\n",
        tag);
  }
  // A lang other than go and py, even an unknown one, falls through to the JavaScript text at the
  // end.
  if (lang == "py") {
    return fmt::format(
        "def work_{0}(items, limit_{0}):\n"
        "    total_{0} = 0\n"
        "    for idx_{0}, v_{0} in enumerate(items):\n"
        "        if v_{0} > limit_{0}:\n"
        "            total_{0} += v_{0} * idx_{0}\n"
        "        else:\n"
        "            total_{0} -= v_{0} + idx_{0}\n"
        "        if total_{0} > 1000:\n"
        "            return total_{0} // 2\n"
        "        elif total_{0} < -1000:\n"
        "            return total_{0} * 3\n"
        "    print(total_{0}, limit_{0})\n"
        "    return total_{0} + limit_{0}\n\n",
        tag);
  }
  // js and ts share the shape.
  return fmt::format(
      "function work_{0}(items, limit_{0}) {{\n"
      "  let total_{0} = 0;\n"
      "  for (let idx_{0} = 0; idx_{0} < items.length; idx_{0}++) {{\n"
      "    const v_{0} = items[idx_{0}];\n"
      "    if (v_{0} > limit_{0}) {{\n"
      "      total_{0} += v_{0} * idx_{0};\n"
      "    }} else {{\n"
      "      total_{0} -= v_{0} + idx_{0};\n"
      "    }}\n"
      "    if (total_{0} > 1000) {{\n"
      "      return total_{0} / 2;\n"
      "    }}\n"
      "  }}\n"
      "  return total_{0} + limit_{0};\n"
      "}}\n",
      tag);
}

// The order ties file numbers to languages: file i has language i % 4, so 7 is ts, 8 is go and 9
// is py. The tests choose files and check clones by this rule.
const char* const kEngineLangs[] = {"go", "py", "js", "ts"};

// 2000 files, 500 per language, each with two functions of its own; files
// 0..4 of each language also hold the same planted function.
void WriteTree(const TempDir& dir) {
  for (int i = 0; i < 2000; i++) {
    const std::string lang = kEngineLangs[i % 4];
    std::string text = lang == "go" ? "package p\n\n" : "";
    text += Body(lang, fmt::format("a{}", i));
    text += Body(lang, fmt::format("b{}", i));
    // i / 4 is the file's number within its language, so i from 0 to 19 gets the planted body: 20
    // files, five in each language.
    if (i / 4 < 5) text += Body(lang, "planted");
    // Files are spread over ten folders by i % 10, which puts 200 in each; src/d0 holds 0, 10, 20
    // and so on.
    dir.Write(fmt::format("src/d{}/f{}.{}", i % 10, i, lang), text);
  }
}

// Must build the same path as WriteTree, or the tests would touch files that do not exist;
// TreeFile(7) is src/d7/f7.ts.
std::string TreeFile(int i) { return fmt::format("src/d{}/f{}.{}", i % 10, i, kEngineLangs[i % 4]); }

// Sets access and modification time alike. A failed ASSERT here returns from this helper only, and
// the calling test goes on.
void SetMTime(const std::string& path, time_t seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// EXPECT is used because ASSERT returns void from the function it stands in, and this one returns
// a value. A failed run is reported, yet the engine still reaches the caller.
std::unique_ptr<Engine> Indexed(const std::string& root, Options o = {}) {
  auto e = New(o);
  EXPECT_TRUE(e->IndexDirectory(base::Context::Background(), root).has_value());
  return e;
}

TEST(DupEngine, NewAppliesTheDefaults) {
  auto e = New(Options{});
  const Options& o = e->Opts();
  EXPECT_EQ(o.MinTokens, 50);
  // 70 percent of MinTokens, truncated: 50 * 0.7 gives 35.
  EXPECT_EQ(o.EffectiveMinTokens(), 35);
  EXPECT_EQ(o.MinLines, 5);
  EXPECT_EQ(o.MaxFileSize, 102400);
  EXPECT_EQ(o.MaxLines, 1000);
  EXPECT_EQ(o.Mode, "mild");
  // The default depends on the machine's processor count, so only the lower bound can be checked.
  EXPECT_GE(o.Workers, 1);
  EXPECT_FALSE(e->IsReady());
  EXPECT_EQ(e->FrameCount(), 0u);
}

TEST(DupEngine, SnapshotKeysHashTheRootAsGiven) {
  // A literal key pins the derivation: another way of hashing the root would give existing trees a
  // different key.
  EXPECT_EQ(SnapshotKey("/home/user/project"), "9dad1e4e08b0b11c");
  // The root is not normalized, so one folder spelled with and without a trailing slash has two
  // keys.
  EXPECT_NE(SnapshotKey("/a/b"), SnapshotKey("/a/b/"));
  EngineHomeScope home;
  auto never = New({});
  // Before any indexing there is no snapshot path, and saving then succeeds without creating a
  // folder under HOME.
  EXPECT_EQ(never->SnapshotPath(), "");
  EXPECT_TRUE(never->SaveSnapshot().has_value());  // nothing to write
  EXPECT_FALSE(std::filesystem::exists(home.dir() / ".vorlan"));
}

// The incremental road over one tree: reuse, touched, changed, deleted and
// newly ignored files, in that order.
TEST(DupEngine, ASecondRunReadsOnlyWhatChanged) {
  // Declared first and so destroyed last: HOME stays redirected until the engines below are gone.
  EngineHomeScope home;
  TempDir tree;
  WriteTree(tree);
  Options o;
  // Set from the first run so that all the runs share the same options; the .gitignore itself
  // appears only in the last step.
  o.UseGitignore = true;
  auto first = Indexed(tree.Str(), o);
  ASSERT_TRUE(first->IsReady());
  EXPECT_EQ(first->FileCount(), 2000u);
  EXPECT_EQ(first->FilesRead(), 2000u);
  const size_t frames = first->FrameCount();
  // The next run depends on the snapshot that must exist once Close has returned.
  ASSERT_TRUE(first->Close().has_value());
  EXPECT_TRUE(std::filesystem::exists(first->SnapshotPath()));

  auto second = Indexed(tree.Str(), o);
  // Zero reads with an unchanged FileCount and FrameCount show that entries and frames both came
  // from the snapshot.
  EXPECT_EQ(second->FilesRead(), 0u);
  EXPECT_EQ(second->FileCount(), 2000u);
  EXPECT_EQ(second->FrameCount(), frames);
  ASSERT_TRUE(second->Close().has_value());

  // Touched without a change: read once, frames kept, the new time stored.
  const std::string touched = (tree / TreeFile(7));
  // Only the time moves, so the content hash still matches and a single read settles the question.
  SetMTime(touched, 1700000000);
  // Entries can still be asked for after Close; this one supplies the hash to compare with after
  // the touch.
  const std::optional<FileEntry> before = second->Entry(TreeFile(7));
  auto third = Indexed(tree.Str(), o);
  EXPECT_EQ(third->FilesRead(), 1u);
  EXPECT_EQ(third->FrameCount(), frames);
  ASSERT_TRUE(third->Entry(TreeFile(7)).has_value());
  EXPECT_EQ(third->Entry(TreeFile(7))->ModTimeUnix, 1700000000);
  EXPECT_EQ(third->Entry(TreeFile(7))->ContentHash, before->ContentHash);
  ASSERT_TRUE(third->Close().has_value());

  // Changed: re-indexed from its new content.
  tree.Write(TreeFile(8), Body("go", "changed") + Body("go", "again"));
  // An explicit time makes the file differ from its stored time in whole seconds, even if indexing
  // and writing fell within the same second.
  SetMTime(tree / TreeFile(8), 1700000100);
  auto fourth = Indexed(tree.Str(), o);
  EXPECT_EQ(fourth->FilesRead(), 2u);  // the hash check, then the reader
  EXPECT_EQ(fourth->Entry(TreeFile(8))->ContentHash,
            Sha256Hex(Body("go", "changed") + Body("go", "again")));
  ASSERT_TRUE(fourth->Close().has_value());

  // Deleted, and newly ignored: both lose frames and entries.
  std::filesystem::remove(tree / TreeFile(9));
  tree.Write(".gitignore", "src/d0/\n");
  auto fifth = Indexed(tree.Str(), o);
  // Dropping files needs no content: a file that the walk no longer lists loses its entry without
  // a read.
  EXPECT_EQ(fifth->FilesRead(), 0u);
  EXPECT_FALSE(fifth->Entry(TreeFile(9)).has_value());
  EXPECT_FALSE(fifth->Entry(TreeFile(10)).has_value());  // in src/d0
  // src/d0 holds 200 files, and file 9 lies in src/d9, so the two losses do not overlap: 2000 - 1
  // - 200 = 1799. The .gitignore is not counted as a file.
  EXPECT_EQ(fifth->FileCount(), 2000u - 1 - 200);
  EXPECT_LT(fifth->FrameCount(), frames);
  // What is left of the index equals a fresh build of the tree as it is.
  ASSERT_TRUE(fifth->Close().has_value());
  // Without its snapshot the next run has to read the whole tree, which makes it an independent
  // reference for the incremental result.
  std::filesystem::remove(fifth->SnapshotPath());
  auto fresh = Indexed(tree.Str(), o);
  EXPECT_EQ(fresh->FrameCount(), fifth->FrameCount());
}

TEST(DupEngine, SnapshotsAreReusedOnlyWithTheSameTokensAndMode) {
  EngineHomeScope home;
  TempDir tree;
  for (int i = 0; i < 40; i++) tree.Write(TreeFile(i), Body(kEngineLangs[i % 4], fmt::format("s{}", i)));
  Options eighty;
  // MinTokens sets the length of the frame window, so frames built with 80 cannot be compared with
  // frames built with 50.
  eighty.MinTokens = 80;
  auto a = Indexed(tree.Str(), eighty);
  ASSERT_TRUE(a->Close().has_value());
  const std::string snapshot = a->SnapshotPath();

  EXPECT_EQ(Indexed(tree.Str(), eighty)->FilesRead(), 0u);
  EXPECT_EQ(Indexed(tree.Str(), Options{})->FilesRead(), 40u);  // 50 tokens
  // Copied from eighty so that Mode is the only difference, which shows that the mode alone rules
  // out reuse.
  Options weak = eighty;
  weak.Mode = "weak";
  EXPECT_EQ(Indexed(tree.Str(), weak)->FilesRead(), 40u);

  // A corrupted snapshot forces a full build.
  { std::ofstream(snapshot, std::ios::trunc) << "not a snapshot"; }
  // Indexed also expects IndexDirectory to succeed, so an unreadable snapshot must not surface as
  // an error.
  auto rebuilt = Indexed(tree.Str(), eighty);
  EXPECT_EQ(rebuilt->FilesRead(), 40u);
  EXPECT_EQ(rebuilt->FileCount(), 40u);
}

TEST(DupEngine, IndexFileEntriesHaveNoTimeSoTheNextRunChecksTheirContent) {
  EngineHomeScope home;
  TempDir tree;
  tree.Write("a.go", "package p\n\n" + Body("go", "one"));
  tree.Write("b.go", "package p\n\n" + Body("go", "two"));
  auto e = Indexed(tree.Str());
  // The text is handed over by the caller and not read from disk, so there is no file time to
  // record.
  ASSERT_TRUE(e->IndexFile(base::Context::Background(), "b.go", testsupport::ReadAll(tree / "b.go")).has_value());
  // Zero stands for an unknown time; it differs from the time on disk, which sends the next run to
  // the content hash.
  EXPECT_EQ(e->Entry("b.go")->ModTimeUnix, 0);
  // A file of an unknown format is accepted without error and leaves no entry.
  ASSERT_TRUE(e->IndexFile(base::Context::Background(), "notes.unknownext", "x").has_value());
  EXPECT_FALSE(e->Entry("notes.unknownext").has_value());
  ASSERT_TRUE(e->Close().has_value());
  auto next = Indexed(tree.Str());
  EXPECT_EQ(next->FilesRead(), 1u);  // b.go's hash check only
  // Once the hash has matched, the real file time replaces the zero, so a later run can go by time
  // again.
  EXPECT_GT(next->Entry("b.go")->ModTimeUnix, 0);
}

TEST(DupEngine, CancellingMidIndexLeavesAReadyPartialIndex) {
  EngineHomeScope home;
  TempDir tree;
  WriteTree(tree);
  Options o;
  // With one reader the files are read one after another, which leaves time for the cancel to land
  // long before the last of the 2000.
  o.Workers = 1;
  auto e = New(o);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // cancel is copied into the lambda, while e is used by reference and must outlive the thread;
  // the join below comes before e is destroyed.
  std::thread canceller([&, cancel = cancel] {
    while (e->FilesRead() < 20) std::this_thread::yield();
    cancel();
  });
  // A cancelled run returns a value and not an error: what was read up to then counts as a usable
  // index.
  ASSERT_TRUE(e->IndexDirectory(ctx, tree.Str()).has_value());
  canceller.join();
  EXPECT_TRUE(e->IsReady());
  // The cancel waits for 20 reads, so at least that many files must have been merged.
  EXPECT_GE(e->FileCount(), 20u);
  EXPECT_LT(e->FileCount(), 2000u);
  EXPECT_EQ(e->FileCount(), e->FilesRead());  // every file read was merged
}

TEST(DupEngine, AWalkErrorLeavesTheEngineNotReady) {
  EngineHomeScope home;
  auto e = New({});
  auto r = e->IndexDirectory(base::Context::Background(), "/nonexistent/vorlan-dup-root");
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 looks only at the start of the message, so this is a prefix test.
  EXPECT_EQ(r.error().Message().rfind("walk files: ", 0), 0u) << r.error().Message();
  EXPECT_FALSE(e->IsReady());
}

TEST(DupEngine, ScanAllLeavesTheEnginesOwnStateAlone) {
  EngineHomeScope home;
  TempDir tree;
  WriteTree(tree);
  TempDir other;
  auto e = New({});
  // e has indexed nothing yet, so the zeros checked below show that the scan kept its frames to
  // itself.
  auto clones = e->ScanAll(base::Context::Background(), tree.Str());
  ASSERT_TRUE(clones.has_value());
  EXPECT_FALSE(e->IsReady());
  EXPECT_EQ(e->FrameCount(), 0u);
  EXPECT_EQ(e->FileCount(), 0u);
  // The planted function: four more copies in each language, each against
  // the first copy seen.
  int planted = 0;
  for (const Clone& c : *clones) {
    // In a name such as src/d7/f7.ts the number follows "/f", and stoi stops at the dot, giving 7.
    const int a = std::stoi(c.First.Name.substr(c.First.Name.find("/f") + 2));
    const int b = std::stoi(c.Second.Name.substr(c.Second.Name.find("/f") + 2));
    // Frames are kept apart by format, so both sides of a clone must be of the same language.
    EXPECT_EQ(a % 4, b % 4) << c.First.Name << " " << c.Second.Name;
    // Only the first five files of a language hold the planted body; a higher number would mean
    // that bodies with different tags had matched.
    EXPECT_LT(a / 4, 5);
    planted++;
  }
  EXPECT_EQ(planted, 16);

  // The folder is still empty here: indexing nothing is a success, and the second run then picks
  // up x.go.
  ASSERT_TRUE(e->IndexDirectory(base::Context::Background(), other.Str()).has_value());
  other.Write("x.go", "package p\n\n" + Body("go", "x"));
  ASSERT_TRUE(e->IndexDirectory(base::Context::Background(), other.Str()).has_value());
  const size_t frames = e->FrameCount();
  // Now the engine holds an index of its own, and scanning 2000 other files must change neither
  // its frames nor its single entry.
  ASSERT_TRUE(e->ScanAll(base::Context::Background(), tree.Str()).has_value());
  EXPECT_TRUE(e->IsReady());
  EXPECT_EQ(e->FrameCount(), frames);
  EXPECT_EQ(e->FileCount(), 1u);
}

// ScanAll's clones are DetectInFiles' over the walk's token maps in list
// order against one index, whatever the number of readers: the same clones
// in the same order.
TEST(DupEngine, ScanAllFindsWhatDetectInFilesFindsWhateverTheWorkers) {
  EngineHomeScope home;
  TempDir tree;
  WriteTree(tree);
  // Repetitions inside files and partial copies across them.
  for (int i = 0; i < 40; i++) {
    const std::string lang = kEngineLangs[i % 4];
    std::string text = lang == "go" ? "package p\n\n" : "";
    // i / 8 gives one tag to eight neighbouring files, two per language. Each body also stands
    // twice in its own file, so there are clones within files and across them.
    text += Body(lang, fmt::format("r{}", i / 8)) + Body(lang, fmt::format("r{}", i / 8));
    const std::string half = Body(lang, "planted");
    // The cut moves on by i bytes, so the partial copies of the planted body end at different
    // tokens.
    text += half.substr(0, half.size() / 2 + i);
    tree.Write(fmt::format("src/rep/g{}.{}", i, lang), text);
  }
  // The same defaults that New applies, so both sides use the same window, mode and size limits.
  const Options o = WithDefaults({});
  auto files = WalkFiles(tree.Str(), NewIgnoreRules(tree.Str(), {}, false, false), o.MaxFileSize, o.MaxLines);
  ASSERT_TRUE(files.has_value());
  Index index;
  std::vector<TokensMap> maps;
  for (const WalkFile& f : *files) {
    auto map = PrepareTokensMap(f.RelPath, testsupport::ReadAll(tree.Str() + "/" + f.RelPath), f.Format, o);
    // A file too short for one window yields no map and is left out, while the rest keep the
    // walk's order. That order decides which copy counts as the first.
    if (map) maps.push_back(std::move(*map));
  }
  const std::vector<Clone> want = DetectInFiles(maps, index, o.MinLines);
  // The planted bodies alone give 16 clones, so a larger number proves that the repeated and
  // partial copies take part.
  ASSERT_GT(want.size(), 16u);
  for (const int workers : {1, 2, 7, 16}) {  // 16: four key shards per format
    Options w;
    w.Workers = workers;
    auto got = New(w)->ScanAll(base::Context::Background(), tree.Str());
    ASSERT_TRUE(got.has_value());
    // Comparing the vectors checks order as well as content, so a result that depended on thread
    // timing would fail.
    EXPECT_EQ(*got, want) << workers << " workers";
  }
}

TEST(DupEngine, CheckFileReportsSelfClonesFirstThenOtherFiles) {
  EngineHomeScope home;
  TempDir tree;
  const std::string lib = "package p\n\n" + Body("go", "shared");
  tree.Write("lib.go", lib);
  tree.Write("main.go", "package p\n\n" + Body("go", "own"));
  auto e = Indexed(tree.Str());
  const size_t frames = e->FrameCount();

  // Unchanged text: nothing, not even against its own indexed version.
  EXPECT_TRUE(e->CheckFile("main.go", testsupport::ReadAll(tree / "main.go"), "go").empty());

  // A snippet and a blank path only look.
  EXPECT_FALSE(e->CheckSnippet(Body("go", "shared"), "go").empty());
  EXPECT_FALSE(e->CheckFile("  ", Body("go", "shared"), "go").empty());
  // Neither look may leave frames behind, or a later check would report the snippet as a source.
  EXPECT_EQ(e->FrameCount(), frames);

  // Two equal bodies give one clone inside the file, and the shared body gives one against lib.go:
  // two in all.
  const std::string edited = "package p\n\n" + Body("go", "twice") + Body("go", "twice") + Body("go", "shared");
  std::vector<Clone> clones = e->CheckFile("main.go", edited, "go");
  ASSERT_EQ(clones.size(), 2u);
  EXPECT_EQ(clones[0].First.Name, "main.go");
  EXPECT_EQ(clones[0].Second.Name, "main.go");
  // In a clone within one file, First is the earlier place and Second the later one.
  EXPECT_LT(clones[0].First.StartLine, clones[0].Second.StartLine);
  EXPECT_EQ(clones[1].First.Name, "main.go");
  EXPECT_EQ(clones[1].Second.Name, "lib.go");
  EXPECT_EQ(clones[1].Second.StartLine, 3);
  // The file was re-indexed with its new text.
  EXPECT_EQ(e->Entry("main.go")->ContentHash, Sha256Hex(edited));
  // As with IndexFile, the text came from the caller, so the next directory run must check the
  // content.
  EXPECT_EQ(e->Entry("main.go")->ModTimeUnix, 0);
}

}  // namespace
}  // namespace vorlan::tools::duplicate::dupengine
