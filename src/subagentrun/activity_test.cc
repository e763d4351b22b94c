#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "subagentrun/subagentrun.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::subagentrun {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The defaulted comparison lets a matcher check tool and argument as one value.
struct Signal {
  std::string tool, arg;
  bool operator==(const Signal&) const = default;
};

struct Recorded {
  std::string path;
  // Not the same as an empty string, which would be a file changed to hold nothing.
  std::optional<std::string> content;  // none: a deletion
  bool created = false;
  bool operator==(const Recorded&) const = default;
};

// Puts changes and deletions into one list, in call order, so a test can check the order between
// the two kinds as well as their content.
class RecordingCreator final : public checkpoint::CheckpointCreator {
 public:
  base::Result<checkpoint::CheckpointResult> CreateCheckpoint(const std::vector<std::string>&, int64_t,
                                                              const std::string&, const std::string&,
                                                              const std::string&) override {
    return checkpoint::CheckpointResult{};
  }
  void RecordFileChange(const std::string& path, const std::string& content, bool created) override {
    std::lock_guard lock(mu);
    seen.push_back({path, content, created});
  }
  void RecordFileDeletion(const std::string& path) override {
    std::lock_guard lock(mu);
    seen.push_back({path, std::nullopt, false});
  }
  // Returns a copy made under the lock, so a matcher works on a list that no longer changes.
  std::vector<Recorded> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

 private:
  std::mutex mu;
  std::vector<Recorded> seen;
};

// The callback captures this, so a fixture has to stay where it was built. It is installed in the
// constructor, which means signals are collected from the first event on.
struct ActivityFixture {
  ChildActivity activity;
  std::vector<Signal> signals;
  // A fixed start instead of the clock; the offsets the tests add to it decide the throttling
  // exactly.
  base::TimePoint t0 = base::TimePoint() + std::chrono::hours(1);
  ActivityFixture() {
    activity.SetCallback([this](const std::string& tool, const std::string& arg) { signals.push_back({tool, arg}); });
  }
};

TEST(ActivityTokens, DeltasAreThrottledToOneStreamingSignalPer500ms) {
  ActivityFixture f;
  // Ten deltas within 100 ms: one signal.
  for (int i = 0; i < 10; ++i) f.activity.OnDelta(4, f.t0 + std::chrono::milliseconds(10 * i));
  // The delta at 0 ms signals. The nine at 10 to 90 ms are dropped and do not move the stored
  // time.
  EXPECT_THAT(f.signals, ElementsAre(Signal{kStatusStreaming, ""}));
  // 499 ms after the only signal is still inside the interval, and turn usage shares the throttle
  // with the deltas.
  f.activity.OnTurnUsage(f.t0 + std::chrono::milliseconds(499));
  EXPECT_EQ(f.signals.size(), 1u);
  // At exactly 500 ms the interval is over, because only a smaller distance is held back.
  f.activity.OnDelta(1, f.t0 + std::chrono::milliseconds(500));
  EXPECT_EQ(f.signals.size(), 2u);
}

TEST(ActivityTokens, EstimateRoundsUpAndContextTotalsOverrideIt) {
  ActivityFixture f;
  // (5 + 3) / 4 gives 2 in whole numbers.
  f.activity.OnDelta(5, f.t0);
  EXPECT_EQ(f.activity.TokensUsed(), 2);
  // (0 + 3) / 4 gives 0, so an empty delta adds nothing.
  f.activity.OnDelta(0, f.t0);
  EXPECT_EQ(f.activity.TokensUsed(), 2);
  f.activity.OnContextTotals(0, 0, f.t0);
  EXPECT_EQ(f.activity.TokensUsed(), 2);  // a zero report keeps the estimate
  f.activity.OnContextTotals(1000, 20, f.t0);
  EXPECT_EQ(f.activity.TokensUsed(), 1020);
  // Adds 100 to the estimate, which stays hidden behind the reported 1020.
  f.activity.OnDelta(400, f.t0);
  EXPECT_EQ(f.activity.TokensUsed(), 1020);
}

TEST(ActivityTracking, ReadsByArgumentAndEditsByResultWhateverTheTool) {
  ActivityFixture f;
  const Roots roots{"/w", "/w"};
  auto args = [](base::Json j) { return j; };
  base::Json a1 = args({{"query", "src/b.cc"}});
  // Only the directory counts as read; the query "x" must not appear in the list.
  base::Json a2 = args({{"directory", "src"}, {"query", "x"}});
  // An empty path is not recorded, and neither is the number in the next line.
  base::Json a3 = args({{"start_dir", ""}});
  base::Json a4 = args({{"query", 7}});
  f.activity.OnToolStart("read_file", &a1, roots);
  f.activity.OnToolStart("grep", &a2, roots);
  f.activity.OnToolStart("directory_tree", &a3, roots);
  f.activity.OnToolStart("read_file", &a4, roots);
  f.activity.OnToolStart("filename_search", &a2, roots);
  // "src" came from both grep and filename_search but is listed once.
  EXPECT_THAT(f.activity.FilesRead(), ElementsAre("src", "src/b.cc"));
  EXPECT_EQ(f.signals.front(), (Signal{"read_file", "src/b.cc"}));

  base::Json r1 = {{"file", "z.txt"}};
  // The 3 is not a map and one entry has an empty name; both are passed over without losing the
  // entries after them.
  base::Json r2 = {{"files", base::Json::array({{{"file", "b.txt"}}, 3, {{"file", ""}}, {{"file", "a.txt"}}})}};
  // A list at the top level is not an object, so its file is ignored. A null result is accepted as
  // well.
  base::Json r3 = base::Json::array({{{"file", "ignored.txt"}}});
  f.activity.OnToolResult("anything", &r1, roots);
  f.activity.OnToolResult("apply_patch", &r2, roots);
  f.activity.OnToolResult("edit", &r3, roots);
  f.activity.OnToolResult("edit", nullptr, roots);
  EXPECT_THAT(f.activity.FilesEdited(), ElementsAre("a.txt", "b.txt", "z.txt"));
}

TEST(ActivityCheckpoints, EditPatchAndDeleteResultsAreRecorded) {
  ActivityFixture f;
  auto rec = std::make_shared<RecordingCreator>();
  f.activity.SetRecorder(rec);
  const Roots roots{"/w", "/w"};
  // The operation is recognised despite its spaces and capital, and it outweighs the earlier
  // content: the file counts as new.
  base::Json created = {{"file", "n.txt"}, {"operation", " Created "}, {"after_content", "n"}, {"before_content", "x"}};
  // An operation that is not recognised leaves the choice to the earlier content: present here, so
  // not new, and absent in the next case, so new.
  base::Json odd = {{"file", "m.txt"}, {"operation", "tweaked"}, {"after_content", "m"}, {"before_content", "x"}};
  base::Json oddNew = {{"file", "o.txt"}, {"operation", ""}, {"after_content", "o"}};
  // Has no after_content and must leave no record.
  base::Json noAfter = {{"file", "q.txt"}, {"operation", "modified"}};
  // One patch with all kinds of entry. The last has no "after" and is the one that leaves no
  // record.
  base::Json patch = {{"files", base::Json::array({{{"file", "p.txt"}, {"type", "add"}, {"after", "p"}},
                                                   {{"file", "d.txt"}, {"type", "delete"}},
                                                   {{"file", "u.txt"}, {"type", "update"}, {"after", "u"}},
                                                   {{"file", "v.txt"}, {"type", "update"}}})}};
  // Has no "file", so the deletion is taken from "path".
  base::Json del = {{"path", "gone.txt"}};
  f.activity.OnToolResult("code_edit", &created, roots);
  f.activity.OnToolResult("edit", &odd, roots);
  f.activity.OnToolResult("edit", &oddNew, roots);
  f.activity.OnToolResult("edit", &noAfter, roots);
  f.activity.OnToolResult("apply_patch2", &patch, roots);
  f.activity.OnToolResult("delete_file", &del, roots);
  // Six results leave seven records, in the order of the calls and, within the patch, of its
  // entries.
  EXPECT_THAT(rec->Seen(), ElementsAre(Recorded{"n.txt", "n", true}, Recorded{"m.txt", "m", false},
                                       Recorded{"o.txt", "o", true}, Recorded{"p.txt", "p", true},
                                       Recorded{"d.txt", std::nullopt, false}, Recorded{"u.txt", "u", false},
                                       Recorded{"gone.txt", std::nullopt, false}));
}

// A known operation decides alone: "added" is new even with earlier content, "Modified" is not new
// even without it. In the last three rows the operation is empty or unknown, and the file is new
// exactly when there was no earlier content.
TEST(CodeEditNewFile, OperationsAndTheBeforeContent) {
  struct Case {
    const char* op;
    bool hasBefore;
    bool want;
  } cases[] = {
      {"added", true, true},     {" CREATED\t", true, true}, {"Modified", false, false},
      {"overwritten", false, false}, {"removed", false, false}, {"renamed", false, false},
      {"", false, true},         {"", true, false},          {"patched", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeEditResultCreatesNewFile(c.op, c.hasBefore), c.want) << c.op;
}

TEST(DisplayArgument, Table) {
  // The lengths sit on the limits. A command of 50 stays whole and one of 51 becomes 47 characters
  // plus "...", again 50; a path of 61 becomes 57 plus "...", which is 60.
  const std::string cmd51(51, 'c'), cmd50(50, 'c'), long61(61, 'p');
  struct Case {
    const char* tool;
    base::Json args;
    std::string want;
  } cases[] = {
      {"read_file", base::Json::object(), ""},
      {"edit", {{"filePath", "a.go"}, {"path", "b.go"}}, "a.go"},
      {"edit", {{"filePath", ""}, {"path", "b.go"}}, ""},
      {"edit", {{"filePath", 3}, {"path", "b.go"}}, "b.go"},
      {"code_edit", {{"path", "p"}}, "p"},
      {"write_file", {{"file_path", "f"}, {"path", "p"}}, "f"},
      {"grep_search", {{"pattern", "x+"}}, "x+"},
      {"search_web", {{"query", "q"}}, "q"},
      {"read_url_contents", {{"url", "http://u"}, {"query", "q"}}, "http://u"},
      {"directory_tree", {{"path", "."}}, "."},
      {"apply_patch", {{"input", "..."}}, "multi-file patch"},
      {"run_terminal_command", {{"command", cmd51}}, std::string(47, 'c') + "..."},
      {"run_terminal_command", {{"command", cmd50}}, cmd50},
      {"read_file", {{"query", "src/a.cc"}}, "src/a.cc"},
      {"shell", {{"command", "ls"}, {"name", "n"}}, "ls"},
      {"shell", {{"path", ""}, {"name", "n"}}, "n"},
      {"other", {{"path", long61}}, std::string(57, 'p') + "..."},
      {"other", {{"size", 3}}, ""},
  };
  // Tool and arguments are printed on failure, since several rows share a tool name.
  for (const Case& c : cases) EXPECT_EQ(ExtractToolArgForDisplay(c.tool, &c.args), c.want) << c.tool << c.args.dump();
  EXPECT_EQ(ExtractToolArgForDisplay("read_file", nullptr), "");
}

TEST(QADigest, BlockingBySeverityWhateverTheStatus) {
  // No findings give no digest at all, not one with zero counts.
  EXPECT_FALSE(DigestFindings({}).has_value());
  auto d = DigestFindings({{"f1", "bug", "t", "d", "medium", "pass", "c"}, {"f2", "bug", "t", "d", "urgent", "open", "c"}});
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Summary.HasBlocking);
  EXPECT_EQ(d->Summary.Total, 2);
  EXPECT_EQ(d->Summary.BySeverity.at("medium"), 1);
  EXPECT_EQ(d->Summary.BySeverity.at("urgent"), 1);
  // No finding is critical, yet the entry must exist, as at() throws for a missing key.
  EXPECT_EQ(d->Summary.BySeverity.at("critical"), 0);
  // Medium and urgent are two of the six, so four severities are listed without a finding.
  EXPECT_EQ(d->Summary.BySeverity.size(), 6u);
  auto low = DigestFindings({{"f1", "bug", "t", "d", "low", "open", "c"}});
  EXPECT_FALSE(low->Summary.HasBlocking);
}

// ---- terminal commands in a real git work tree ----

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the text is in the file
// before git or a snapshot looks at it.
void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A repository with four committed files, so that later writes show up as changes. dir is
// initialised from tmp and must stay declared after it. The commit identity is given on the
// command line, which makes the test independent of the machine's git settings.
struct GitTree {
  vorlan::testing::TempDir tmp{"activity"};
  const fs::path dir = tmp.Path();
  GitTree() {
    writeText(dir / "a.txt", "one\n");
    writeText(dir / "d.txt", "doomed\n");
    writeText(dir / "sub/s.txt", "sub\n");
    writeText(dir / "top.txt", "top\n");
    vorlan::testing::Sh("git init -q && git add . && git -c user.name=t -c user.email=t@e.invalid commit -qm i",
                        {.dir = dir.string()});
  }
};

TEST(ActivityTerminal, ShellChangesAreRecordedAlsoForAnAlreadyEditedFile) {
  GitTree tree;
  ActivityFixture f;
  auto rec = std::make_shared<RecordingCreator>();
  f.activity.SetRecorder(rec);
  const Roots roots{tree.dir.string(), tree.dir.string()};
  // The child's edit of a.txt first.
  writeText(tree.dir / "a.txt", "edited\n");
  base::Json edit = {{"file", "a.txt"}, {"operation", "modified"}, {"before_content", "one\n"}, {"after_content", "edited\n"}};
  f.activity.OnToolResult("edit", &edit, roots);

  base::Json args = {{"command", "sed -i s/edited/sedded/ a.txt && echo n > n.txt && rm d.txt"}};
  // The snapshot taken here already holds "edited", so the comparison sees only what the command
  // does next.
  f.activity.OnToolStart("shell", &args, roots);
  // OnToolStart does not run anything; the test runs the command itself, between start and result.
  ASSERT_TRUE(
      vorlan::testing::Sh("sed -i s/edited/sedded/ a.txt && echo n > n.txt && rm d.txt", {.dir = tree.dir.string()})
          .ok());
  base::Json result = {{"output", ""}, {"is_completed", true}};
  f.activity.OnToolResult("shell", &result, roots);

  // a.txt appears twice, first from the edit result and then from the snapshot comparison. Having
  // been edited before must not suppress the second record.
  EXPECT_THAT(rec->Seen(), ElementsAre(Recorded{"a.txt", "edited\n", false}, Recorded{"a.txt", "sedded\n", false},
                                       Recorded{"d.txt", std::nullopt, false}, Recorded{"n.txt", "n\n", true}));
  EXPECT_THAT(f.activity.FilesEdited(), ElementsAre("a.txt", "d.txt", "n.txt"));

  // The snapshot was taken: a second result without a start records nothing.
  f.activity.OnToolResult("shell", &result, roots);
  // The first result used up the stored snapshot, so the count stays at four.
  EXPECT_EQ(rec->Seen().size(), 4u);
}

TEST(ActivityTerminal, NamesAreRelativeToTheWorkingRootUnderAProjectRootAbove) {
  GitTree tree;
  ActivityFixture f;
  auto rec = std::make_shared<RecordingCreator>();
  f.activity.SetRecorder(rec);
  // The working root is sub and the snapshot root is the tree above it, so top.txt is seen but
  // lies outside the working root.
  const Roots roots{(tree.dir / "sub").string(), tree.dir.string()};
  base::Json args = {{"command", "edit"}};
  f.activity.OnToolStart("start_terminal", &args, roots);
  writeText(tree.dir / "sub/s.txt", "changed\n");
  writeText(tree.dir / "top.txt", "changed top\n");
  // The arguments serve as result data; they hold neither "file" nor "files", so both records come
  // from the snapshots.
  f.activity.OnToolResult("start_terminal", &args, roots);
  EXPECT_THAT(rec->Seen(), ElementsAre(Recorded{"s.txt", "changed\n", false}, Recorded{"../top.txt", "changed top\n", false}));
}

TEST(ActivityTerminal, NothingWithoutARecorderOrWithAFailedSnapshot) {
  GitTree tree;
  ActivityFixture f;
  int snapshots = 0;
  // Counts the calls, to show that without a recorder no snapshot is taken at all.
  f.activity.SetSnapshotFunc([&](const std::string& dir) {
    ++snapshots;
    return checkpoint::SnapshotWorkingTree(dir);
  });
  const Roots roots{tree.dir.string(), tree.dir.string()};
  base::Json args = {{"command", "x"}};
  f.activity.OnToolStart("shell", &args, roots);
  f.activity.OnToolResult("shell", &args, roots);
  EXPECT_EQ(snapshots, 0);

  auto rec = std::make_shared<RecordingCreator>();
  f.activity.SetRecorder(rec);
  // With this failure the start stores no snapshot, so the result has nothing to compare with and
  // a.txt goes unrecorded although it changed.
  f.activity.SetSnapshotFunc([&](const std::string&) -> base::Result<checkpoint::WorkingTreeSnapshot> {
    return base::Fail("git ls-files: broken");
  });
  f.activity.OnToolStart("shell", &args, roots);
  writeText(tree.dir / "a.txt", "x\n");
  f.activity.OnToolResult("shell", &args, roots);
  EXPECT_THAT(rec->Seen(), IsEmpty());
}

}  // namespace
}  // namespace vorlan::subagentrun
