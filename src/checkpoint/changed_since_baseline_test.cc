// What the store sees changed since a run began, whoever changed it: the
// language servers are told of these paths after a shell command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "checkpoint/checkpoint_testing.h"
#include "checkpoint/manager.h"

namespace vorlan::checkpoint {
namespace {

TEST(ChangedSinceBaselineTest, ListsEveryPathThatDiffersFromTheRunsStartByStatAlone) {
  testing::TempRepo repo;
  repo.Write("kept.c", "int kept;\n");
  repo.Write("edited.c", "int edited;\n");
  repo.Write("removed.c", "int removed;\n");
  repo.Write("reverted.c", "int reverted;\n");
  repo.Commit("base");
  // Dirty before the run: listed only if it changes again.
  repo.Write("reverted.c", "int reverted_before_the_run;\n");
  repo.Write("untracked_before.txt", "before\n");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "Vorlan Desktop");
  // Settled before the run's reading, so that reading tells later changes
  // apart by their stat data.
  for (const char* p : {"reverted.c", "untracked_before.txt"}) testing::SettlePast(repo.Dir() + "/" + p);
  (void)m->BeginRun();
  EXPECT_TRUE(m->ChangedSinceBaseline().empty());

  repo.Write("edited.c", "int edited_by_sed;\n");
  std::filesystem::remove(repo.Dir() + "/removed.c");
  repo.Write("new/made.h", "#pragma once\n");
  repo.Git({"checkout", "-q", "--", "reverted.c"});
  auto changed = m->ChangedSinceBaseline();
  std::sort(changed.begin(), changed.end());
  const std::string d = repo.Dir() + "/";
  EXPECT_THAT(changed, ::testing::ElementsAre(d + "edited.c", d + "new/made.h", d + "removed.c", d + "reverted.c"));
}

// Past the few thousand untracked files a reading states, the rest are
// known by name alone. A change to any of them is seen all the same: by the
// list of changes, by a checkpoint whose reading keeps the others as names
// for the next one, and by the next Manager, from the run's journal.
TEST(ChangedSinceBaselineTest, UntrackedFilesKnownByNameAloneStillShowTheirChanges) {
  testing::TempRepo repo;
  repo.Write("tracked.c", "int t;\n");
  repo.Commit("base");
  constexpr int kFiles = 3000;
  auto gen = [](int i) { return fmt::format("gen/f{:04}.txt", i); };
  for (int i = 0; i < kFiles; ++i) repo.Write(gen(i), "x\n");
  testing::SettlePast(repo.Dir() + "/" + gen(kFiles - 1));
  const std::string d = repo.Dir() + "/";
  // The untracked files among what changed (the checkpointed tracked file
  // is listed too: it is back as HEAD has it).
  auto untrackedChanged = [&](Manager& m) {
    std::vector<std::string> out;
    for (std::string& p : m.ChangedSinceBaseline()) {
      if (p.starts_with(d + "gen/")) out.push_back(std::move(p));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "Vorlan Desktop");
    ASSERT_TRUE(m->BeginRun());
    EXPECT_TRUE(m->ChangedSinceBaseline().empty());
    // A checkpoint of a tracked change; its reading is the next baseline.
    repo.Write("tracked.c", "int t2;\n");
    auto first = m->CreateCheckpoint({}, 1, "m", "", "");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_THAT(first->Files, ::testing::ElementsAre("tracked.c"));
    EXPECT_THAT(untrackedChanged(*m), ::testing::IsEmpty());

    repo.Write(gen(2500), "edited\n");
    repo.Write(gen(2700), "new\n");
    std::filesystem::remove(repo.Dir() + "/" + gen(2600));
    repo.Write("gen/made.txt", "made\n");
    EXPECT_THAT(untrackedChanged(*m), ::testing::ElementsAre(d + gen(2500), d + gen(2600), d + gen(2700), d + "gen/made.txt"));
    auto second = m->CreateCheckpoint({}, 2, "m", "", "");
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_THAT(second->Files, ::testing::IsSupersetOf(std::vector<std::string>{gen(2500), gen(2700), "gen/made.txt"}));
    EXPECT_EQ(repo.Read(gen(2500)), "edited\n");
    // What the checkpoint took is tracked now, so back as HEAD has it; no
    // other name is listed.
    testing::SettlePast(d + "gen/made.txt");
    EXPECT_THAT(untrackedChanged(*m), ::testing::ElementsAre(d + gen(2500), d + gen(2700), d + "gen/made.txt"));

    // A run whose process ends before its checkpoint.
    ASSERT_TRUE(m->BeginRun());
    repo.Write(gen(2900), "changed by a run that never ended\n");
  }
  auto next = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "Vorlan Desktop");
  auto recovered = next->BeginRun();
  ASSERT_TRUE(recovered) << recovered.error().Message();
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_TRUE((*recovered)[0].Interrupted);
  EXPECT_THAT((*recovered)[0].Files, ::testing::ElementsAre(gen(2900)));
}

// The reading for the language servers: every tracked change, the
// untracked files the baseline stated wherever they are, and the untracked
// files directly beside the given files (also those known by name alone,
// edited, new and deleted). New files in other folders and files known by
// name alone outside those folders (here below a subfolder and at the top)
// are what it leaves out of the whole reading's list.
TEST(ChangedSinceBaselineTest, BesideFilesReadsTrackedPathsAndTheirFoldersOnly) {
  testing::TempRepo repo;
  repo.Write("src/main.c", "int main(void) { return 0; }\n");
  repo.Write("lib/util.c", "int util;\n");
  repo.Commit("base");
  // Sorted, the first 2,048 untracked paths are stated, the rest (gen's
  // last ones, root.txt, src's) known by name alone.
  constexpr int kFiles = 3000;
  auto gen = [](int i) { return fmt::format("gen/f{:04}.txt", i); };
  for (int i = 0; i < kFiles; ++i) repo.Write(gen(i), "x\n");
  for (const char* p : {"far/far.h", "gen/sub/deep.txt", "root.txt", "src/old.h", "src/gone.h"}) repo.Write(p, "x\n");
  testing::SettlePast(repo.Dir() + "/src/gone.h");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "Vorlan Desktop");
  ASSERT_TRUE(m->BeginRun());
  const std::string d = repo.Dir() + "/";
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> open = {d + "src/main.c", d + "gen/open.c"};
  EXPECT_THAT(m->ChangedSinceBaselineBeside(open), ::testing::IsEmpty());

  repo.Write("lib/util.c", "int util_by_sed;\n");
  repo.Write("src/old.h", "rewritten\n");
  std::filesystem::remove(d + "src/gone.h");
  repo.Write("src/new.h", "new\n");
  repo.Write(gen(100), "edited\n");
  repo.Write(gen(2500), "edited\n");
  std::filesystem::remove(d + gen(2600));
  repo.Write("far/far.h", "edited\n");
  repo.Write("gen/sub/deep.txt", "edited\n");
  repo.Write("root.txt", "edited\n");
  repo.Write("far/new.h", "new\n");
  const std::vector<std::string> beside = {d + "far/far.h",  d + gen(100),     d + gen(2500),
                                           d + gen(2600),    d + "lib/util.c", d + "src/gone.h",
                                           d + "src/new.h",  d + "src/old.h"};
  EXPECT_EQ(sorted(m->ChangedSinceBaselineBeside(open)), beside);
  std::vector<std::string> whole = beside;
  for (const char* p : {"far/new.h", "gen/sub/deep.txt", "root.txt"}) whole.push_back(d + p);
  EXPECT_EQ(sorted(m->ChangedSinceBaseline()), sorted(whole));
  // A file at the top: the top's own files, none below.
  EXPECT_EQ(sorted(m->ChangedSinceBaselineBeside({d + "top.c"})),
            (std::vector<std::string>{d + "far/far.h", d + gen(100), d + "lib/util.c", d + "root.txt"}));
  // Files outside the work tree add no folder.
  EXPECT_EQ(sorted(m->ChangedSinceBaselineBeside({"/usr/include/stdio.h"})),
            (std::vector<std::string>{d + "far/far.h", d + gen(100), d + "lib/util.c"}));
}

}  // namespace
}  // namespace vorlan::checkpoint
