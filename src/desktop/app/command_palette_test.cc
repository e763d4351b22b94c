// The command palette over a real desktop state: saved threads written by
// the session store, the model catalogue, and the run settings operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "agentfs/agentfs.h"
#include "base/clock.h"
#include "context/context.h"
#include "desktop/records/desktop_ops.h"
#include "desktop/app/settings_test_support.h"
#include "telemetry/sessionpersist/sessionpersist.h"


namespace vorlan::desktop::app {
namespace {

using namespace std::chrono_literals;
namespace sp = telemetry::sessionpersist;

// Saved threads are offset from this fixed instant, so their order by time does not depend on when
// the test runs.
constexpr base::TimePoint kPaletteStart{std::chrono::seconds(1735800000)};

// Adds saved threads to the settings rig. SaveThread writes a one-turn conversation through the
// session store's engine, so the palette finds it the way it would find a user's own thread.
class PaletteRig : public SettingsRig {
 protected:
  // One session saved by the session store's engine.
  void SaveThread(const std::string& id, const std::string& cwd, const std::string& title, int hour) {
    std::filesystem::create_directories(cwd);
    const base::TimePoint start = kPaletteStart + std::chrono::hours(hour);
    auto ctx = context::NewContext();
    ctx->WithSessionID(id).WithStartTime(start).WithCWD(cwd);
    // The fake clock stands 60 seconds after the start, so the times taken from it follow the hour
    // argument: hour 6 gives a clock 21660 seconds past kPaletteStart.
    auto engine = sp::New(ctx, std::make_shared<agent::EventBus>(), std::make_shared<base::FakeClock>(start + 60s));
    agent::WindowSavePayload p;
    p.Turn = 1;
    p.Model = "gpt-test";
    p.SessionTitle = title;
    p.Window = {agent::WindowItem::Built({{"role", "user"}, {"content", "hello"}}),
                agent::WindowItem::Built({{"role", "assistant"}, {"content", "Done."}})};
    // The payload is moved into the engine here, so p must not be read afterwards.
    engine->PersistNow(agent::Share(std::move(p)));
    engine->Close();
  }
  // Returns a pointer into the list, good only while that vector lives unchanged. An unknown id
  // gives null, so a test that dereferences the result at once needs the entry to exist.
  const DesktopCommandSpec* Find(const std::vector<DesktopCommandSpec>& list, const std::string& id) {
    for (const auto& c : list) {
      if (c.ID == id) return &c;
    }
    return nullptr;
  }
};

// A missing file gives an empty string instead of an error, which is why the caller asserts that
// the text is not empty before it compares.
std::string PaletteGoldenText() {
  std::ifstream in(std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/command_palette_golden.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The palette for mode "plan", effort "medium", no workspace, three model
// options (one blank, skipped) and the five threads the listing gives.
TEST(CommandPalette, GoldenList) {
  desktopCommandInputs in;
  // The padding here, in gpt-a and in the thread fields checks trimming: "mode-plan" must still
  // come out active below.
  in.Mode = " plan ";
  in.ReasoningEffort = "medium";
  in.Model = "gpt-b";
  DesktopModelOption a, b, c, blank;
  a.Value = " gpt-a ";
  a.Label = " GPT A ";
  a.Provider = "OpenAI";
  b.Value = "gpt-b";
  b.Label = "GPT B";
  b.Provider = "Disabled by Acme team Admin";
  b.Disabled = true;
  c.Value = "orch:reviewer";
  c.Label = "Reviewer";
  blank.Value = "  ";
  blank.Label = "Nothing";
  // The blank option sits in the middle, so skipping it must not end the model section early: four
  // go in and three are counted.
  in.Models = {a, blank, b, c};
  for (int i = 0; i < 5; ++i) {
    ThreadEntry t;
    t.SessionID = fmt::format(" desktop_t{} ", i);
    // Thread 2 has a blank title, so the golden text also covers the label of an untitled thread.
    t.Title = i == 2 ? " " : fmt::format("Thread {}", i);
    t.CWD = "/work/repo ";
    in.Threads.push_back(t);
  }
  // A sixth thread whose id is blank once trimmed; the count below still expects five.
  ThreadEntry no_id;
  no_id.SessionID = " ";
  no_id.Title = "skipped";
  in.Threads.push_back(no_id);

  auto list = buildDesktopCommands(in);
  // The sections come in this order: 30 fixed entries, 3 models, 5 threads, 38 in all. The index
  // loops in these tests rest on it, so a new fixed entry means changing each 30.
  ASSERT_EQ(list.size(), 30u + 3u + 5u);
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& c : list) arr.push_back(ToJSON(c));
  base::GoJSONOptions opts;
  opts.indent = "  ";
  auto text = base::MarshalGo(arr, opts);
  ASSERT_TRUE(text);
  const std::string golden = PaletteGoldenText();
  ASSERT_FALSE(golden.empty());
  // The golden file ends with a newline that the marshalled text lacks, hence the one added here.
  EXPECT_EQ(*text + "\n", golden);

  std::vector<std::string> active;
  // Only the fixed entries are looked at, so an Active flag on a model or thread entry would show
  // up in the golden text alone.
  for (size_t i = 0; i < 30; ++i) {
    if (list[i].Active) active.push_back(list[i].ID);
  }
  EXPECT_EQ(active, (std::vector<std::string>{"mode-plan", "reasoning-medium"}));
}

// One input record is filled in step by step. Each list is built from its state at that moment, so
// bare keeps describing the empty state after the record has changed.
TEST(CommandPalette, FlagsFollowTheWorkspaceThreadAndRunner) {
  desktopCommandInputs in;
  // Returns a copy, which stays valid when the list passed in is a temporary, as in the second
  // tools-cancel check. An unknown id gives a default entry, not a failure.
  auto find = [](const std::vector<DesktopCommandSpec>& l, const std::string& id) {
    for (const auto& c : l) {
      if (c.ID == id) return c;
    }
    return DesktopCommandSpec{};
  };
  auto bare = buildDesktopCommands(in);
  EXPECT_TRUE(find(bare, "tools-link-project").Disabled);
  EXPECT_TRUE(find(bare, "tools-cancel").Disabled);
  EXPECT_TRUE(find(bare, "tools-compact").Disabled) << "nothing to compact without a thread";
  // Set on its own, this separates an open thread from a running one: tools-cancel has to stay
  // disabled until ActiveThreadRunning is set too.
  in.HasActiveThread = true;
  EXPECT_TRUE(find(buildDesktopCommands(in), "tools-cancel").Disabled) << "an open thread with no run has nothing to cancel";
  EXPECT_FALSE(find(bare, "tools-multiplan").Active);
  in.ActiveWorkspacePath = " /w ";
  in.ActiveThreadRunning = true;
  in.MultiPlanActive = true;
  in.AutoApprovePlanActive = true;
  in.Mode = "swarm";
  in.ReasoningEffort = "xhigh";
  auto full = buildDesktopCommands(in);
  EXPECT_TRUE(find(bare, "tools-remove-project").Disabled);
  // HasActiveThread is still true from the step above, so with the workspace and the run all four
  // entries have what they need.
  for (const auto& [id, reason] : {std::pair{"tools-link-project", "No active workspace"},
                                   std::pair{"tools-remove-project", "No active workspace"},
                                   std::pair{"tools-cancel", "Nothing is running in the open thread"},
                                   std::pair{"tools-compact", "No active thread"}}) {
    auto c = find(full, id);
    EXPECT_FALSE(c.Disabled) << id;
    EXPECT_EQ(c.DisabledReason, reason) << "the reason stays set while enabled";
    EXPECT_EQ(ToJSON(c).dump().find("\"disabled\""), std::string::npos) << "false is omitted";
  }
  std::vector<std::string> active;
  for (const auto& c : full) {
    if (c.Active) active.push_back(c.ID);
  }
  EXPECT_EQ(active, (std::vector<std::string>{"mode-swarm", "reasoning-xhigh", "tools-multiplan",
                                              "tools-auto-approve-plan"}));
}

// Seven threads are saved an hour apart and five are expected, so both the cut and the order are
// exercised: the first one listed must be T6, the latest.
TEST_F(PaletteRig, ListingReadsTheStateCatalogueAndFiveRecentThreads) {
  ASSERT_TRUE(app_->RunSettings().SetMode("plan"));
  ASSERT_TRUE(app_->RunSettings().SetReasoningEffort("medium"));
  for (int i = 0; i < 7; ++i) {
    SaveThread(fmt::format("desktop_pal{:05}", i), home_.Dir() + "/repo", fmt::format("T{}", i), i);
  }
  // An active workspace would narrow the listing to its own threads, as the last part of this test
  // shows, so it is cleared first.
  ASSERT_TRUE(app_->Workspaces().ClearActiveWorkspace());
  // The count is read from the catalogue, so the test holds when models are added. The thread
  // entries start at index 30 + models.
  const size_t models = app_->Models().GetAvailableModels().size();
  ASSERT_GT(models, 0u);
  auto list = app_->Commands().ListDesktopCommands();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 30u + models + 5u);
  std::vector<std::string> active;
  for (size_t i = 0; i < 30; ++i) {
    if ((*list)[i].Active) active.push_back((*list)[i].ID);
  }
  EXPECT_EQ(active, (std::vector<std::string>{"mode-plan", "reasoning-medium"}));
  EXPECT_TRUE(Find(*list, "tools-link-project")->Disabled);
  EXPECT_TRUE(Find(*list, "tools-cancel")->Disabled);
  for (size_t i = 30; i < 30 + models; ++i) {
    EXPECT_EQ((*list)[i].Group, "Model");
    EXPECT_FALSE((*list)[i].Disabled);
  }
  // Newest first.
  const auto& first = (*list)[30 + models];
  EXPECT_EQ(first.ID, "thread-desktop_pal00006");
  EXPECT_EQ(first.Label, "T6");
  EXPECT_EQ(first.ClientAction, "open-thread");
  EXPECT_EQ(first.ArgumentHint, "desktop_pal00006");
  EXPECT_EQ(first.Description, home_.Dir() + "/repo");
  bool listed = false;
  // The recent threads are expected to come through ListThreads, which shows up as an event.
  // Payloads without a call_id read as "" and do not match.
  for (const auto& e : shell_->Events()) listed |= e.payload.value("call_id", "") == "ListThreads";
  EXPECT_TRUE(listed);

  // With a workspace the link entry is enabled and only its threads are
  // listed (none here).
  std::filesystem::create_directories(home_.Dir() + "/ws");
  auto ws = app_->Workspaces().AddWorkspace(home_.Dir() + "/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE(app_->Workspaces().SetActiveWorkspace(ws->ID));
  auto again = app_->Commands().ListDesktopCommands();
  ASSERT_TRUE(again);
  // The saved threads have /repo as their folder, not /ws, so the thread section is empty and the
  // total drops by five.
  EXPECT_EQ(again->size(), 30u + models);
  EXPECT_FALSE(Find(*again, "tools-link-project")->Disabled);
}

// The cases run in order against one application, so their effects add up, and the state checked
// after the loop is what the whole table leaves behind.
TEST_F(PaletteRig, ExecutingCommands) {
  // The error of opening an empty id is kept as the expected text for "thread-" without an
  // argument, so the test checks that the message is passed through, whatever its wording.
  auto opened_empty = app_->Threads().OpenThread("");
  ASSERT_FALSE(opened_empty);
  SaveThread("desktop_exec00001", home_.Dir() + "/repo", "Exec", 0);
  struct Case {
    std::string id, arg;
    std::string action, message, error;
  };
  // The value of a prefixed command is the rest of its id: "model-gpt-5.2" sets gpt-5.2. With
  // nothing after "thread-", the trimmed argument is used instead. The dash belongs to the prefix,
  // so plain "mode" is unknown.
  for (const auto& c : std::vector<Case>{
           {"  ", "", "", "", "command id is required"},
           {" nav-home ", "", "navigate-home", "", ""},
           {"tools-link-project", "", "open-link-project", "", ""},
           {"tools-remove-project", "", "remove-project", "", ""},
           {"composer-upload-image", "x", "composer-upload-image", "", ""},
           // No run goes: nothing is said to be cancelled.
           {"tools-cancel", "", "", "Nothing was running", ""},
           {"reasoning-", "", "", "Effort set to ", ""},
           {"mode-AUTO", "", "", "Mode set to AUTO", ""},
           {"model-gpt-5.2", "", "", "Model set to gpt-5.2", ""},
           {"thread-", " desktop_exec00001 ", "", "Opened thread desktop_exec00001", ""},
           {"thread-", "", "", "", opened_empty.error().Message()},
           {"mode", "", "", "", "unknown desktop command: mode"},
           {" nope ", "", "", "", "unknown desktop command: nope"},
       }) {
    auto r = app_->Commands().ExecuteDesktopCommand(c.id, c.arg);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().Message(), c.error) << c.id;
      continue;
    }
    ASSERT_TRUE(r) << c.id << ": " << r.error().Message();
    EXPECT_EQ(r->ClientAction, c.action) << c.id;
    EXPECT_EQ(r->Message, c.message) << c.id;
  }
  // The message echoed "AUTO" as typed, but the stored mode is the parsed "auto". The active
  // thread is still the one opened by the "thread-" case, although a later case failed to open an
  // empty id.
  const AppState st = app_->Boot().State();
  EXPECT_EQ(st.Mode, "auto");
  EXPECT_EQ(st.ReasoningEffort, "medium");
  EXPECT_EQ(st.ActiveThreadID, "desktop_exec00001");

  auto bad_mode = app_->Commands().ExecuteDesktopCommand("mode-", "");
  auto parser = app_->RunSettings().SetMode("");
  ASSERT_FALSE(bad_mode);
  ASSERT_FALSE(parser);
  EXPECT_EQ(bad_mode.error().Message(), parser.error().Message());
  EXPECT_EQ(app_->Boot().State().Mode, "auto") << "a failed command changes nothing";
}

TEST_F(PaletteRig, CompactionRunsOnTheActiveRunner) {
  // The runtime has to be in the table before it is made active. The empty ClientAction below
  // shows that compaction is done here and not handed to the window.
  AddRuntime("t1");
  Activate("t1");
  auto r = app_->Commands().ExecuteDesktopCommand("tools-compact", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "Context compacted");
  EXPECT_EQ(r->ClientAction, "");
}

}  // namespace
}  // namespace vorlan::desktop::app
