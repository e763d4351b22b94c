/*
 * Exercises project state against real files in a temporary folder. Most tests put a JSON document
 * in place or call Save, then check the outcome through Load, the raw bytes on disk or a
 * comparison made with jq, which must therefore be installed. The later tests fork a process or
 * start a thread to check what a failed write, a concurrent reader and a held lock do to the file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agentfs/agentfs.h"
#include "projectstate/projectstate.h"
#include "repoconfig/test_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::projectstate {
namespace {

using base::Json;
using repoconfig::testfixture::PutFile;
using repoconfig::testfixture::ReadDisk;
using vorlan::testing::TempDir;

// Each test gets its own home folder, so state files land in it.
class StateTest : public ::testing::Test {
 protected:
  // HOME belongs to the whole process, so tests of this fixture can't run in parallel threads. The
  // home folder is only named here, not created, which the test for a missing file relies on.
  void SetUp() override { ::setenv("HOME", (dir_ / "home").c_str(), 1); }
  std::string Repo(std::string_view rel = "") const {
    return rel.empty() ? dir_ / "repo" : dir_ / ("repo/" + std::string(rel));
  }
  // jq -S of a file, so documents compare by content.
  static std::string Canonical(const std::string& file, const std::string& filter = ".") {
    // The filter runs before the comparison, so a caller can drop keys from one side. Standard
    // error is merged in so that a jq complaint shows up in the output. The check is an EXPECT
    // because ASSERT can't be used in a function that returns a value.
    auto r = vorlan::testing::RunArgv({"jq", "-S", filter, file}, {.merge_stderr = true});
    EXPECT_TRUE(r.ok()) << r.Describe();
    return r.out;
  }
  TempDir dir_;
};

TEST(ResolveStateRoot, Table) {
  // The relative case depends on where the test runs, so its expected value is built from the
  // current folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Blank input comes back untrimmed, while other input is trimmed and cleaned. The marker
  // includes its trailing slash, so a path ending in worktrees is not cut. With two markers the
  // first one decides, and x/.. is cleaned away before the search.
  const std::pair<std::string, std::string> cases[] = {
      {"/r/.vorlan/worktrees/feature/src", "/r"},
      {"/.vorlan/worktrees/x", "/"},
      {"   ", "   "},
      {"", ""},
      {" /r/a/../b/ ", "/r/b"},
      {"/r/.vorlan/worktrees", "/r/.vorlan/worktrees"},
      {"/a/.vorlan/worktrees/b/.vorlan/worktrees/c", "/a"},
      {"/r/x/../.vorlan/worktrees/t", "/r"},
      {"rel/x", std::string(cwd) + "/rel/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ResolveStateRoot(in), want) << '"' << in << '"';
}

TEST_F(StateTest, WorktreesShareTheRepositoryStateFile) {
  // Nothing exists on disk yet: the worktree path is cut by its text alone.
  EXPECT_EQ(StatePath(Repo(".vorlan/worktrees/feature/src")),
            agentfs::ProjectDir(Repo()) + "/state.json");
  EXPECT_EQ(StatePath(Repo()), agentfs::ProjectDir(Repo()) + "/state.json");
  EXPECT_TRUE(StatePath(Repo()).starts_with(dir_ / "home/.vorlan/projects/"));
}

TEST_F(StateTest, NoFileGivesAFreshStateAndCreatesNothing) {
  auto s = Load(Repo());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->IndexingStatus, "none");
  // A missing home folder proves that Load made neither the project folder nor a lock file.
  EXPECT_FALSE(base::NewOsFs()->Stat(dir_ / "home").has_value());
}

TEST_F(StateTest, LegacyFileIsCopiedOnFirstLoad) {
  // Odd spacing and an unknown key: the copy must keep the bytes.
  const std::string legacy =
      "{\"suggested_tasks\":[{\"title\":\"T\",\"prompt\":\"P\",\"icon\":\"i\"}],"
      "  \"custom\" : [1, 2.50],\"review_instructions\":\"be kind\"}\n";
  PutFile(Repo(".vorlan/state.json"), legacy);
  // Loading from a folder inside a worktree shows that the legacy file is looked up in the
  // repository root, not in the worktree.
  auto s = Load(Repo(".vorlan/worktrees/task/sub"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->IndexingStatus, "none");
  ASSERT_EQ(s->SuggestedTasks.size(), 1u);
  EXPECT_EQ(s->SuggestedTasks[0].Prompt, "P");
  EXPECT_EQ(s->ReviewInstructions, "be kind");
  // The document has none of the keys that must be dropped, so it is copied byte for byte instead
  // of being encoded again, which would change the spacing.
  EXPECT_EQ(ReadDisk(StatePath(Repo())), legacy);
  EXPECT_EQ(ReadDisk(Repo(".vorlan/state.json")), legacy) << "the legacy file stays";
  // Loads after the copy read the new file.
  PutFile(Repo(".vorlan/state.json"), "{\"review_instructions\":\"changed\"}");
  auto again = Load(Repo());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ReviewInstructions, "be kind");
}

// Linked projects widen what a session may touch and allowed servers what it
// may run: a cloned repository's own state file grants neither.
TEST_F(StateTest, LegacyGrantsAreNotImported) {
  // The z member is unknown and holds a null; it has to survive the re-encoding that dropping the
  // two grants causes.
  PutFile(Repo(".vorlan/state.json"),
          R"({"indexing_status":"done","linked_projects":["/","/home"],"z":{"k":null},
              "lsp_allowed_servers":[{"server":"ts_ls","command":"/repo/node_modules/.bin/x"}]})");
  auto s = Load(Repo());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(s->LinkedProjects.empty());
  EXPECT_TRUE(s->LSPAllowedServers.empty());
  EXPECT_EQ(s->IndexingStatus, "done");
  // Re-encoding changes the layout, so the copy is compared by content, with the two grants
  // removed from the legacy side.
  EXPECT_EQ(Canonical(StatePath(Repo())),
            Canonical(Repo(".vorlan/state.json"), "del(.linked_projects, .lsp_allowed_servers)"));
  // The first Load clears both lists in memory whatever the copy holds. The second reads the new
  // file, so it shows that the grants never reached the disk.
  auto again = Load(Repo());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->LinkedProjects.empty());
  EXPECT_TRUE(again->LSPAllowedServers.empty());
}

TEST_F(StateTest, BrokenFilesFailToLoad) {
  PutFile(Repo(".vorlan/state.json"), "{\"indexing_status\": ");
  EXPECT_FALSE(Load(Repo()).has_value()) << "a broken legacy file fails its decode";
  // With the state file written directly, this Load reads it and no longer turns to the legacy
  // one. The text is valid JSON with a wrong type, so the failure comes from the field reader and
  // must name the key.
  PutFile(StatePath(Repo()), "{\"linked_projects\": \"/x\"}");
  auto s = Load(Repo());
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("linked_projects"), std::string::npos) << s.error().Message();
}

TEST_F(StateTest, SaveMergesWithTheFileOnDisk) {
  const std::string file = StatePath(Repo());
  // The file mixes keys that meet different fates: owned keys the new state lacks, such as
  // linked_projects and review_instructions, must go; future_key is unknown and must stay; the
  // task history must stay although the new state has none.
  PutFile(file, R"({
    "indexing_status": "done", "indexing_prompted": true, "linked_projects": ["/old"],
    "previous_suggested_tasks": [{"title": "old", "prompt": "p", "icon": ""}],
    "lsp_marker_cache": {"k": {"start_root": "/s"}},
    "future_key": {"nested": [1, "two"]}, "review_instructions": "x"
  })");
  ProjectState s;
  s.SuggestedTasks = {{"Fix <bug>", "do & test", ""}};
  s.SuggestedTasksLastEndUnix = 1765000000;
  // The same second as the line above plus 123456789 nanoseconds, so the expected text must keep
  // all nine decimals.
  s.SuggestedTasksGeneratedAt = TimePoint(std::chrono::nanoseconds(1765000000123456789));
  ASSERT_TRUE(Save(Repo(), s).has_value());
  // indexing_status is empty rather than done: it is always encoded, so the default state
  // overwrites the stored value.
  PutFile(dir_ / "want.json", R"({
    "future_key": {"nested": [1, "two"]},
    "indexing_status": "",
    "previous_suggested_tasks": [{"title": "old", "prompt": "p", "icon": ""}],
    "suggested_tasks": [{"title": "Fix <bug>", "prompt": "do & test", "icon": ""}],
    "suggested_tasks_generated_at": "2025-12-06T05:46:40.123456789Z",
    "suggested_tasks_last_end_unix": 1765000000
  })");
  EXPECT_EQ(Canonical(file), Canonical(dir_ / "want.json"));

  // Two-space indentation, keys sorted, HTML escaped as Go's encoder does.
  ProjectState small;
  small.IndexingStatus = "a<b";
  ASSERT_TRUE(Save(dir_ / "other", small).has_value());
  // Compared as raw bytes because jq would hide the escaping and the layout. There is no newline
  // at the end.
  EXPECT_EQ(ReadDisk(StatePath(dir_ / "other")), "{\n  \"indexing_status\": \"a\\u003cb\"\n}");

  // A broken current file is replaced by the state's own keys.
  PutFile(file, "not json");
  ASSERT_TRUE(Save(Repo(), small).has_value());
  EXPECT_EQ(ReadDisk(file), "{\n  \"indexing_status\": \"a\\u003cb\"\n}");
}

TEST_F(StateTest, EveryFieldRoundTrips) {
  ProjectState s;
  s.IndexingStatus = "indexing";
  s.IndexingPrompted = true;
  s.IndexingSessionID = "sess";
  s.IndexingStartedAt = TimePoint(std::chrono::seconds(1700000000));
  s.LinkedProjects = {"/a", "/b"};
  s.SuggestedTasks = {{"t", "p", "i"}};
  s.SuggestedTasksLastEndUnix = -5;
  // One nanosecond past the second, so any rounding on the way through the text would show.
  s.SuggestedTasksGeneratedAt = TimePoint(std::chrono::nanoseconds(1700000000000000001));
  // One blank task makes the list non-empty, so the key is written and must come back as one task.
  s.PreviousSuggestedTasks = {{"", "", ""}};
  s.ReviewInstructions = "r";
  s.ReviewInstructionsPrompted = true;
  s.LSPMarkerCache["go|go.mod"] = {"/s", "go.mod", "/r", 3, TimePoint(std::chrono::seconds(1))};
  // An entry with nothing set must survive as an entry, still without a time.
  s.LSPMarkerCache["bare"] = {};
  s.LSPAllowedServers = {{"ts_ls", "/w/node_modules/.bin/typescript-language-server", TimePoint(std::chrono::seconds(2))},
                         {"pyright", "/w/node_modules/.bin/pyright-langserver", std::nullopt}};
  ASSERT_TRUE(Save(Repo(), s).has_value());
  auto back = Load(Repo());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The structs define no equality, so the two states are compared through their encoded form.
  EXPECT_EQ(EncodeState(*back), EncodeState(s));
  EXPECT_EQ(EncodeState(*back)["lsp_marker_cache"]["go|go.mod"]["updated_at"],
            "1970-01-01T00:00:01Z");
  EXPECT_FALSE(EncodeState(*back)["lsp_marker_cache"]["bare"].contains("updated_at"));
  EXPECT_EQ(EncodeState(*back)["lsp_allowed_servers"][0]["allowed_at"], "1970-01-01T00:00:02Z");
  EXPECT_FALSE(EncodeState(*back)["lsp_allowed_servers"][1].contains("allowed_at"));

  // Emptied fields leave the file, except the task history.
  ASSERT_TRUE(Save(Repo(), ProjectState{}).has_value());
  auto doc = base::ParseJSON(ReadDisk(StatePath(Repo())));
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"indexing_status", "previous_suggested_tasks"}));
}

TEST(DecodeState, WrongTypesFailAndNullsAreEmpty) {
  // One case for each way to fail, at the top level and inside lists and entries.
  // 18446744073709551615 fits an unsigned 64-bit integer but not int64, so it must be refused, not
  // wrapped.
  const char* bad[] = {
      "[]",
      R"({"indexing_prompted": "yes"})",
      R"({"suggested_tasks_last_end_unix": 1.5})",
      R"({"suggested_tasks_last_end_unix": 18446744073709551615})",
      R"({"indexing_started_at": "yesterday"})",
      R"({"suggested_tasks": [1]})",
      R"({"lsp_marker_cache": {"k": {"max_depth": "3"}}})",
      R"({"linked_projects": [1]})",
      R"({"lsp_allowed_servers": {"server": "x"}})",
      R"({"lsp_allowed_servers": [{"command": 7}]})",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeState(text).has_value()) << text;
  auto s = DecodeState(R"({"indexing_status": null, "linked_projects": null,
                          "suggested_tasks": [null], "unknown": 1})");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->IndexingStatus, "");
  // The null item counts as a blank task and is not dropped.
  EXPECT_EQ(s->SuggestedTasks.size(), 1u);
  EXPECT_TRUE(DecodeState("null").has_value());
}

TEST_F(StateTest, LinkedProjectsAreNormalisedAndUnique) {
  ProjectState s;
  // Cleaning turns /r/../x/ into /x, and that form is stored. The next two calls reduce to the
  // same text and are refused as duplicates.
  EXPECT_TRUE(AddLinkedProject(&s, "/r/../x/"));
  EXPECT_FALSE(AddLinkedProject(&s, "/r/../x/"));
  EXPECT_FALSE(AddLinkedProject(&s, " /x "));
  EXPECT_FALSE(AddLinkedProject(&s, "   "));
  EXPECT_FALSE(AddLinkedProject(nullptr, "/y"));
  EXPECT_EQ(s.LinkedProjects, (std::vector<std::string>{"/x"}));
  EXPECT_EQ(NormalizeLinkedProjectPath(""), "");
  EXPECT_EQ(NormalizeLinkedProjectPath("a/./b/"), "a/b");
  ASSERT_TRUE(Save(Repo(), s).has_value());
  auto back = Load(Repo());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->LinkedProjects, (std::vector<std::string>{"/x"}));
}

TEST_F(StateTest, AFailedSaveLeavesTheOldFile) {
  ProjectState small;
  small.IndexingStatus = "done";
  ASSERT_TRUE(Save(Repo(), small).has_value());
  const std::string file = StatePath(Repo());
  const std::string before = ReadDisk(file);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The old file is 31 bytes, which makes the limit 47, far below the 8192 bytes of
    // instructions, so the write must fail with EFBIG. SIGXFSZ is ignored because its default
    // action would kill the child before Save could return the error. The limit is set in the
    // child so that the test process can still write freely.
    struct rlimit lim = {static_cast<rlim_t>(before.size() + 16),
                         static_cast<rlim_t>(before.size() + 16)};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ProjectState big;
    big.ReviewInstructions = std::string(8192, 'r');
    auto r = Save(Repo(), big);
    ::_exit(r.has_value() ? 0 : (r.error().Errno() == EFBIG ? 3 : 4));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 3 only when Save failed with EFBIG; 0 would mean that it succeeded and 4
  // that it failed for some other reason.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(ReadDisk(file), before);
}

TEST_F(StateTest, ReadersNeverSeeAPartialDocument) {
  ProjectState first;
  first.IndexingStatus = "0";
  // Saved before the fork so that the file exists from the reader's first look; a missing file
  // counts as bad below.
  ASSERT_TRUE(Save(Repo(), first).has_value());
  const std::string file = StatePath(Repo());
  constexpr int kSaves = 150;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ProjectState s;
    // Big enough that a write in place would be seen half done. Each save
    // waits for the disk (the file is flushed before it is renamed), while
    // the reader reads many times over in that wait, so a hundred or so
    // saves give it thousands of looks at the file.
    s.ReviewInstructions = std::string(64 * 1024, 'x');
    for (int i = 1; i <= kSaves; ++i) {
      s.IndexingStatus = std::to_string(i);
      // Between 0 and 6 tasks, so the length of the document keeps changing from save to save.
      s.SuggestedTasks.assign(static_cast<size_t>(i % 7), SuggestedTask{"t", "p", "i"});
      if (!Save(Repo(), s)) ::_exit(1);
    }
    ::_exit(0);
  }
  auto disk = base::NewOsFs();
  int reads = 0, bad = 0;
  int status = 0;
  for (;;) {
    // Polled without blocking and before the read, so the reader keeps going while the child saves
    // and takes one last look after it has ended.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    auto text = base::ReadFile(*disk, file);
    ++reads;
    if (!text || !base::ParseJSON(*text).has_value()) ++bad;
    if (done == pid) break;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  auto last = Load(Repo());
  ASSERT_TRUE(last.has_value());
  // The last save must be the one that remains, so none of the writes was lost or put in place
  // late.
  EXPECT_EQ(last->IndexingStatus, std::to_string(kSaves));
}

TEST_F(StateTest, SaveWaitsForTheLock) {
  // This first save creates the lock file, which the open below expects to find because it does
  // not pass O_CREAT.
  ASSERT_TRUE(Save(Repo(), ProjectState{}).has_value());
  const std::string lock_path = StatePath(Repo()) + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file, not to the process, so this descriptor also blocks the one
  // that Save opens in another thread of the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> saved{false};
  std::thread saver([&] {
    ProjectState s;
    s.IndexingStatus = "after";
    EXPECT_TRUE(Save(Repo(), s).has_value());
    saved = true;
  });
  // Gives the saver time to reach the lock. On a slow machine the wait may be too short to expose
  // a Save that ignores the lock, but it can't make a correct one fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(saved.load()) << "Save went ahead while another holder had the lock";
  ::close(fd);
  // Closing the descriptor has released the lock, so the saver can finish; joining first makes the
  // checks below independent of timing.
  saver.join();
  EXPECT_TRUE(saved.load());
  auto s = Load(Repo());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->IndexingStatus, "after");
}

}  // namespace
}  // namespace vorlan::projectstate
