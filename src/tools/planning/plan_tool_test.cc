// The planning tool's transitions as one table: each case runs its calls
// against a real plan folder under a temporary HOME, with recording hooks
// that answer as the case says, then checks the plan file, the state and
// the hooks called, in order.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentfs/agentfs.h"
#include "testing/temp_dir.h"
#include "tools/planning/planning.h"

namespace vorlan::tools::planning {
namespace {

namespace stdfs = std::filesystem;

// Points HOME at a fresh temporary folder for one test and restores it at the end. The constructor
// must run before a plan folder is looked up, since on disk that folder can lie under HOME. The
// environment belongs to the whole process, so two of these must not overlap on different threads.
class PlanToolHome {
 public:
  PlanToolHome() {
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    // The last argument makes setenv replace an existing value; with 0 a HOME that is already set
    // would stay, and plans could land in the real home.
    setenv("HOME", (base_ + "/home").c_str(), 1);
    stdfs::create_directories(base_ + "/home");
    stdfs::create_directories(Workspace());
  }
  ~PlanToolHome() {
    // An unset HOME is kept apart from an empty one: nullopt leads to unsetenv, while "" is
    // written back as "".
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::string Workspace() const { return base_ + "/work"; }

 private:
  // Must stay declared before base_, which is initialised from it; members are built in
  // declaration order.
  vorlan::testing::TempDir tmp_{"plantool"};
  const std::string base_ = tmp_.Str();
  std::optional<std::string> oldHome_;
};

// Binary mode keeps line breaks as they are on disk. A file that can't be opened reads as "", just
// like an empty one, which is why deletion is checked with exists() and not with this.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "$PLAN" in any text of v becomes the plan file's path.
Json withPlanPath(Json v, const std::string& plan) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // The search resumes after the inserted path, so a path that itself held "$PLAN" could not
    // make the loop run forever. The 5 below is the length of "$PLAN".
    for (size_t at = s.find("$PLAN"); at != std::string::npos; at = s.find("$PLAN", at + plan.size())) {
      s.replace(at, 5, plan);
    }
    return s;
  }
  if (v.is_object() || v.is_array()) {
    // Recurses through values only; object keys stay as they are. Numbers and booleans fall
    // through to the final return unchanged.
    for (auto& member : v) member = withPlanPath(member, plan);
  }
  return v;
}

// One Exec call and what it must give. success is the flag inside the returned JSON, so a refused
// call is still a normal step; an error result stops the case. In fileAfter, "" demands an empty
// plan file and "\x02" demands that the file is gone.
struct PlanStep {
  std::string tool;
  Json args = Json::object();
  bool success = true;
  std::string message;       // "" skips the check; "$PLAN" is substituted
  std::string fileAfter = "\x01";  // the plan file's text after the step; "\x01" skips
  // "\x01" skips this check too, so that "" and blanks such as "  " can be expected literally.
  std::string feedback = "\x01";
};

// What the recording hooks answer. The defaults agree to everything, so a row writes only what
// differs: {false} declines entering, {true, false, "more detail"} refuses the plan with feedback.
struct PlanAnswers {
  bool enter = true;
  bool approve = true;
  std::string feedback;
};

// The table fills these fields by position, so a new field belongs at the end unless the rows are
// changed too. A row that needs a later field must spell out the earlier ones, hence the bare {}
// for answers before "gpt-5".
struct TransitionCase {
  const char* name;
  std::vector<PlanStep> steps;
  std::vector<std::string> hooks;  // recorded hook calls, "$PLAN" substituted
  PlanAnswers answers;
  std::string model = "claude-sonnet";
  bool inPlanModeAfter = true;
  bool rejectedAfter = false;
  std::vector<std::string> earlierFiles;  // listed in the manager before the run
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

PlanStep enter(Json args = Json::object()) { return PlanStep{"enter_plan_mode", std::move(args), true, std::string(kEnteredPlanMode)}; }
// text is what the call adds, after is the whole file expected afterwards: the second call in
// AddedTwiceAppendsAfterOneBreak adds "- step" and expects "# Plan\n- step".
PlanStep added(std::string text, std::string after) {
  return PlanStep{"edit_plan", Json{{"file", "$PLAN"}, {"status", "added"}, {"new_content", std::move(text)}}, true,
                  std::string(kPlanEdited), std::move(after)};
}
// body must end in a line break, or "*** End Patch" would be glued to its last line.
PlanStep patch(std::string body, bool success, std::string message, std::string after = "\x01") {
  return PlanStep{"edit_plan", Json{{"patchText", "*** Begin Patch\n" + body + "*** End Patch"}}, success,
                  std::move(message), std::move(after)};
}

// Spelled out instead of read from kPlanApproved, so a change to that constant's wording makes
// ExitApproved fail.
const std::string kApprovedText =
    "Plan approved. Exiting plan mode and starting implementation. You should now create a todo list using "
    "create_todo_list based on your plan to track progress through the implementation steps.";

// The "updated" hook is expected only after an edit that succeeds as a whole. In
// PatchSecondSectionFailsKeepsTheFirst the first section leaves "kept\n" in the file, yet no
// "updated" entry follows. A refused exit keeps plan mode on, and the answer's text decides the
// rejection: "more detail" leaves it unset, while the blank "  " sets it.
const std::vector<TransitionCase>& transitionCases() {
  // Built once, on the first call, and shared by reference afterwards. The model picks which edit
  // forms are tried: the "gpt-5" rows send patchText, but
  // PatchModelWithoutPatchTextFindsAndReplaces shows that the file and status form still works for
  // that model.
  static const std::vector<TransitionCase> kCases = {
      {"EnterAsksWithTrueByDefault", {enter()}, {"enter ask=1", "plan file"}, {}, "claude-sonnet", true, false,
       {"/earlier/plan-one.md"}},
      {"EnterWithoutConfirmation", {enter(Json{{"ask_for_confirmation", false}})}, {"enter ask=0", "plan file"}},
      {"EnterDeclined",
       {PlanStep{"enter_plan_mode", Json::object(), false, "User declined to enter plan mode"}},
       {"enter ask=1"},
       {false},
       "claude-sonnet",
       false},
      {"EnterTwice",
       {enter(), PlanStep{"enter_plan_mode", Json::object(), false, "Already in plan mode"}},
       {"enter ask=1", "plan file"}},
      {"ExitWithNoContentStays",
       {enter(), PlanStep{"exit_plan_mode", Json::object(), false, std::string(kNoPlanContent)}},
       {"enter ask=1", "plan file"}},
      {"AddedTwiceAppendsAfterOneBreak",
       {enter(), added("# Plan", "# Plan"), added("- step", "# Plan\n- step")},
       {"enter ask=1", "plan file", "updated # Plan", "updated # Plan\n- step"}},
      {"AmbiguousModifiedTakesTheFirst",
       {enter(), added("x y x", "x y x"),
        PlanStep{"edit_plan", Json{{"file", "$PLAN"}, {"status", "modified"}, {"old_content", "x"}, {"new_content", "z"}},
                 true, "", "z y x"}},
       {"enter ask=1", "plan file", "updated x y x", "updated z y x"}},
      {"ModifiedNotFound",
       {enter(), added("a", "a"),
        PlanStep{"edit_plan", Json{{"file", "$PLAN"}, {"status", "modified"}, {"old_content", "q"}, {"new_content", "z"}},
                 false, "old_content not found in plan", "a"}},
       {"enter ask=1", "plan file", "updated a"}},
      {"Removed",
       {enter(), added("keep\ndrop\n", "keep\ndrop\n"),
        PlanStep{"edit_plan", Json{{"file", "$PLAN"}, {"status", "removed"}, {"old_content", "drop\n"}}, true, "",
                 "keep\n"}},
       {"enter ask=1", "plan file", "updated keep\ndrop\n", "updated keep\n"}},
      {"BadStatus",
       {enter(), PlanStep{"edit_plan", Json{{"file", "$PLAN"}, {"status", "rewritten"}}, false,
                          "Invalid status. Must be 'added', 'modified', or 'removed'.", ""}},
       {"enter ask=1", "plan file"}},
      {"FourBreaksBecomeTwo",
       {enter(), added("a\n\n\n\nb", "a\n\nb")},
       {"enter ask=1", "plan file", "updated a\n\nb"}},
      {"EditOutsidePlanMode",
       {PlanStep{"edit_plan", Json{{"file", "$PLAN"}, {"status", "added"}}, false,
                 "Not in plan mode. Call enter_plan_mode first."}},
       {},
       {},
       "claude-sonnet",
       false},
      {"PatchAddAppendsAndUpdateChanges",
       {enter(), added("old", "old"),
        patch("*** Add File: $PLAN\n+first\n", true, std::string(kPlanEdited), "old\nfirst\n"),
        patch("*** Update File: $PLAN\n@@\n-first\n+second\n", true, "", "old\nsecond\n")},
       {"enter ask=1", "plan file", "updated old", "updated old\nfirst\n", "updated old\nsecond\n"},
       {},
       "gpt-5"},
      {"PatchAddToTheEmptyPlanFile",
       {enter(), patch("*** Add File: $PLAN\n+only\n", true, "", "only\n")},
       {"enter ask=1", "plan file", "updated only\n"},
       {},
       "gpt-5"},
      {"PatchOutsideThePlanFolder",
       {enter(), patch("*** Add File: /tmp/elsewhere-plan.md\n+x\n", false,
                       "Invalid plan file path: plan file must be in $DIR/: /tmp/elsewhere-plan.md", "")},
       {"enter ask=1", "plan file"},
       {},
       "gpt-5"},
      {"PatchSecondSectionFailsKeepsTheFirst",
       {enter(), patch("*** Add File: $PLAN\n+kept\n*** Update File: $PLAN\n@@\n-absent\n+y\n", false,
                       "Failed to apply patch: ", "kept\n")},
       {"enter ask=1", "plan file"},
       {},
       "gpt-5"},
      {"PatchDeleteRemovesThePlanFile",
       {enter(), added("gone", "gone"), patch("*** Delete File: $PLAN\n", true, "", "\x02")},
       {"enter ask=1", "plan file", "updated gone", "updated "},
       {},
       "gpt-5"},
      {"BadPatch",
       {enter(), PlanStep{"edit_plan", Json{{"patchText", "not a patch"}}, false,
                          "Failed to parse patch: The first line of the patch must be '*** Begin Patch'"}},
       {"enter ask=1", "plan file"},
       {},
       "gpt-5"},
      {"PatchModelWithoutPatchTextFindsAndReplaces",
       {enter(), added("plain", "plain")},
       {"enter ask=1", "plan file", "updated plain"},
       {},
       "gpt-5"},
      {"ExitApproved",
       {enter(), added("# Plan", "# Plan"), PlanStep{"exit_plan_mode", Json::object(), true, kApprovedText}},
       {"enter ask=1", "plan file", "updated # Plan", "exit # Plan"},
       {},
       "claude-sonnet",
       false},
      {"ExitRefusedWithFeedback",
       {enter(), added("# Plan", "# Plan"),
        PlanStep{"exit_plan_mode", Json::object(), false, "Plan was not approved by user", "\x01", "more detail"}},
       {"enter ask=1", "plan file", "updated # Plan", "exit # Plan"},
       {true, false, "more detail"}},
      {"ExitRefusedBlank",
       {enter(), added("# Plan", "# Plan"),
        PlanStep{"exit_plan_mode", Json::object(), false, "Plan was not approved by user", "\x01", "  "}},
       {"enter ask=1", "plan file", "updated # Plan", "exit # Plan"},
       {true, false, "  "},
       "claude-sonnet",
       true,
       true},
  };
  return kCases;
}

class PlanTransitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(PlanTransitions, Table) {
  const TransitionCase& c = GetParam();
  PlanToolHome home;
  // Comes after home, because the workspace folder must exist and HOME must already be redirected.
  auto disk = agentfs::NewOSWithRoot(home.Workspace());
  auto app = context::NewContext();
  app->WithSessionID("sess-tool");
  // With no client provider the model can't be asked for a name, so the file gets the fallback
  // slug "plan" and a random suffix. The path therefore differs on each run, which is why the
  // cases write "$PLAN".
  auto manager = NewPlanFileManager(nullptr, c.model, app, disk, home.Workspace());
  for (const auto& f : c.earlierFiles) manager->AddExistingPlanFile(f);
  auto tool = New(disk, home.Workspace());
  tool->SetModelID(c.model);
  tool->SetPlanFileManager(manager);

  std::vector<std::string> hooks;
  std::string planPath;
  planmode::PlanModeCallbacks cb;
  cb.OnEnterRequested = [&](const base::Context&, bool ask) -> base::Result<bool> {
    hooks.push_back(std::string("enter ask=") + (ask ? "1" : "0"));
    return c.answers.enter;
  };
  // Records the request before making the file, so a failed creation would still show in the hook
  // list. planPath is set only on success and feeds the steps that follow.
  cb.OnPlanFileRequested = [&]() -> base::Result<std::string> {
    hooks.push_back("plan file");
    auto made = manager->CreatePlanFile(base::Context::Background(), "task");
    if (made) planPath = *made;
    return made;
  };
  cb.OnPlanUpdated = [&](const std::string& plan) { hooks.push_back("updated " + plan); };
  cb.OnExitRequested = [&](const base::Context&, const std::string& plan) -> base::Result<planmode::ExitAnswer> {
    hooks.push_back("exit " + plan);
    return planmode::ExitAnswer{c.answers.approve, c.answers.feedback};
  };
  tool->SetPlanModeCallbacks(cb);
  const std::string dir = PlanDirectory(disk.get(), home.Workspace(), app.get());

  for (size_t i = 0; i < c.steps.size(); ++i) {
    const PlanStep& step = c.steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " " << step.tool);
    // Before a plan file exists, "$PLAN" stands for a name inside the plan folder, so
    // EditOutsidePlanMode is refused for its mode and not for its path. The value is taken before
    // Exec, so the entering step itself still sees the placeholder; its check below uses planPath,
    // which the hook has filled by then.
    const std::string path = planPath.empty() ? dir + "/none.md" : planPath;
    auto out = tool->Exec(step.tool, withPlanPath(step.args, path));
    // A refusal such as "Already in plan mode" is a result with success false, not an error, so an
    // error here means that the call itself broke.
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ((*out)["success"], step.success) << out->dump();
    if (!step.message.empty()) {
      std::string want = withPlanPath(step.message, path).get<std::string>();
      // "$DIR" is the plan folder, known only at run time. Only the first one is replaced, and the
      // case supplies the "/" that follows it.
      if (auto at = want.find("$DIR"); at != std::string::npos) want.replace(at, 4, dir);
      // Compares the start only, so "Failed to apply patch: " matches whatever detail comes after
      // it.
      EXPECT_THAT((*out)["message"].get<std::string>(), ::testing::StartsWith(want));
    }
    if (step.feedback != "\x01") EXPECT_EQ(out->value("feedback", "<none>"), step.feedback);
    if (step.tool == "enter_plan_mode" && step.success) {
      EXPECT_EQ(out->value("plan_file", ""), planPath);
      // The list holds only the files added before the run; the plan file just created must not
      // appear in it.
      if (!c.earlierFiles.empty()) EXPECT_EQ((*out)["previous_plan_files"], Json(c.earlierFiles));
      if (c.earlierFiles.empty()) EXPECT_FALSE(out->contains("previous_plan_files"));
    }
    if (step.fileAfter == "\x02") {
      EXPECT_FALSE(stdfs::exists(planPath));
    } else if (step.fileAfter != "\x01") {
      EXPECT_EQ(slurp(planPath), step.fileAfter);
    }
    // The text handed back to the model and the text the tool keeps must agree after each
    // successful edit, including a patch that deletes the file.
    if (step.tool == "edit_plan" && step.success) {
      EXPECT_EQ((*out)["plan_content"], tool->GetPlanContent());
    }
  }
  std::vector<std::string> want;
  for (const auto& h : c.hooks) want.push_back(h);
  // Compares whole lists, so an extra, missing or reordered hook call fails the case.
  EXPECT_EQ(hooks, want);
  EXPECT_EQ(tool->InPlanMode(), c.inPlanModeAfter);
  EXPECT_EQ(tool->PlanRejected(), c.rejectedAfter);
}

INSTANTIATE_TEST_SUITE_P(Calls, PlanTransitions, ::testing::ValuesIn(transitionCases()),
                         [](const ::testing::TestParamInfo<TransitionCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs each name to be unique, so case names must follow that too.
                           return std::string(info.param.name);
                         });

std::vector<std::string> definedNames(Tool& tool) {
  std::vector<std::string> out;
  for (const auto& d : tool.Definitions()) out.push_back(d.name);
  return out;
}

TEST(PlanToolContract, DefinitionsFollowPlanModeAndTheModel) {
  auto tool = New(base::NewMemMapFs(), "/w");
  EXPECT_EQ(definedNames(*tool), std::vector<std::string>{"enter_plan_mode"});
  EXPECT_TRUE(tool->Has("enter_plan_mode"));
  EXPECT_FALSE(tool->Has("edit_plan"));
  tool->SetInPlanMode(true);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The order matters as well: the loop below takes defs[1] to be "edit_plan".
  EXPECT_EQ(definedNames(*tool), (std::vector<std::string>{"enter_plan_mode", "edit_plan", "exit_plan_mode"}));
  EXPECT_TRUE(tool->Has("exit_plan_mode"));
  for (const std::string model : {"claude-sonnet", "gpt-5"}) {
    tool->SetModelID(model);
    // Kept in a local because props refers into it.
    const auto defs = tool->Definitions();
    const Json& props = defs[1].parameters["properties"];
    EXPECT_EQ(props.contains("patchText"), model == "gpt-5") << model;
    EXPECT_EQ(defs[1].parameters["additionalProperties"], false);
    // Equal counts mean that each property is also required, as a strict schema expects; optional
    // ones can't simply be left out of the list.
    EXPECT_EQ(defs[1].parameters["required"].size(), props.size());
    EXPECT_TRUE(defs[1].strict.value_or(false));
  }
  auto unknown = tool->Exec("plan_more", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown tool: plan_more");
}

TEST(PlanToolContract, ArgumentErrorsAndHookErrorsFailTheCall) {
  auto tool = New(base::NewMemMapFs(), "/w");
  tool->SetInPlanMode(true);
  auto noFile = tool->Exec("edit_plan", Json{{"status", "added"}});
  ASSERT_FALSE(noFile);
  EXPECT_EQ(noFile.error().Message(), "file is required");
  // A status of the wrong type fails the call, while an unknown word such as "rewritten" in the
  // BadStatus case gives a normal result with success false.
  auto badStatus = tool->Exec("edit_plan", Json{{"file", "/w/.vorlan/p.md"}, {"status", 3}});
  ASSERT_FALSE(badStatus);
  EXPECT_EQ(badStatus.error().Message(), "status must be a string");

  // In memory the plan folder is <root>/.vorlan: edits land there, the
  // folder made when it is missing.
  auto mem = base::NewMemMapFs();
  // A new tool starts outside plan mode, so the flag is set again. It has no manager and no hooks,
  // and the edit must work without them.
  tool = New(mem, "/w");
  tool->SetInPlanMode(true);
  auto written = tool->Exec("edit_plan", Json{{"file", "/w/.vorlan/p.md"}, {"status", "added"}, {"new_content", "m"}});
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["success"], true) << written->dump();
  EXPECT_EQ(*base::ReadFile(*mem, "/w/.vorlan/p.md"), "m");

  // Needed before entering again, since a tool already in plan mode refuses before it asks the
  // hook.
  tool->SetInPlanMode(false);
  planmode::PlanModeCallbacks cb;
  // An error from the hook is passed on as the call's own error; the answer false would instead
  // give the "User declined" result.
  cb.OnEnterRequested = [](const base::Context&, bool) -> base::Result<bool> { return base::Fail("bus gone"); };
  tool->SetPlanModeCallbacks(cb);
  auto failed = tool->Exec("enter_plan_mode", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "bus gone");
  // The mode may change only after the hook has agreed, so a failed request leaves it off.
  EXPECT_FALSE(tool->InPlanMode());

  // Reset keeps the rejection.
  tool->SetPlanRejected(true);
  // Gives Reset a path and a text to clear, so the empty values checked below are its doing.
  tool->SetCurrentPlanFile("/w/.vorlan/p.md");
  tool->SetPlanContent("m");
  tool->Reset();
  EXPECT_TRUE(tool->PlanRejected());
  EXPECT_EQ(tool->CurrentPlanFile(), "");
  EXPECT_EQ(tool->GetPlanContent(), "");
}

}  // namespace
}  // namespace vorlan::tools::planning
