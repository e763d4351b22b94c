// vorlan-scripted-run driving checkpoints as the window's card does: a
// session that goes on over two runs, its checkpoints listed, undone and
// redone by the program alone, against real git.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "scripted/program_test_support.h"
#include "testing/command.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::scripted::checkpointprogram {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Folder;
using testsupport::quote;
using testsupport::Ran;
using testsupport::ReadText;
using testsupport::requestLines;
using Json = base::Json;

// The JSON lines of standard output.
std::vector<Json> jsonLines(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = base::ParseJSON(line);
    EXPECT_TRUE(j) << line;
    if (j) lines.push_back(std::move(*j));
  }
  return lines;
}

// One shell call that the script approves, then a final answer.
Json shellScript(const std::string& prompt, const std::string& command) {
  return Json{{"prompt", prompt},
              {"turns",
               {{{"output",
                  {{{"type", "function_call"},
                    {"call_id", "c_sh"},
                    {"name", "shell"},
                    {"arguments", {{"command", command}}}}}}},
                {{"output", {{{"type", "message"}, {"text", "done"}}}}}}}};
}

class CheckpointProgram : public ::testing::Test {
 protected:
  Ran Run(const Json& script, const std::string& extra = "") {
    f.Write(f.Dir() + "/script.json", script.dump());
    return f.Program("--workspace " + quote(f.Work()) + " --script " + quote(f.Dir() + "/script.json") + " --home " +
                     quote(f.Home()) + " --mode auto --session thread-one --requests " +
                     quote(f.Dir() + "/requests.jsonl") + " " + extra);
  }
  Ran Action(const std::string& args) {
    return f.Program("--workspace " + quote(f.Work()) + " --home " + quote(f.Home()) + " " + args);
  }
  std::vector<Json> List() {
    Ran r = Action("--session thread-one --list-checkpoints");
    EXPECT_EQ(r.exit, 0) << r.err;
    return jsonLines(r.out);
  }

  Folder f;
};

// Undo of an older run after the user committed work on the same file:
// an edit in the run's own line refuses the undo, naming the file, with
// nothing written; one elsewhere is merged, the user's line kept.
TEST_F(CheckpointProgram, UndoOfAnOlderRunRefusesOrMergesTheUsersNewerWork) {
  f.Write(f.Work() + "/a.txt", "one\ntwo\nthree\nfour\nfive\n");
  f.Write(f.Work() + "/b.txt", "base b\n");
  f.Sh("git init -q && git add . && git commit -qm init");
  Ran first = Run(shellScript("run 1", "sed -i s/two/TWO/ a.txt"));
  ASSERT_EQ(first.exit, 0) << first.err;
  const std::string one = List().at(0)["id"];
  // The user rewrites the run's line and commits; run 2 edits another file.
  f.Sh("sed -i s/TWO/user-two/ a.txt && git commit -qam 'the user' ");
  Ran second = Run(shellScript("run 2", "echo two > b.txt"));
  ASSERT_EQ(second.exit, 0) << second.err;

  Ran refused = Action("--session thread-one --undo " + one);
  EXPECT_EQ(refused.exit, 1);
  const std::vector<Json> line = jsonLines(refused.out);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["ok"], false);
  EXPECT_EQ(line[0]["refused"], Json({"a.txt"}));
  EXPECT_THAT(line[0]["error"].get<std::string>(), HasSubstr("a.txt changed since the checkpoint"));
  EXPECT_EQ(ReadText(f.Work() + "/a.txt"), "one\nuser-two\nthree\nfour\nfive\n") << "nothing written";

  // The user's line moves away from the run's: the undo merges.
  f.Write(f.Work() + "/a.txt", "one\nTWO\nthree\nfour\nfive\nthe user\n");
  f.Sh("git commit -qam 'the user again'");
  Ran merged = Action("--session thread-one --undo " + one);
  ASSERT_EQ(merged.exit, 0) << merged.err;
  EXPECT_EQ(jsonLines(merged.out)[0]["ok"], true);
  EXPECT_EQ(ReadText(f.Work() + "/a.txt"), "one\ntwo\nthree\nfour\nfive\nthe user\n");
  EXPECT_EQ(ReadText(f.Work() + "/b.txt"), "two\n") << "run 2's work stays";
}

TEST_F(CheckpointProgram, ASessionGoesOnAndItsCheckpointsAreUndoneAndRedoneWithoutAScript) {
  f.Write(f.Work() + "/a.txt", "base a\n");
  f.Write(f.Work() + "/b.txt", "base b\n");
  f.Sh("git init -q && git add . && git commit -qm init");

  Ran first = Run(shellScript("first prompt: rewrite a", "echo one > a.txt && echo new > new.txt"));
  ASSERT_EQ(first.exit, 0) << first.err;
  Ran second = Run(shellScript("second prompt: rewrite b", "echo two > b.txt"));
  ASSERT_EQ(second.exit, 0) << second.err;

  // The second run went on with the conversation: its first request holds
  // the first run's prompt and call, and the saved record keeps them.
  std::vector<Json> requests = requestLines(f.Dir() + "/requests.jsonl");
  ASSERT_FALSE(requests.empty());
  const std::string firstBody = requests.front()["body"].dump();
  EXPECT_THAT(firstBody, HasSubstr("first prompt: rewrite a"));
  EXPECT_THAT(firstBody, HasSubstr("echo one > a.txt"));
  EXPECT_THAT(firstBody, HasSubstr("second prompt: rewrite b"));
  {
    testsupport::HomeFor home(f.Home());
    auto saved = telemetry::sessionpersist::LoadSession("thread-one");
    ASSERT_TRUE(saved) << saved.error().Message();
    std::string window;
    for (const auto& item : saved->Window) window += item.JSON();
    EXPECT_THAT(window, HasSubstr("first prompt: rewrite a"));
    EXPECT_THAT(window, HasSubstr("second prompt: rewrite b"));
  }

  std::vector<Json> listed = List();
  ASSERT_EQ(listed.size(), 2u);
  const std::string one = listed[0]["id"], two = listed[1]["id"];
  EXPECT_EQ(listed[0]["files"], Json({"a.txt", "new.txt"}));
  EXPECT_EQ(listed[1]["files"], Json({"b.txt"}));
  EXPECT_FALSE(listed[0]["reverted"].get<bool>());

  // "last" is the newest checkpoint still applied.
  Ran undo = Action("--session thread-one --undo last");
  ASSERT_EQ(undo.exit, 0) << undo.err;
  EXPECT_EQ(jsonLines(undo.out), std::vector<Json>({Json{{"id", two}, {"ok", true}, {"error", ""}, {"refused", Json::array()}}}));
  EXPECT_EQ(ReadText(f.Work() + "/b.txt"), "base b\n");
  EXPECT_EQ(ReadText(f.Work() + "/a.txt"), "one\n");

  undo = Action("--session thread-one --undo " + one);
  ASSERT_EQ(undo.exit, 0) << undo.err;
  EXPECT_EQ(ReadText(f.Work() + "/a.txt"), "base a\n");
  EXPECT_FALSE(fs::exists(f.Work() + "/new.txt"));
  listed = List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0]["reverted"].get<bool>());
  EXPECT_TRUE(listed[1]["reverted"].get<bool>());

  // Redo "last" is the newest undone one.
  Ran redo = Action("--session thread-one --redo last");
  ASSERT_EQ(redo.exit, 0) << redo.err;
  EXPECT_EQ(jsonLines(redo.out)[0]["id"], two);
  EXPECT_EQ(ReadText(f.Work() + "/b.txt"), "two\n");
  redo = Action("--session thread-one --redo " + one);
  ASSERT_EQ(redo.exit, 0) << redo.err;
  EXPECT_EQ(ReadText(f.Work() + "/a.txt"), "one\n");
  EXPECT_EQ(ReadText(f.Work() + "/new.txt"), "new\n");
  listed = List();
  EXPECT_FALSE(listed[0]["reverted"].get<bool>());
  EXPECT_FALSE(listed[1]["reverted"].get<bool>());

  // Failures are one line each, with the reason, and exit 1.
  struct Failure {
    std::string args;
    std::string error;
  } failures[] = {
      {"--session thread-one --undo nosuchcheckpoint", "checkpoint not found: nosuchcheckpoint"},
      {"--session thread-one --redo last", "no undone checkpoint of the session to redo"},
      {"--session thread-two --undo last", "no session thread-two in the home " + f.Home()},
  };
  for (const Failure& c : failures) {
    Ran r = Action(c.args);
    EXPECT_EQ(r.exit, 1) << c.args;
    std::vector<Json> lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << c.args;
    EXPECT_FALSE(lines[0]["ok"].get<bool>()) << c.args;
    EXPECT_THAT(lines[0]["error"].get<std::string>(), HasSubstr(c.error)) << c.args;
  }
  // Another folder is never written for the session.
  fs::create_directories(f.Dir() + "/elsewhere");
  Ran elsewhere = f.Program("--workspace " + quote(f.Dir() + "/elsewhere") + " --home " + quote(f.Home()) +
                            " --session thread-one --undo last");
  EXPECT_EQ(elsewhere.exit, 1);
  EXPECT_THAT(elsewhere.err, HasSubstr("ran in " + f.Work()));
}

TEST_F(CheckpointProgram, CheckpointActionsTakeNoRunArguments) {
  struct Case {
    std::string args;
    std::string fault;
  } cases[] = {
      {"--session s --list-checkpoints --undo last", "one at a time"},
      {"--session s --undo last --script x.json", "--undo runs nothing: --script does not go with it"},
      {"--session s --redo last --prompt p", "--redo runs nothing: --prompt does not go with it"},
      {"--list-checkpoints", "--list-checkpoints needs --session"},
      {"--session s --undo", "--undo needs a value"},
      {"--session ../s --undo last", "--session takes letters"},
  };
  for (const Case& c : cases) {
    Ran r = Action(c.args);
    EXPECT_EQ(r.exit, 2) << c.args;
    EXPECT_THAT(r.err, HasSubstr(c.fault)) << c.args;
  }
  Ran noHome = f.Program("--workspace " + quote(f.Work()) + " --session s --undo last");
  EXPECT_EQ(noHome.exit, 2);
  EXPECT_THAT(noHome.err, HasSubstr("--undo needs --home"));
}

// The run's "checkpoint_created" event, from its standard output.
Json checkpointEvent(const std::string& out) {
  for (const Json& line : jsonLines(out)) {
    if (line.value("type", "") == "checkpoint_created") return line;
  }
  ADD_FAILURE() << "no checkpoint_created event in " << out;
  return Json::object();
}

// The agent's "git reset --hard" over the user's unstaged edit and staged
// new file: the end state equals HEAD, yet the run has a checkpoint (kept
// aside, no commit on the branch) whose undo gives both back.
TEST_F(CheckpointProgram, AResetHardOverUncommittedWorkIsUndoneByTheProgram) {
  f.Write(f.Work() + "/a.txt", "base a\n");
  f.Sh("git init -q && git add . && git commit -qm init");
  const std::string head = f.Sh("git rev-parse HEAD");
  f.Write(f.Work() + "/a.txt", "base a\nthe user's unstaged edit\n");
  f.Write(f.Work() + "/staged.txt", "the user's staged new file\n");
  f.Sh("git add staged.txt");

  Ran run = Run(shellScript("tidy up", "git reset -q --hard"));
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(ReadText(f.Work() + "/a.txt"), "base a\n");
  EXPECT_FALSE(fs::exists(f.Work() + "/staged.txt"));
  const Json event = checkpointEvent(run.out);
  EXPECT_EQ(event.value("checkpoint_kept_aside", ""), "the branch already holds the run's end state");
  EXPECT_EQ(f.Sh("git rev-parse HEAD"), head) << "no commit on the user's branch";

  std::vector<Json> listed = List();
  ASSERT_EQ(listed.size(), 1u);
  Ran undo = Action("--session thread-one --undo last");
  ASSERT_EQ(undo.exit, 0) << undo.err;
  EXPECT_TRUE(jsonLines(undo.out)[0]["ok"].get<bool>()) << undo.out;
  EXPECT_EQ(ReadText(f.Work() + "/a.txt"), "base a\nthe user's unstaged edit\n");
  EXPECT_EQ(ReadText(f.Work() + "/staged.txt"), "the user's staged new file\n");
  Ran redo = Action("--session thread-one --redo last");
  ASSERT_EQ(redo.exit, 0) << redo.err;
  EXPECT_EQ(ReadText(f.Work() + "/a.txt"), "base a\n");
  EXPECT_FALSE(fs::exists(f.Work() + "/staged.txt"));
}

// The agent's "git clean -fdx": the untracked note and the ignored .env
// come back with undo, the ignored file never reaches the branch, and the
// dependency folder it could not keep is named in the run's event.
TEST_F(CheckpointProgram, ACleanFdxIsUndoneButForTheFolderItNames) {
  f.Write(f.Work() + "/.gitignore", ".env\nnode_modules/\n");
  f.Write(f.Work() + "/a.txt", "base a\n");
  f.Sh("git init -q && git add . && git commit -qm init");
  f.Write(f.Work() + "/note.txt", "an untracked note\n");
  f.Write(f.Work() + "/.env", "API_KEY=never-committed\n");
  fs::create_directories(f.Work() + "/node_modules/p");
  for (int i = 0; i < 40; ++i) f.Write(f.Work() + fmt::format("/node_modules/p/f{}.js", i), "x\n");

  Ran run = Run(shellScript("clean the tree", "git clean -q -fdx"));
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_FALSE(fs::exists(f.Work() + "/.env"));
  const Json event = checkpointEvent(run.out);
  EXPECT_EQ(event.value("checkpoint_ignored", Json::array()), Json({".env"}));
  EXPECT_EQ(event.value("checkpoint_not_kept", Json::array()), Json({"node_modules/"}));
  EXPECT_EQ(f.Sh("git log --all --format=%H -S never-committed"), "") << "the key is in no commit";

  Ran undo = Action("--session thread-one --undo last");
  ASSERT_EQ(undo.exit, 0) << undo.err;
  EXPECT_EQ(ReadText(f.Work() + "/note.txt"), "an untracked note\n");
  EXPECT_EQ(ReadText(f.Work() + "/.env"), "API_KEY=never-committed\n");
}

// Twenty runs at once in one folder, run i changing f<i>.txt (the even
// ones make it with the patch tool, the odd ones rewrite it with a shell
// command), every run waiting until all twenty have made their change, so
// each checkpoint is made while the others' changes lie in the workspace.
// The odd runs wait either in a call of its own after the change, or in
// the very command that made it, so that all their commands overlap. Each
// checkpoint holds its own run's file only, and undoing one gives back that
// file alone; with one home for all and with a home each.
TEST(ConcurrentRuns, EachRunsCheckpointHoldsItsOwnChangesAndUndoesThemAlone) {
  constexpr int kRuns = 20;
  struct Shape {
    bool sharedHome;
    bool waitInTheChangingCommand;
  } shapes[] = {{false, false}, {true, false}, {true, true}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(fmt::format("{}, {}", shape.sharedHome ? "one home" : "a home each",
                             shape.waitInTheChangingCommand ? "commands overlapping" : "changes before the waits"));
    Folder f;
    for (int i = 1; i < kRuns; i += 2) f.Write(f.Work() + fmt::format("/f{}.txt", i), fmt::format("base {}\n", i));
    f.Sh("git init -q && git add . && git commit -qm init");
    const std::string ready = f.Dir() + "/ready";
    fs::create_directories(ready);
    auto home = [&](int i) { return shape.sharedHome ? f.Home() : f.Home() + std::to_string(i); };

    std::string launch;
    for (int i = 0; i < kRuns; ++i) {
      // A run says it is ready once its change is made, and waits (for a
      // while at most) for all the others.
      const std::string wait = fmt::format(
          "touch {0}/{1}; n=0; while [ $(ls {0} | wc -l) -lt {2} ] && [ $n -lt 6000 ]; do sleep 0.05; n=$((n+1)); done",
          quote(ready), i, kRuns);
      auto shell = [](const std::string& id, const std::string& command) {
        return Json{{"type", "function_call"}, {"call_id", id}, {"name", "shell"}, {"arguments", {{"command", command}}}};
      };
      const std::string rewrite = fmt::format("echo 'run {0}' > f{0}.txt", i);
      Json turns = Json::array();
      if (i % 2 == 0) {
        turns.push_back({{"output",
                          {{{"type", "custom_tool_call"},
                            {"call_id", "c_edit"},
                            {"name", "apply_patch"},
                            {"input", fmt::format("*** Begin Patch\n*** Add File: f{0}.txt\n+run {0}\n*** End Patch\n", i)}}}}});
        turns.push_back({{"output", {shell("c_wait", wait)}}});
      } else if (shape.waitInTheChangingCommand) {
        turns.push_back({{"output", {shell("c_sh", rewrite + " && " + wait)}}});
      } else {
        turns.push_back({{"output", {shell("c_sh", rewrite)}}});
        turns.push_back({{"output", {shell("c_wait", wait)}}});
      }
      turns.push_back({{"output", {{{"type", "message"}, {"text", "done"}}}}});
      Json script = {{"prompt", fmt::format("run {}", i)}, {"settings", {{"idle_stream_limit_ms", 600000}}}, {"turns", turns}};
      const std::string scriptPath = f.Dir() + fmt::format("/script{}.json", i);
      f.Write(scriptPath, script.dump());
      launch += fmt::format("( {}{} --workspace {} --script {} --home {} --mode auto --session run-{} >{} 2>{}; echo $? >{} ) & ",
                            f.Env(), quote(VORLAN_SCRIPTED_RUN), quote(f.Work()), quote(scriptPath), quote(home(i)), i,
                            quote(f.Dir() + fmt::format("/out{}", i)), quote(f.Dir() + fmt::format("/err{}", i)),
                            quote(f.Dir() + fmt::format("/rc{}", i)));
    }
    testing::Sh(launch + "wait");

    for (int i = 0; i < kRuns; ++i) {
      const std::string err = ReadText(f.Dir() + fmt::format("/err{}", i));
      EXPECT_EQ(ReadText(f.Dir() + fmt::format("/rc{}", i)), "0\n") << "run " << i << ": " << err;
      EXPECT_THAT(err, Not(HasSubstr("HEAD moved during checkpoint"))) << "run " << i;
      EXPECT_EQ(ReadText(f.Work() + fmt::format("/f{}.txt", i)), fmt::format("run {}\n", i));
    }
    std::vector<std::string> ids(kRuns);
    for (int i = 0; i < kRuns; ++i) {
      Ran list = f.Program("--workspace " + quote(f.Work()) + " --home " + quote(home(i)) +
                           fmt::format(" --session run-{} --list-checkpoints", i));
      ASSERT_EQ(list.exit, 0) << list.err;
      std::vector<Json> listed = jsonLines(list.out);
      const std::string err = ReadText(f.Dir() + fmt::format("/err{}", i));
      EXPECT_EQ(listed.size(), 1u) << "run " << i << ": " << list.out << err;
      if (listed.empty()) continue;
      EXPECT_EQ(listed[0]["files"], Json({fmt::format("f{}.txt", i)})) << "run " << i << ": " << err;
      ids[i] = listed[0]["id"];
    }
    EXPECT_EQ(f.Sh("git rev-list --count HEAD"), std::to_string(kRuns + 1) + "\n");
    EXPECT_EQ(f.Sh("git status --porcelain"), "");
    EXPECT_EQ(f.Sh("ls .git/vorlan-runs"), "") << "every run's entry ends with its run";

    // Undo of one run gives back its file and no other.
    for (int i : {0, 1}) {
      Ran undo = f.Program("--workspace " + quote(f.Work()) + " --home " + quote(home(i)) +
                           fmt::format(" --session run-{} --undo last", i));
      ASSERT_EQ(undo.exit, 0) << undo.err;
      EXPECT_EQ(jsonLines(undo.out)[0]["id"], ids[i]);
    }
    EXPECT_EQ(f.Sh("git status --porcelain"), " D f0.txt\n M f1.txt\n");
    for (int i = 2; i < kRuns; ++i) EXPECT_EQ(ReadText(f.Work() + fmt::format("/f{}.txt", i)), fmt::format("run {}\n", i));
  }
}

}  // namespace
}  // namespace vorlan::scripted::checkpointprogram
