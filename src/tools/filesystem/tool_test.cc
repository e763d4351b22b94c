/*
 * Drives the tool set and its read-only view mostly through Exec, on a memory tree where the disk
 * does not matter and on a temporary disk tree where locks, absolute paths or odd names do. A call
 * waits for git locks, finds the tool by name, then runs it, and the tests tell these stages apart
 * by error text, elapsed time and the files left behind. The timed git tests read the clock before
 * they start the thread that removes the lock. The working folder belongs to the whole process, so
 * the test that changes it goes back before it checks its results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/vfs.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::tools::filesystem {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

// The order counts: it is compared as a whole with the order of Definitions(), and the table of
// expected schemas below is indexed by it.
const std::vector<std::string> kSeven = {
    "read_file", "directory_tree", "filename_search",     "grep",
    "move_file", "delete_file",    "find_replace_in_file"};

std::vector<std::string> Names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(FileToolTest, SevenDefinitionsWithTheirSchemas) {
  auto tool = New("/w", false, nullptr, base::NewMemMapFs());
  auto defs = tool->Definitions();
  // Fatal, because the loop below indexes want by the position in defs and a longer list would run
  // past its end.
  ASSERT_EQ(Names(defs), kSeven);
  struct {
    // In this table strict is true just where required names every property: grep leaves directory
    // optional and is therefore not strict, while move_file requires both its paths and is.
    bool strict;
    std::vector<std::string> required;
    std::vector<std::string> properties;  // sorted
  } want[] = {
      {true, {"query"}, {"query"}},
      {true, {"start_dir"}, {"start_dir"}},
      {false, {"query"}, {"directory", "query"}},
      {false, {"query", "use_regex"}, {"directory", "query", "use_regex"}},
      {true, {"from_path", "to_path"}, {"from_path", "to_path"}},
      {true, {"file_path"}, {"file_path"}},
      {false, {"path"}, {"flags", "path", "pattern", "regex", "replace_all", "replacement"}},
  };
  for (size_t i = 0; i < defs.size(); ++i) {
    const auto& d = defs[i];
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.type, "function");
    EXPECT_EQ(d.strict, want[i].strict);
    EXPECT_FALSE(d.description.empty());
    EXPECT_EQ(d.parameters["type"], "object");
    EXPECT_EQ(d.parameters["additionalProperties"], false);
    EXPECT_EQ(d.parameters["required"].get<std::vector<std::string>>(), want[i].required);
    std::vector<std::string> props;
    // The names are collected in the order items() gives them and compared as a list, so an extra,
    // missing or renamed property fails.
    for (const auto& [name, schema] : d.parameters["properties"].items()) {
      props.push_back(name);
      EXPECT_TRUE(schema.contains("type") && schema.contains("description")) << name;
    }
    EXPECT_EQ(props, want[i].properties);
  }
  EXPECT_EQ(defs[3].parameters["properties"]["use_regex"]["type"], "boolean");
  EXPECT_EQ(defs[6].parameters["properties"]["replace_all"]["type"], "boolean");
  // A model learns the line-range form and the existence of the notebook tool only from this text,
  // so a rewording must keep both.
  EXPECT_NE(defs[0].description.find("`path/to/file.txt:100-300`"), std::string::npos);
  EXPECT_NE(defs[0].description.find("notebook_read"), std::string::npos);
  EXPECT_EQ(defs[0].parameters["properties"]["query"]["description"],
            "File path to read content from, and optionally a range of lines to read.");
}

TEST(FileToolTest, AnswersToExactlyTheSevenNames) {
  auto tool = New("/w", false, nullptr, base::NewMemMapFs());
  for (const auto& n : kSeven) EXPECT_TRUE(tool->Has(n)) << n;
  // Names are matched byte for byte: a change of case or a trailing blank makes another name.
  for (const char* n : {"", "edit", "READ_FILE", "read_file ", "shell"}) {
    EXPECT_FALSE(tool->Has(n)) << n;
  }
  auto r = tool->Exec("edit", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown tool: edit");
  // The handlers still to come answer with an error, never a result.
  for (const char* n : {"directory_tree", "filename_search", "grep", "move_file", "delete_file",
                        "find_replace_in_file"}) {
    // An empty object lacks the arguments each of these tools requires, so no call here can
    // succeed or change anything.
    EXPECT_FALSE(tool->Exec(n, Json::object())) << n;
  }
}

TEST(FileToolTest, ReadOnlyViewOffersTheFourReadingTools) {
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/w", 0755));
  ASSERT_TRUE(base::WriteFile(*mem, "/w/a.txt", "a", 0644));
  // The view wraps this same object, and the test keeps its own pointer to see what the view
  // changes in it.
  auto base_tool = New("/w", false, nullptr, mem);
  ReadOnlyTool view(base_tool);
  const std::vector<std::string> four = {"read_file", "directory_tree", "filename_search", "grep"};
  EXPECT_EQ(Names(view.Definitions()), four);
  for (const auto& n : kSeven) {
    bool reading = std::find(four.begin(), four.end(), n) != four.end();
    EXPECT_EQ(view.Has(n), reading) << n;
  }
  // "edit" is no tool at all, yet it gets the same refusal as the three writing tools, since the
  // view checks only its own list.
  for (const char* n : {"move_file", "delete_file", "find_replace_in_file", "edit"}) {
    auto r = view.Exec(n, Json{{"from_path", "a.txt"}, {"to_path", "b.txt"}});
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().Message(), std::string("tool not allowed in read-only mode: ") + n);
  }
  auto r = view.Exec("read_file", Json{{"query", "a.txt"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["content"], "a");

  view.SetExternalAllowlist({"/data"});
  // Set through the view and read from the base: there is one list, not one for each.
  EXPECT_EQ(base_tool->externalAllowlist(), std::vector<std::string>{"/data"});
  view.SetExternalAllowlist({});
  EXPECT_TRUE(base_tool->externalAllowlist().empty());
}

TEST(FileToolTest, SettersKeepTheirOwnCopies) {
  auto tool = New("/w", true, nullptr, base::NewMemMapFs());
  EXPECT_TRUE(tool->dryRun());
  EXPECT_TRUE(tool->externalAllowlist().empty());
  EXPECT_TRUE(tool->filenameSearchAllowlist().empty());
  // Two of the four entries are blank and go; the other two lose their outer blanks and keep their
  // order.
  tool->SetFilenameSearchAllowedExtensions({" .env ", "", "  ", ".lock\t"});
  EXPECT_EQ(tool->filenameSearchAllowlist(), (std::vector<std::string>{".env", ".lock"}));
  tool->SetFilenameSearchAllowedExtensions({});
  EXPECT_TRUE(tool->filenameSearchAllowlist().empty());
  // The setter takes its vector by value, so adding "/b" to the caller's list afterwards must not
  // show in the tool.
  std::vector<std::string> list = {"/a"};
  tool->SetExternalAllowlist(list);
  list.push_back("/b");
  EXPECT_EQ(tool->externalAllowlist(), std::vector<std::string>{"/a"});
}

TEST(FileToolTest, WithoutAFileSystemTheDiskIsBoundToTheRoot) {
  TempTree tree;
  tree.Write("a.txt", "on disk\n");
  auto tool = New(tree.path(), false, nullptr, nullptr);
  EXPECT_TRUE(agentfs::IsOS(tool->fs().get()));
  auto r = tool->Exec("read_file", Json{{"query", tree / "a.txt"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["content"], "on disk\n");

  // A relative root is the working folder's child, for relative and
  // absolute queries alike.
  ASSERT_EQ(::chdir(tree.path().c_str()), 0);
  tree.Write("ws/b.txt", "b\n");
  // Built after the chdir, since construction turns "ws" into an absolute path against the working
  // folder of that moment.
  auto relative = New("ws", false, nullptr, nullptr);
  auto by_name = relative->Exec("read_file", Json{{"query", "b.txt"}});
  auto by_path = relative->Exec("read_file", Json{{"query", tree / "ws/b.txt"}});
  // Goes back before the checks: a failed ASSERT returns from the test at once and would leave the
  // process in a folder that is about to be removed.
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_TRUE(by_name) << by_name.error().Message();
  ASSERT_TRUE(by_path) << by_path.error().Message();
  EXPECT_EQ((*by_name)["content"], "b\n");
  EXPECT_EQ((*by_path)["content"], "b\n");
}

// Identity and branch name are given on the command line, so a commit works on a machine without
// git settings. The arguments reach the shell as they are, so paths in them must hold no blanks or
// shell characters.
void Git(const std::string& args) {
  std::string cmd = "git -c user.email=t@example.com -c user.name=t -c init.defaultBranch=main " +
                    args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Removes a file after a delay, on its own thread.
// Removes path once `after` has passed, or when it goes out of scope if
// that comes first: a call that rightly does not wait leaves no thread
// sleeping out the rest of the bound.
class LaterRemoval {
 public:
  LaterRemoval(std::string path, std::chrono::milliseconds after)
      : thread_([this, path = std::move(path), after] {
          {
            std::unique_lock lock(mu_);
            // The predicate makes spurious wake-ups harmless and covers a done_ set before the
            // wait began. The unlink after this block runs in both cases, on timeout and on early
            // release.
            cv_.wait_for(lock, after, [this] { return done_; });
          }
          ::unlink(path.c_str());
        }) {}
  ~LaterRemoval() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so the thread cannot check done_, miss the change and then sleep
      // through the notification.
      done_ = true;
    }
    cv_.notify_all();
    // After the join the removal has been tried and the thread no longer uses the members that are
    // about to be destroyed.
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the members it waits on exist
};

TEST(FileToolGitWait, ReadWaitsForTheCheckoutsIndexLock) {
  TempTree tree;
  tree.Write("ws/a.txt", "a\n");
  // The / operator binds tighter than +, so the full path is built first and then appended to the
  // command.
  Git("init -q " + tree / "ws");
  tree.Write("ws/.git/index.lock", "");
  auto tool = New(tree / "ws", false, nullptr, nullptr);
  // Taken before the removal thread starts, so the lock cannot go sooner than 300 ms after it. A
  // shorter measured time means the call returned while the lock was still there.
  auto start = std::chrono::steady_clock::now();
  LaterRemoval removal(tree / "ws/.git/index.lock", 300ms);
  auto r = tool->Exec("read_file", Json{{"query", "a.txt"}});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GE(waited, 300ms);
  EXPECT_EQ((*r)["content"], "a\n");
}

TEST(FileToolGitWait, LinkedWorktreeLockHoldsEvenAnUnknownName) {
  TempTree tree;
  tree.Write("main/a.txt", "a\n");
  Git("-C " + tree / "main" + " init -q");
  Git("-C " + tree / "main" + " add a.txt");
  // A worktree needs a commit to check out, hence the file, the add and the commit before it.
  Git("-C " + tree / "main" + " commit -q -m one");
  Git("-C " + tree / "main" + " worktree add -q " + tree / "wt");
  // The worktree's .git is a file naming its git folder.
  auto dotgit = base::ReadFile(*base::NewOsFs(), tree / "wt/.git");
  ASSERT_TRUE(dotgit);
  ASSERT_TRUE(dotgit->starts_with("gitdir: ")) << *dotgit;
  // The lock lies in the main checkout's folder for this worktree, not under wt, so the wait finds
  // it only by following the gitdir line checked above.
  tree.Write("main/.git/worktrees/wt/vorlan-hydration.lock", "");

  auto tool = New(tree / "wt", false, nullptr, nullptr);
  auto start = std::chrono::steady_clock::now();
  LaterRemoval removal(tree / "main/.git/worktrees/wt/vorlan-hydration.lock", 300ms);
  // An unknown name does no file work, so the time measured is the wait alone and shows that it
  // comes before the lookup.
  auto r = tool->Exec("nope", Json::object());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown tool: nope");
  EXPECT_GE(waited, 300ms);
}

TEST(FileToolGitWait, VirtualWorkspacesDoNotWait) {
  TempTree tree;
  Git("init -q " + tree / "ws");
  tree.Write("ws/.git/index.lock", "");
  // A memory tree rooted at the same path: the disk's lock is not its
  // concern.
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll(tree / "ws", 0755));
  ASSERT_TRUE(base::WriteFile(*mem, tree / "ws/a.txt", "mem\n", 0644));
  // With a memory file system IsOS is false, and ExecWithContext skips the wait although the same
  // path is locked on the disk.
  auto tool = New(tree / "ws", false, nullptr, mem);
  LaterRemoval removal(tree / "ws/.git/index.lock", 60s);  // bounds a wrong wait
  auto r = tool->Exec("read_file", Json{{"query", "a.txt"}});
  // A call that had waited would only have come back once the lock went.
  EXPECT_TRUE(std::filesystem::exists(tree / "ws/.git/index.lock"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["content"], "mem\n");
}

TEST(FileToolTest, ConcurrentReadsWhileTheAllowlistChanges) {
  TempTree tree;
  tree.Write("ws/a.txt", "inside\n");
  tree.Write("out/b.txt", "outside\n");
  auto tracker = filestate::NewTracker();
  auto tool = New(tree / "ws", false, tracker, nullptr);
  std::atomic<bool> stop{false};
  // Swaps the list as fast as it can, so a read may meet either list at any of the points where it
  // takes a copy.
  std::thread setter([&] {
    while (!stop) {
      tool->SetExternalAllowlist({tree / "out"});
      tool->SetExternalAllowlist({});
    }
  });
  std::vector<std::thread> readers;
  // Reader threads count failures here and the main thread checks the sum once, after they are
  // joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto in = tool->Exec("read_file", Json{{"query", "a.txt"}});
        if (!in || (*in)["content"] != "inside\n") ++failures;
        // Allowed or refused, never anything else.
        auto out = tool->Exec("read_file", Json{{"query", tree / "out/b.txt"}});
        // A success must carry the file's text and a failure must be the policy's own error; a
        // "not found" or an empty content, for example, counts as a failure.
        if (out ? (*out)["content"] != "outside\n" : !pathpolicy::ExternalPathError::From(out.error())) {
          ++failures;
        }
      }
    });
  }
  // The readers are joined before stop is set, so the list keeps changing for the whole of their 4
  // x 200 rounds.
  for (auto& r : readers) r.join();
  stop = true;
  setter.join();
  EXPECT_EQ(failures, 0);
  // The reads named the file as a.txt, but the tracker is asked for it by its absolute path.
  EXPECT_TRUE(tracker->Get(tree / "ws/a.txt").second);
}

TEST(FileToolTest, AHugeArgumentComesBackAsABoundedError) {
  TempTree t;
  t.Write("f.txt", "abc\n");
  auto tool = New(t.path(), false, filestate::NewTracker(), nullptr);
  // A mebibyte: many times every bound on quoted arguments and error texts,
  // while a copy of it at each layer stays cheap.
  const std::string huge(1 << 20, 'a');
  const std::string hugeAbs = "/" + huge;
  struct Case {
    std::string tool;
    Json args;
  };
  // The long text enters at different places: a relative path, an absolute path the policy
  // refuses, a path below a regular file, either end of a move, a regex with an unclosed group,
  // and in the last row the tool name itself.
  const std::vector<Case> cases = {
      {"read_file", {{"query", huge}}},
      {"read_file", {{"query", hugeAbs}}},
      {"read_file", {{"query", "f.txt/" + huge}}},
      {"directory_tree", {{"start_dir", hugeAbs}}},
      {"move_file", {{"from_path", huge}, {"to_path", "b.txt"}}},
      {"move_file", {{"from_path", "f.txt"}, {"to_path", hugeAbs}}},
      {"delete_file", {{"file_path", huge}}},
      {"find_replace_in_file", {{"path", huge}, {"regex", "s/a/b/"}}},
      {"find_replace_in_file", {{"path", "f.txt"}, {"pattern", "(" + huge}, {"replacement", "x"}}},
      {huge, Json::object()},
  };
  for (const auto& c : cases) {
    auto r = tool->Exec(c.tool, c.args);
    // The inputs are cut in the failure message too, or one failed case would print a mebibyte.
    ASSERT_FALSE(r.has_value()) << c.tool.substr(0, 20) << " " << c.args.dump().substr(0, 80);
    EXPECT_LE(r.error().Message().size(), 9000u)
        << c.tool.substr(0, 20) << ": " << r.error().Message().substr(0, 200);
  }
  // The policy's refusal keeps its form, with the input cut.
  auto r = tool->Exec("read_file", {{"query", hugeAbs}});
  EXPECT_TRUE(r.error().Message().starts_with("external path not allowed: /aaaa")) << r.error().Message().substr(0, 80);
  // The count is that of the whole input, not of the part shown: 1048576 letters and the leading
  // slash make 1048577.
  EXPECT_TRUE(r.error().Message().ends_with("... (1048577 bytes) (absolute_path)"))
      << r.error().Message().substr(r.error().Message().size() - 80);
  // Bounding the text must not turn the error into a plain one: callers still recognise the
  // refusal by its type.
  EXPECT_TRUE(pathpolicy::ExternalPathError::From(r.error()).has_value());
}

}  // namespace
}  // namespace vorlan::tools::filesystem

namespace vorlan::tools::filesystem {
namespace {

// Entries whose names begin or end with a blank, or begin with a
// backslash, are reached by every file tool under the name as written; the
// backslash name is a name inside the workspace. A name with blanks that
// names nothing, beside an entry without them, reaches that entry and the
// answer says which name was used.
TEST(FileToolPathsAsWritten, OddNamesReachTheirOwnEntries) {
  TempTree tree;
  tree.Mkdir("ws");
  const std::string ws = tree / "ws";
  auto tool = New(ws, false, filestate::NewTracker(), nullptr);
  auto run = [&](const std::string& name, Json args) { return tool->Exec(name, std::move(args)); };
  for (const std::string name : {" lead", "trail ", "\\back"}) {
    // The brackets make leading and trailing blanks visible in a failure report.
    SCOPED_TRACE("[" + name + "]");
    tree.Write("ws/" + name + "/in.txt", "needle in " + name + "\n");
    // With the suffix added, "trail " becomes "trail .txt" and its blank is no longer at the end;
    // that name is tested at its end through the folder calls below.
    tree.Write("ws/" + name + ".txt", "file " + name + "\n");
    // The same names without their blanks or backslash hold other text.
    const std::string plain = base::TrimSpace(name[0] == '\\' ? name.substr(1) : name);
    tree.Write("ws/" + plain + "/in.txt", "needle in plain " + plain + "\n");
    tree.Write("ws/" + plain + ".txt", "plain file\n");

    auto read = run("read_file", {{"query", name + ".txt"}});
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ((*read)["content"], "file " + name + "\n");
    // The note appears only when another name was used, so its absence shows the entry was found
    // as written.
    EXPECT_FALSE(read->contains("path_note")) << read->dump();

    auto grep = run("grep", {{"query", "needle"}, {"directory", name}});
    ASSERT_TRUE(grep) << grep.error().Message();
    // Both folders hold a line with "needle", so a second match would mean the search had also
    // covered the twin.
    ASSERT_EQ((*grep)["matches"].size(), 1u) << grep->dump();
    EXPECT_EQ((*grep)["matches"][0]["content"], "needle in " + name);
    EXPECT_FALSE(grep->contains("note")) << grep->dump();

    auto found = run("filename_search", {{"query", "in.txt"}, {"directory", name}});
    ASSERT_TRUE(found) << found.error().Message();
    // Matches are relative to the searched folder, so the odd name does not appear in them.
    EXPECT_EQ((*found)["matches"], Json::array({"in.txt"})) << found->dump();

    auto tree_of = run("directory_tree", {{"start_dir", name}});
    ASSERT_TRUE(tree_of) << tree_of.error().Message();
    EXPECT_NE((*tree_of)["tree"].get<std::string>().find("in.txt"), std::string::npos) << tree_of->dump();

    auto replaced = run("find_replace_in_file", {{"path", name + ".txt"}, {"pattern", "file"}, {"replacement", "edited"}});
    ASSERT_TRUE(replaced) << replaced.error().Message();
    // For " lead" the text goes from "file  lead" to "edited  lead", while the twin keeps "plain
    // file", which the same pattern would have matched.
    EXPECT_EQ(base::ReadFile(*base::NewOsFs(), ws + "/" + name + ".txt").value_or(""), "edited " + name + "\n");
    EXPECT_EQ(base::ReadFile(*base::NewOsFs(), ws + "/" + plain + ".txt").value_or(""), "plain file\n");

    ASSERT_TRUE(run("read_file", {{"query", name + "/in.txt"}}));
    auto moved = run("move_file", {{"from_path", name + "/in.txt"}, {"to_path", name + "/moved.txt"}});
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_TRUE(std::filesystem::exists(ws + "/" + name + "/moved.txt"));
    // The twin's in.txt must stay, which shows that the move took its source from the folder named
    // as written.
    EXPECT_TRUE(std::filesystem::exists(ws + "/" + plain + "/in.txt"));
    auto deleted = run("delete_file", {{"file_path", name + "/moved.txt"}});
    ASSERT_TRUE(deleted) << deleted.error().Message();
    EXPECT_FALSE(std::filesystem::exists(ws + "/" + name + "/moved.txt"));
  }

  // Blanks around a name that names nothing: the entry without them, said.
  tree.Write("ws/only/x.txt", "needle alone\n");
  auto read = run("read_file", {{"query", " only/x.txt "}});
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ((*read)["content"], "needle alone\n");
  // Blanks are dropped at both ends, and the note quotes both names so the difference can be seen.
  // read_file puts it in path_note, grep in note.
  EXPECT_EQ((*read)["path_note"], R"(nothing is named " only/x.txt ": used "only/x.txt")");
  auto grep = run("grep", {{"query", "needle"}, {"directory", "only "}});
  ASSERT_TRUE(grep) << grep.error().Message();
  EXPECT_EQ((*grep)["matches"].size(), 1u) << grep->dump();
  EXPECT_EQ((*grep)["note"], R"(nothing is named "only ": used "only")");
  // A folder that is not there is searched for nothing, and said so.
  auto none = run("grep", {{"query", "needle"}, {"directory", "gone "}});
  ASSERT_TRUE(none) << none.error().Message();
  // Neither "gone " nor "gone" exists. For grep this is a success whose note keeps an empty answer
  // from passing for a search without matches; read_file below fails instead.
  EXPECT_EQ((*none)["note"], R"(nothing is named "gone ": nothing was searched)");
  auto missing = run("read_file", {{"query", " gone.txt"}});
  ASSERT_FALSE(missing);
  // The second blank after the colon belongs to the name, which is reported as it was given.
  EXPECT_EQ(missing.error().Message(), "file not found:  gone.txt");
}

}  // namespace
}  // namespace vorlan::tools::filesystem
