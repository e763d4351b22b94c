// What the store sees changed since a run began, whoever changed it: the
// language servers are told of these paths after a shell command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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

}  // namespace
}  // namespace vorlan::checkpoint
