/*
 * Checks the window operations in two ways. The pure readers and output builders are called
 * directly with hand-made items, while popping, rolling back, bridging, clearing and loading run
 * on an idle agent built by the fixture. Those tests plant a window together with its response id,
 * synced size and turn count through Ops, run an operation, and then read the same state back,
 * because a shortened window must not keep a chain that described the longer one. Where an
 * operation declines or trims, its log text is compared too. Items are mostly compared by their
 * JSON, so a changed byte shows up.
 */
#include "agent/window_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/agent.h"
#include "agent/plan_mode_testing.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/window/window_items_testing.h"
#include "agent/window/window_decode.h"
#include "agent/tool_sets_testing.h"
#include "agent/session_controls_testing.h"
#include "base/gostr.h"
#include "planmode/planmode.h"

namespace vorlan::agent {

namespace {

// The window, its chain and plan-mode state, through the shared doors.
struct Ops {
  // Returns a reference, as most of these accessors do, so a test can plant a value before the
  // operation and read back what it left.
  static Window& window(Agent& a) { return SC::window(a); }
  static int64_t& turns(Agent& a) { return SC::turns(a); }
  static std::string& previousResponseID(Agent& a) { return SC::previousResponseID(a); }
  static int64_t& synced(Agent& a) { return SC::serverSyncedWindowSize(a); }
  static std::string& systemPromptID(Agent& a) { return SC::currentSystemPromptID(a); }
  static std::atomic<bool>& inPlanMode(Agent& a) { return PlanModeTestAccess::active(a.Plan()); }
  static std::string& planContent(Agent& a) { return PlanModeTestAccess::content(a.Plan()); }
  static std::string& originalPrompt(Agent& a) { return SC::originalPrompt(a); }
  // By value, unlike its neighbours: tests read this count but do not plant it.
  static int64_t preserved(Agent& a) { return SC::preservedMessageCount(a); }
  static ToolPtr planningTool(Agent& a) { return a.Plan().PlanningTool(); }
  // r is the length the window is cut back to, and after is the index from which items count as
  // progress.
  static bool rollback(Agent& a, int64_t r, int64_t after, int64_t turn, std::optional<base::Error> err) {
    return a.History().rollbackUserMessageIfNoProgress(r, after, turn, err);
  }
  static void partial(Agent& a, const std::string& text) { a.History().appendPartialAssistantMessage(text); }
  static void bridge(Agent& a) { a.History().appendInterruptedContinuityBridgeIfMissing(); }
};

}  // namespace

namespace {

using testing::ItemJSONs;
using testing::OkOutputItem;
using testing::ShellCallItem;
using testing::UserItem;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The text is pasted into the JSON without escaping, so it must hold no quotes, backslashes or
// control characters.
WindowItem assistant(std::string_view text) {
  return WindowItem::Verbatim(R"({"role":"assistant","content":")" + std::string(text) + R"("})");
}


// Returns the non-empty lines as stored. A file that cannot be opened gives an empty list, which
// the size check in the round-trip test catches.
std::vector<std::string> fixtureLines() {
  std::ifstream in(std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/windows/saved_window.jsonl");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A line that does not decode is reported as a failure and left out, so the other lines are still
// decoded but the window comes out shorter than the input.
Window decodeAll(const std::vector<std::string>& lines) {
  Window out;
  for (const auto& line : lines) {
    auto d = DecodeWindowItem(line);
    EXPECT_TRUE(d) << line;
    if (d) out.push_back(d->item);
  }
  return out;
}

// Captures what an operation writes to the process log.
template <typename F>
std::string logOf(F&& f) {
  ::testing::internal::CaptureStderr();
  // googletest allows one stderr capture at a time, so f must not call logOf itself.
  f();
  return ::testing::internal::GetCapturedStderr();
}

// A fresh home and agent for each test, so no window or loaded tool carries over. home is declared
// before agent because New takes its workspace, and it is destroyed after the agent for the same
// reason.
class WindowOpsTest : public ::testing::Test {
 protected:
  FakeHome home;
  AgentPtr agent = New(home.Workspace(), nullptr, {WithInteractiveMode(true)});
  Window& window() { return Ops::window(*agent); }
};

// ---- readers ----

TEST(WindowReaders, TextOfContentMembers) {
  // Text parts are joined with nothing between them; the image and the refusal between and after
  // them add nothing.
  EXPECT_EQ(messageContentFromRaw(R"([{"type":"input_text","text":"A"},{"type":"input_image","image_url":"x"},)"
                                  R"({"type":"text","text":"B"},{"type":"refusal","refusal":"no"}])"),
            "AB");
  EXPECT_EQ(messageContentFromRaw(R"("plain")"), "plain");
  // Empty input, JSON that is neither string nor array, and malformed JSON give an empty string
  // instead of an error.
  EXPECT_EQ(messageContentFromRaw(""), "");
  EXPECT_EQ(messageContentFromRaw("42"), "");
  EXPECT_EQ(messageContentFromRaw("{not json"), "");
}

// The assistant item is passed over by its role and the three spaces as blank; the third item wins
// although a later user message exists.
TEST(WindowReaders, FirstUserMessageSkipsBlankAndKeepsSpaces) {
  Window w = {assistant("hi"), UserItem("   "), UserItem("  go on "), UserItem("later")};
  EXPECT_EQ(firstUserMessage(w), "  go on ");
  EXPECT_EQ(firstUserMessage({assistant("x")}), "");
}

// The match needs more than the opening words: the text cut off after "You cannot finish" is
// refused, and so is the full reminder with "Note: " in front of it.
TEST(WindowReaders, TodoRemindersTypedOrRaw) {
  const std::string reminder =
      "You have 1 unfinished todo item(s). You cannot finish until all todo items are completed:\n- a\n\n"
      "Please complete or address all remaining items before finishing.";
  WindowItem typed = UserItem(reminder);
  // Same text, but marked as not displayed; the metadata must not hide it from the match.
  WindowItem hidden = buildUserMessageItem(reminder, {}, {{std::string(kMetadataDisplay), "none"}});
  EXPECT_TRUE(isSyntheticTodoReminderUserMessage(typed));
  EXPECT_TRUE(isSyntheticTodoReminderUserMessage(hidden));
  EXPECT_FALSE(isSyntheticTodoReminderUserMessage(assistant("You have 1 unfinished todo item(s).")));
  EXPECT_FALSE(isSyntheticTodoReminderUserMessage(UserItem("You have 1 unfinished todo item(s). You cannot finish")));
  EXPECT_FALSE(isSyntheticTodoReminderUserMessage(UserItem("Note: " + reminder)));
  Window w = {UserItem("a"), hidden, typed, UserItem("b")};
  // Both forms of the reminder go, and the messages around them keep their order.
  EXPECT_THAT(ItemJSONs(filterSyntheticRestoreMessages(w)), ElementsAre(w[0].JSON(), w[3].JSON()));
  EXPECT_THAT(filterSyntheticRestoreMessages({}), IsEmpty());
}

// The blank id is left out and the repeated c2 counts once. The set is sorted, so c1 comes first
// although it stands later in the window.
TEST(WindowReaders, CollectResultCallIDs) {
  EXPECT_THAT(collectResultCallIDs({OkOutputItem("c2"), UserItem("x"), OkOutputItem(""), ShellCallItem("c1"), OkOutputItem("c2")}),
              ElementsAre("c1", "c2"));
}

// ---- interrupted outputs ----

TEST(InterruptedOutputs, TextsAndBlankCallIDs) {
  ToolCall withArgs{"i1", "c1", "shell", base::Json{{"z", 1}, {"a", "<b>"}}, false};
  // With an empty argument object the "with args" part disappears from the text altogether.
  ToolCall noArgs{"i2", "c2", "wait", base::Json::object(), false};
  ToolCall blank{"i3", "  ", "grep", base::Json::object(), false};
  ToolCall custom{"i4", "c4", "apply_patch", base::Json{{"patchText", "*** Begin"}}, true};

  EXPECT_EQ(formatInterruptedToolOutput("shell", withArgs.Args),
            R"([interrupted by user] Tool 'shell' with args {"a":"\u003cb\u003e","z":1} was interrupted before completion.)");
  EXPECT_EQ(formatInterruptedToolOutput("wait", noArgs.Args),
            "[interrupted by user] Tool 'wait' was interrupted before completion.");

  // Four calls give four outputs: the blank call id is kept as it stands, and the custom call gets
  // the custom output type.
  Window all = interruptedToolOutputs({withArgs, noArgs, blank, custom});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].JSON(), R"({"type":"function_call_output","call_id":"c2","output":"[interrupted by user] )"
                           R"(Tool 'wait' was interrupted before completion."})");
  EXPECT_EQ(all[2].CallID(), "  ");
  EXPECT_EQ(all[3].Type(), "custom_tool_call_output");

  // Here the blank call id is dropped, so three calls give two outputs and the custom one moves up
  // to index 1.
  Window told = toolOutputsWithMessage({withArgs, blank, custom}, "[tool use disabled: answer now]");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].JSON(), R"({"type":"function_call_output","call_id":"c1","output":"[tool use disabled: answer now]"})");
  EXPECT_EQ(told[1].Type(), "custom_tool_call_output");
}

// ---- popping, rolling back, bridging ----

TEST_F(WindowOpsTest, PopIsANoOpWithoutAssistantItems) {
  // A non-zero turn count makes a wrong decrement visible after both refusals below.
  Ops::turns(*agent) = 2;
  std::string log = logOf([&] { EXPECT_FALSE(agent->History().PopLastAssistantTurn()); });
  EXPECT_THAT(log, HasSubstr("[pop-last-assistant] no-op: lastUserIdx=-1 windowLen=0"));

  // The user message is last, so nothing follows it to remove; the earlier assistant item must not
  // be taken instead.
  window() = {assistant("a"), UserItem("u")};
  Ops::previousResponseID(*agent) = "resp_9";
  log = logOf([&] { EXPECT_FALSE(agent->History().PopLastAssistantTurn()); });
  EXPECT_THAT(log, HasSubstr("[pop-last-assistant] no-op: lastUserIdx=1 windowLen=2"));
  EXPECT_EQ(window().size(), 2u);
  EXPECT_EQ(Ops::turns(*agent), 2);
  EXPECT_EQ(Ops::previousResponseID(*agent), "resp_9");
}

// The last user message is at index 2, so three of the six items stay. The call, its output and
// the answer go together, which leaves no output without its call.
TEST_F(WindowOpsTest, PopCutsAfterTheLastUserMessage) {
  window() = {UserItem("first"), assistant("a"), UserItem("second"), ShellCallItem("c1"), OkOutputItem("c1"), assistant("b")};
  Ops::previousResponseID(*agent) = "resp_9";
  Ops::synced(*agent) = 6;
  Ops::turns(*agent) = 1;
  std::string log = logOf([&] { EXPECT_TRUE(agent->History().PopLastAssistantTurn()); });
  EXPECT_THAT(log, HasSubstr("[pop-last-assistant] trimmed window from 6 to 3 items (removed 3)"));
  EXPECT_EQ(window().size(), 3u);
  EXPECT_TRUE(isUserMessageItem(window().back()));
  // The response id and synced size described the six-item window, so both are reset along with
  // the cut.
  EXPECT_EQ(Ops::previousResponseID(*agent), "");
  EXPECT_EQ(Ops::synced(*agent), 0);
  EXPECT_EQ(Ops::turns(*agent), 0);

  // A new assistant item gives the pop something to remove, so it succeeds while the turn count is
  // already at 0.
  window().push_back(assistant("again"));
  EXPECT_TRUE(agent->History().PopLastAssistantTurn());
  EXPECT_EQ(Ops::turns(*agent), 0);  // never below 0
}

// Retry and Regenerate send the prompt again: the turn goes from the
// prompt the user wrote on, past any message the engine added in the turn
// (a hidden notice, a todo reminder), so the prompt is not read twice.
TEST_F(WindowOpsTest, PopLastTurnTakesTheTurnFromTheUsersPromptOn) {
  // Both are user-role items that the user did not write: the notice is told by its metadata, the
  // reminder by its text. Stopping at either would leave the real prompt in the window.
  const WindowItem notice = buildUserMessageItem("tools changed", {}, {{std::string(kMetadataDisplay), "none"}});
  const WindowItem reminder = UserItem(
      "You have 1 unfinished todo item(s). You cannot finish until all todo items are completed:\n- a\n\n"
      "Please complete or address all remaining items before finishing.");
  struct Case {
    std::string name;
    Window window;
    bool popped;
    // Counted from the front: the items that stay must be the untouched start of the window.
    size_t left;
  };
  // In the notice row the last user-role item is at index 3, but the prompt is at 2, so two items
  // stay. Unlike PopLastAssistantTurn, the prompt goes too, which is why a first turn leaves an
  // empty window and a lone prompt can still be popped.
  for (const Case& c : std::vector<Case>{
           {"empty", {}, false, 0},
           {"only the engine's messages", {notice, assistant("a")}, false, 2},
           {"the first turn", {UserItem("first"), assistant("a")}, true, 0},
           {"a failed first turn, its prompt alone", {UserItem("first")}, true, 0},
           {"the latest of two, with its calls",
            {UserItem("first"), assistant("a"), UserItem("second"), ShellCallItem("c1"), OkOutputItem("c1"), assistant("b")}, true, 2},
           {"a notice inside the turn", {UserItem("first"), assistant("a"), UserItem("second"), notice, assistant("b")}, true, 2},
           {"a reminder inside the turn", {UserItem("first"), assistant("a"), UserItem("second"), reminder, assistant("b")}, true, 2},
       }) {
    SCOPED_TRACE(c.name);
    window() = c.window;
    Ops::turns(*agent) = 2;
    Ops::previousResponseID(*agent) = "resp_9";
    Ops::synced(*agent) = static_cast<int64_t>(c.window.size());
    EXPECT_EQ(agent->History().PopLastTurn(), c.popped);
    ASSERT_EQ(window().size(), c.left);
    for (size_t i = 0; i < c.left; ++i) EXPECT_EQ(window()[i].JSON(), c.window[i].JSON());
    // The count starts at 2, so a pop leaves 1 and a refusal leaves 2; the response id likewise
    // changes only on a pop.
    EXPECT_EQ(Ops::turns(*agent), c.popped ? 1 : 2);
    EXPECT_EQ(Ops::previousResponseID(*agent), c.popped ? "" : "resp_9");
    if (c.popped) EXPECT_EQ(Ops::synced(*agent), 0);
  }
}

TEST_F(WindowOpsTest, RollbackTable) {
  struct Case {
    std::string name;
    // With four items, afterUserIndex 3 finds one item at or past it, which is progress and blocks
    // the rollback; 4 finds none.
    int64_t rollbackIndex, afterUserIndex, synced;
    bool rolledBack;
    size_t lenAfter;
    // Whether the response id and synced size survive. The new length is 3, so synced sizes 2 and
    // 3 still fit inside the window, while 4 would count an item that is gone and forces a reset.
    bool stateKept;
    std::string log;
  };
  // Window of 4: three earlier items and the turn's user message.
  for (const Case& c : std::vector<Case>{
           {"disabled", -1, -1, 2, false, 4, true, ""},
           {"past the end", 5, -1, 2, false, 4, true, ""},
           {"progress after the user message", 3, 3, 2, false, 4, true,
            "[rollback-user-msg] skipped: progress exists after user message (rollbackIndex=3 afterUserIndex=3 "
            "windowLen=4 turn=5 err=boom)"},
           {"no progress, above the synced size", 3, 4, 2, true, 3, true,
            "[rollback-user-msg] no progress received; trimmed window from 4 to 3 items (turn=5 err=boom)"},
           {"no progress, at the synced size", 3, -1, 3, true, 3, true, "trimmed window from 4 to 3 items"},
           {"no progress, below the synced size", 3, 4, 4, true, 3, false, "trimmed window from 4 to 3 items"},
       }) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each row, since a rollback in the row before may have trimmed it.
    window() = {UserItem("a"), assistant("b"), assistant("c"), UserItem("d")};
    Ops::previousResponseID(*agent) = "resp_1";
    Ops::synced(*agent) = c.synced;
    bool got = false;
    // The turn is passed as 4 and expected in the log as 5, so the log counts turns from one.
    std::string log = logOf([&] { got = Ops::rollback(*agent, c.rollbackIndex, c.afterUserIndex, 4, base::Error("boom")); });
    EXPECT_EQ(got, c.rolledBack);
    EXPECT_EQ(window().size(), c.lenAfter);
    EXPECT_EQ(Ops::previousResponseID(*agent), c.stateKept ? "resp_1" : "");
    EXPECT_EQ(Ops::synced(*agent), c.stateKept ? c.synced : 0);
    // A disabled or out-of-range index must be declined silently, unlike a rollback skipped
    // because of progress.
    if (c.log.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("[rollback-user-msg]")));
    } else {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
  }
}

TEST_F(WindowOpsTest, PartialTextAndTheBridgeOnce) {
  // Blank text must not leave an empty assistant item in the window.
  Ops::partial(*agent, "  \n ");
  EXPECT_THAT(window(), IsEmpty());
  // Text that is not blank is stored with its outer spaces; the trim serves the blank test alone.
  Ops::partial(*agent, " half an answer ");
  ASSERT_EQ(window().size(), 1u);
  EXPECT_EQ(window()[0].JSON(), R"({"role":"assistant","content":" half an answer "})");

  // The second call finds the bridge already at the end and adds nothing.
  Ops::bridge(*agent);
  Ops::bridge(*agent);
  ASSERT_EQ(window().size(), 2u);
  EXPECT_EQ(messageContentFromItem(window()[1]), kInterruptedContinuityBridge);
  // Pins the length, so an accidental edit of the fixed text fails here.
  EXPECT_EQ(kInterruptedContinuityBridge.size(), 104u);
  // With another item after the bridge, a new interruption needs its own: two items, the output
  // and a second bridge make four.
  window().push_back(OkOutputItem("c1"));
  Ops::bridge(*agent);
  EXPECT_EQ(window().size(), 4u);
}

TEST_F(WindowOpsTest, ClearKeepsOrDropsSystemPromptAndPlanMode) {
  // The plan tool holds its own plan-mode flag beside the agent's, and both are checked below. The
  // pointer owns nothing, so it is good while the agent keeps the tool.
  auto plan = dynamic_cast<planmode::PlanStateTool*>(Ops::planningTool(*agent).get());
  ASSERT_NE(plan, nullptr);
  // The state is planted again inside the loop because the first pass clears it.
  for (bool preserve : {true, false}) {
    window() = {UserItem("a")};
    Ops::turns(*agent) = 3;
    Ops::previousResponseID(*agent) = "resp_1";
    Ops::systemPromptID(*agent) = "main";
    Ops::inPlanMode(*agent) = true;
    plan->SetInPlanMode(true);
    Ops::planContent(*agent) = "plan";
    Ops::originalPrompt(*agent) = "a";
    agent->Titles().SetSessionTitle("title");
    preserve ? agent->History().ClearConversationPreserveSystem() : agent->History().ClearConversation();
    EXPECT_THAT(window(), IsEmpty());
    EXPECT_EQ(Ops::turns(*agent), 0);
    EXPECT_EQ(Ops::previousResponseID(*agent), "");
    EXPECT_EQ(agent->Titles().SessionTitle(), "");
    // The plan text goes in both variants, even where plan mode itself stays on.
    EXPECT_EQ(Ops::planContent(*agent), "");
    // The original prompt outlives both kinds of clearing, although the message it came from is
    // gone.
    EXPECT_EQ(Ops::originalPrompt(*agent), "a");
    EXPECT_EQ(agent->History().CurrentSystemPromptID(), preserve ? "main" : "");
    EXPECT_EQ(Ops::inPlanMode(*agent), preserve);
    EXPECT_EQ(plan->InPlanMode(), preserve);
  }
}

// ---- loading ----

TEST_F(WindowOpsTest, LoadRoundTripKeepsEveryByteButTheReminder) {
  const std::vector<std::string> lines = fixtureLines();
  ASSERT_EQ(lines.size(), 7u);
  WindowSavePayload p;
  p.Window = decodeAll(lines);
  p.PreviousResponseID = "resp_old";
  p.ServerSyncedWindowSize = 5;
  p.Turn = 7;
  // The last name matches no tool of the agent, so it must be missing from the loaded set checked
  // below.
  p.LoadedToolNames = {"mcp_github_create_issue", "read_file", "no_such_tool"};
  // Planted so that the empty id expected below proves two things: the saved id is not taken over,
  // and the current one does not survive the load.
  Ops::previousResponseID(*agent) = "resp_current";
  agent->History().LoadConversation(&p);

  std::vector<std::string> expected = lines;
  expected.erase(expected.begin() + 5);
  EXPECT_EQ(ItemJSONs(window()), expected);
  EXPECT_EQ(Ops::previousResponseID(*agent), "");
  EXPECT_EQ(Ops::synced(*agent), 0);
  EXPECT_EQ(Ops::turns(*agent), 7);
  EXPECT_EQ(Ops::originalPrompt(*agent), "Fix the caf\u00e9 menu");
  EXPECT_EQ(agent->Titles().SessionTitle(), "Fix the caf\u00e9 menu");
  EXPECT_EQ(Ops::preserved(*agent), 2);
  EXPECT_EQ(ToolSetsTestAccess::loaded(agent->Tools()), (std::set<std::string>{"mcp_github_create_issue", "read_file"}));

  // Saved again, the window is the same bytes.
  WindowSavePayload again;
  again.Window = window();
  std::string saved = again.MarshalJSON();
  for (const auto& line : expected) EXPECT_THAT(saved, HasSubstr(line));

  // A null payload leaves the loaded window as it was.
  agent->History().LoadConversation(nullptr);
  EXPECT_EQ(window().size(), expected.size());
}

TEST_F(WindowOpsTest, LoadTurnsTitleAndPreservedCount) {
  struct Case {
    int64_t sinceCompaction, turn, want;
  };
  // A non-zero count since compaction wins, even -1. Zero falls back to the turn, floored at 0:
  // {0, 7} gives 7 and {0, -2} gives 0.
  for (const Case& c : std::vector<Case>{{0, 7, 7}, {3, 7, 3}, {0, -2, 0}, {-1, 7, -1}}) {
    WindowSavePayload p;
    p.TurnsSinceCompaction = c.sinceCompaction;
    p.Turn = c.turn;
    agent->History().LoadConversation(&p);
    EXPECT_EQ(Ops::turns(*agent), c.want) << c.sinceCompaction << "," << c.turn;
  }

  std::string prompt;
  // Each round adds ten bytes, "word " and five equal letters, so ten rounds make exactly 100 and
  // the resize below changes nothing.
  for (int i = 0; i < 10; ++i) prompt += "word " + std::string(5, static_cast<char>('a' + i));
  prompt.resize(100, 'x');
  ASSERT_EQ(prompt.size(), 100u);
  WindowSavePayload p;
  p.Window = {UserItem(prompt)};
  p.PlanContent = "  the plan ";
  p.SystemPromptID = "planner";
  agent->History().LoadConversation(&p);
  // The title keeps 63 bytes, six whole rounds and "wor", and then takes the ellipsis.
  EXPECT_EQ(agent->Titles().SessionTitle(), base::TrimSpace(prompt.substr(0, 63)) + "\u2026");
  EXPECT_EQ(Ops::preserved(*agent), 4);
  EXPECT_EQ(agent->History().CurrentSystemPromptID(), "planner");
  EXPECT_EQ(Ops::planContent(*agent), "  the plan ");

  // A saved title is trimmed and takes precedence over one made from the first message.
  p.SessionTitle = "  Kept title ";
  // An empty id does not erase the current one, so "planner" from the load before must remain.
  p.SystemPromptID = "";
  p.LoadedToolNames = {};
  agent->History().LoadConversation(&p);
  EXPECT_EQ(agent->Titles().SessionTitle(), "Kept title");
  EXPECT_EQ(agent->History().CurrentSystemPromptID(), "planner");
  EXPECT_EQ(ToolSetsTestAccess::loaded(agent->Tools()), std::set<std::string>{});
}

TEST_F(WindowOpsTest, LoadInPlanModeSwitchesToolsAndChecksThePlanFile) {
  auto plan = dynamic_cast<planmode::PlanStateTool*>(Ops::planningTool(*agent).get());
  ASSERT_NE(plan, nullptr);
  const std::string folder = home.vorlanDir();
  WindowSavePayload p;
  p.InPlanMode = true;
  // The "./" is there to show that the path is checked but stored as written, not in its cleaned
  // form.
  p.CurrentPlanFile = folder + "/plans/./today.md";
  agent->History().LoadConversation(&p);
  EXPECT_TRUE(Ops::inPlanMode(*agent));
  EXPECT_TRUE(plan->InPlanMode());
  EXPECT_EQ(plan->CurrentPlanFile(), folder + "/plans/./today.md");  // as stored
  EXPECT_EQ(ToolSetsTestAccess::planModeDisabled(agent->Tools()),
            (std::set<std::string>{"delete_file", "find_replace_in_file", "move_file"}));
  EXPECT_TRUE(ToolSetsTestAccess::transient(agent->Tools()).contains("move_file"));
  // Plan mode must offer fewer tools than the default list, not merely mark some as disabled.
  EXPECT_LT(agent->Tools().List().Tools().size(), agent->Tools().DefaultTools().size());

  // An unrelated folder, a sibling sharing the folder's name as a prefix, and a climb out through
  // "..". A plain prefix comparison would accept the last two. After each load the earlier plan
  // file must still be set.
  for (std::string outside : {std::string("/tmp/elsewhere/plan.md"), folder + "-other/plan.md",
                              folder + "/../escape.md"}) {
    p.CurrentPlanFile = outside;
    agent->History().LoadConversation(&p);
    EXPECT_EQ(plan->CurrentPlanFile(), folder + "/plans/./today.md") << outside;
  }

  p.InPlanMode = false;
  // The folder itself passes the check, not just paths below it.
  p.CurrentPlanFile = folder;
  agent->History().LoadConversation(&p);
  EXPECT_EQ(plan->CurrentPlanFile(), folder);
  EXPECT_FALSE(plan->InPlanMode());
  // Leaving plan mode through a load must bring back the full default list.
  EXPECT_EQ(agent->Tools().List().Tools(), agent->Tools().DefaultTools());
}

}  // namespace
}  // namespace vorlan::agent
