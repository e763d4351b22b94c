/*
 * Runs the duplicate tool and its engine end to end against scratch git repositories, with HOME
 * pointed at a temporary folder so logs and snapshots land there. The two scan tests commit and
 * push a baseline, start indexing, edit a file and report the edit to the tool, then start a scan
 * and poll its job until it ends. Pushing first matters, because the scan compares against
 * origin/main and only later edits count as changed. The last test drives the engine holder alone,
 * through a failed start and a restart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "tools/duplicate/duplicate.h"
#include "tools/duplicate/test_support.h"

namespace vorlan::tools::duplicate {
namespace {

using namespace std::chrono_literals;
using testsupport::HomeScope;
using testsupport::Repo;

// Polls up to 15000 times with a 2 ms sleep, so a condition that stays false gives up after 30
// seconds or a little more. The last call to pred catches a change made during the final sleep.
bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 15000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// The real engine over a real repository: a function copied into a tracked
// file is reported against its original, and only changed lines count.
TEST(DupRealScan, ACopiedFunctionIsReportedAgainstItsOriginal) {
  HomeScope home;
  Repo repo;
  repo.Write("lib/util.go", "package lib\n\n" + testsupport::GoFunc("Util"));
  repo.Write("app/main.go", "package app\n\nfunc main() {}\n");
  // Two copies in one pushed file form a clone that lies wholly outside the changed lines, which
  // is what separates total_clones from relevant_clones below.
  repo.Write("app/old.go", "package app\n\n" + testsupport::GoFunc("Old") + testsupport::GoFunc("Old"));
  repo.Commit("code");
  repo.Push();

  ToolConfig c;
  c.root = repo.work();
  c.sessionRoot = repo.work();
  c.engine = NewEngineHolder();
  std::shared_ptr<Tool> tool = New(c);
  tool->StartBackgroundIndexing();

  repo.Write("app/main.go", "package app\n\nfunc main() {}\n\n" + testsupport::GoFunc("Util"));
  tool->RecordToolResult("edit", {{"file", "app/main.go"}});
  tool->RecordToolResult("edit", {{"file", "app/old.go"}});  // unchanged: its self-clone is not new

  auto start = tool->Exec(kStartScanName, base::Json::object());
  ASSERT_TRUE(start.has_value());
  const std::string id = (*start)["job_id"];
  ASSERT_TRUE(WaitFor([&] {
    auto j = tool->Job(id);
    // Accepting "failed" as well ends the wait at once when the scan breaks, and the status check
    // further down then prints the job's error.
    return j && (j->status == "completed" || j->status == "failed");
  }));
  auto result = tool->Exec(kScanResultName, {{"job_id", id}});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ((*result)["status"], "completed") << (*result)["error"];
  EXPECT_EQ((*result)["engine_ready"], true);
  const base::Json& report = (*result)["duplicatedCodeReport"];
  ASSERT_EQ(report["relevantDuplicates"].size(), 1u) << report.dump();
  const base::Json& clone = report["relevantDuplicates"][0];
  EXPECT_EQ(clone["firstFile"]["name"], "app/main.go");
  EXPECT_EQ(clone["firstFile"]["start"], 5);
  EXPECT_EQ(clone["secondFile"]["name"], "lib/util.go");
  EXPECT_EQ(clone["format"], "go");
  const base::Json& meta = report["metadata"];
  EXPECT_EQ(meta["base_ref"], "origin/main");
  EXPECT_EQ(meta["checked_files"], 2);
  EXPECT_EQ(meta["relevant_clones"], 1);
  EXPECT_GE(meta["total_clones"].get<int>(), 2);  // old.go's own repetition too
  // Both edited files are checked, but only main.go differs from origin/main.
  EXPECT_EQ(meta["changed_files"], 1);

  auto log = base::ParseJSON(testsupport::ReadAll(home.LogPath()));
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0]["edited_files"], (base::Json{"app/main.go", "app/old.go"}));
  EXPECT_EQ((*log)[0]["base_ref"], "origin/main");

  tool->Close();
  // Closing saved the engine's snapshot under the home.
  EXPECT_TRUE(std::filesystem::exists(home.dir() / ".vorlan/projects"));
}

// A session root below the repository scopes the index to its top folder;
// reported names stay repository paths.
TEST(DupRealScan, AScopedSessionIndexesItsTopFolderOnly) {
  HomeScope home;
  Repo repo;
  repo.Write("services/api/handler.go", "package api\n\n" + testsupport::GoFunc("Handle"));
  repo.Write("services/api/other.go", "package api\n\nfunc other() {}\n");
  repo.Write("lib/same.go", "package lib\n\n" + testsupport::GoFunc("Handle"));  // outside the scope
  repo.Commit("code");
  repo.Push();

  ToolConfig c;
  c.root = repo.work();
  // The session starts two levels down, in services/api, yet the scope expected below is just
  // "services".
  c.sessionRoot = repo.Path("services/api");
  c.engine = NewEngineHolder();
  std::shared_ptr<Tool> tool = New(c);
  EXPECT_EQ(tool->Scope(), "services");
  tool->StartBackgroundIndexing();

  repo.Write("services/api/other.go", "package api\n\nfunc other() {}\n\n" + testsupport::GoFunc("Handle"));
  tool->RecordToolResult("edit", {{"file", "other.go"}});  // relative to the session root
  EXPECT_EQ(tool->TrackedEditedFiles(), (std::vector<std::string>{"services/api/other.go"}));
  auto start = tool->Exec(kStartScanName, base::Json::object());
  const std::string id = (*start)["job_id"];
  ASSERT_TRUE(WaitFor([&] {
    auto j = tool->Job(id);
    return j && (j->status == "completed" || j->status == "failed");
  }));
  auto job = tool->Job(id);
  ASSERT_EQ(job->status, "completed") << job->error;
  ASSERT_EQ(job->report->RelevantDuplicates.size(), 1u);
  EXPECT_EQ(job->report->RelevantDuplicates[0].First.Name, "services/api/other.go");
  EXPECT_EQ(job->report->RelevantDuplicates[0].Second.Name, "services/api/handler.go");
}

// Start gives one attempt per generation; after a failure only Restart opens a new one, and this
// test pins that down.
TEST(DupRealScan, TheHolderRestartsAfterAFailedStart) {
  HomeScope home;
  testsupport::TempDir t;
  // The folder is not created yet, which is what makes the first start fail.
  const std::string folder = t / "later";
  auto holder = NewEngineHolder();
  holder->Start(folder);
  ASSERT_TRUE(WaitFor([&] { return !holder->Status().startErr.empty(); }));
  // rfind with position 0 matches only at the beginning, so this is a prefix test that leaves the
  // system's own error text free to vary.
  EXPECT_EQ(holder->Status().startErr.rfind("failed to index directory: walk files: ", 0), 0u)
      << holder->Status().startErr;
  EXPECT_FALSE(holder->Status().ready);
  EXPECT_EQ(holder->Engine(), nullptr);

  t.Write("later/a.go", "package a\n\n" + testsupport::GoFunc("A"));
  holder->Start(folder);  // this generation has started already
  EXPECT_FALSE(holder->Status().ready);
  ASSERT_TRUE(holder->Restart().has_value());
  ASSERT_TRUE(WaitFor([&] { return holder->Status().ready; }));
  EXPECT_EQ(holder->Status().startErr, "");
  ASSERT_NE(holder->Engine(), nullptr);
  holder->Close();
  EXPECT_TRUE(std::filesystem::exists(home.dir() / ".vorlan/projects"));
}

}  // namespace
}  // namespace vorlan::tools::duplicate
