/*
 * Exercises event publishing, token accounting, tool-call catch-up and the window dump against
 * real buses, real tokenizers and real or in-memory file systems. Publishing tests emit through a
 * StreamPublisher and read back what a subscriber collected; because delivery is synchronous, the
 * events can be checked as soon as the emit returns. Accounting tests build their expected numbers
 * with the same tokenizer the code under test is given, so no token count is hard-coded. Dump
 * tests compare file text and permission bits, and those using a session folder first point HOME
 * at a temporary path. The last one keeps one dump file across many dumps, so its steps depend on
 * their order.
 */
#include "agent/events/stream_emit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agentfs/agentfs.h"
#include "base/json.h"
#include "base/vfs.h"
#include "testing/temp_dir.h"
#include "testing/written_bytes.h"

namespace vorlan::agent {
namespace {

namespace fs = std::filesystem;

// Every stream event the bus delivers, in order.
struct Captured {
  // The handler captures this, so a Captured must stay where it was built and must not outlive its
  // subscription. The tests declare it after the bus, which means it is destroyed first and
  // unsubscribes while the bus still exists.
  explicit Captured(EventBus& bus) {
    remove = bus.Subscribe("capture", [this](const base::Context&, const Event& e) {
      // Other kinds of event are skipped before StreamEvent() is read, so the counts in the tests
      // are of stream events alone.
      if (e.Kind != kEventStream) return;
      std::lock_guard lock(mu);
      events.push_back(e.StreamEvent());
    });
  }
  ~Captured() { remove(); }
  std::vector<StreamEvent> Take() {
    std::lock_guard lock(mu);
    // Swapping in an empty list makes each call return just the events delivered since the
    // previous one; tests rely on this to check one step at a time.
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<StreamEvent> events;
  RemoveFunc remove;
};

// Keeps each line as "[category] indent message", so a test can compare category, indent and text
// in one string. Clearing enabled stands for swarm debugging being switched off while the log
// object is still attached.
class RecordingSwarmLog : public SwarmDebugLog {
 public:
  bool Enabled() const override { return enabled; }
  void Write(std::string_view category, int indent, std::string_view message) override {
    lines.push_back(fmt::format("[{}] {} {}", category, indent, message));
  }
  bool enabled = true;
  std::vector<std::string> lines;
};

WindowItem Item(const char* json) { return WindowItem::Verbatim(json); }

// Fails the calling test if the tokenizer fell back to its approximate mode, since expectations
// built on that would no longer check real token counts.
std::shared_ptr<tokenizer::Tokenizer> RealTokenizer() {
  auto tok = tokenizer::Tokenizer::New("gpt-5.4");
  EXPECT_FALSE(tok->UseFallback()) << "the o200k_base ranks are compiled in";
  return tok;
}

// ---- publishing ----

TEST(EmitStreamEventTest, WithoutBusNothingHappens) {
  // The log is enabled and the event is of a kind that would be logged, so an empty log at the end
  // can come only from the missing bus.
  RecordingSwarmLog log;
  StreamPublisher none{nullptr, nullptr, &log};
  StreamEvent ev;
  ev.Type = kStreamEventSubagentStarted;
  emitStreamEvent(none, ev);
  Window window = {Item(R"({"role":"user","content":"hi"})")};
  ContextAccounting acc{&window, "instructions", 5, nullptr, 1000};
  emitContextWindowUpdated(none, acc);
  emitContextTokenTotals(none, acc);
  SeenToolCalls seen;
  backfillToolCallEvents(none, {ToolCall{"fc_1", "call_1", "shell"}}, seen);
  // No line either: the swarm line is part of publishing.
  EXPECT_TRUE(log.lines.empty());
}

TEST(EmitStreamEventTest, PublishesUnderTheRuntimeContextUntilItEnds) {
  EventBus bus;
  Captured got(bus);
  auto app = context::NewContext();
  // The publisher holds a raw pointer, so app has to stay alive for as long as to is used, even
  // after it is cancelled.
  StreamPublisher to{&bus, app.get(), nullptr};
  StreamEvent ev;
  ev.Type = kStreamEventTextDelta;
  ev.TextDelta = "hello";
  emitStreamEvent(to, ev);
  std::vector<StreamEvent> events = got.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].TextDelta, "hello");

  // The same publisher and event are used before and after, so the cancelled context is the one
  // thing that can explain the missing delivery.
  app->Cancel();
  emitStreamEvent(to, ev);
  EXPECT_TRUE(got.Take().empty());

  // Without a runtime context the background context publishes.
  emitStreamEvent({&bus, nullptr, nullptr}, ev);
  EXPECT_EQ(got.Take().size(), 1u);
}

TEST(EmitStreamEventTest, SubagentLifecycleEventsGoToTheSwarmLog) {
  EventBus bus;
  Captured got(bus);
  RecordingSwarmLog log;
  StreamPublisher to{&bus, nullptr, &log};

  StreamEvent ev;
  ev.SubagentID = "sa-1";
  // The quotes and the newline check that the task is escaped in the log: the expected line holds
  // \" and \n as two characters each, which keeps an entry on one line.
  ev.SubagentTask = "fix \"the\" tests\n";
  ev.SubagentToolCallID = "call_9";
  ev.SubagentCurrentTool = "shell";
  ev.SubagentTokens = 1234;
  ev.SubagentSuccess = true;
  for (const char* type :
       {kStreamEventSubagentStarted, kStreamEventSubagentProgress, kStreamEventSubagentCompleted,
        kStreamEventTextDelta, kStreamEventToolResult}) {
    ev.Type = type;
    emitStreamEvent(to, ev);
  }
  // Each of the five types reaches the bus, while just the three lifecycle types leave a line in
  // the log. Logging is an addition to delivery and does not replace it.
  EXPECT_EQ(got.Take().size(), 5u);
  const std::string tail =
      R"( subagent=sa-1 task="fix \"the\" tests\n" tool_call=call_9 tool="shell" tokens=1234 success=true timed_out=false)";
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "[swarm.stream] 1 emit type=subagent_started" + tail,
                           "[swarm.stream] 1 emit type=subagent_progress" + tail,
                           "[swarm.stream] 1 emit type=subagent_completed" + tail,
                       }));

  log.lines.clear();
  // With the log disabled no line is written, yet the event is still delivered.
  log.enabled = false;
  ev.Type = kStreamEventSubagentStarted;
  emitStreamEvent(to, ev);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(got.Take().size(), 1u);
}

// ---- accounting ----

TEST(ContextAccountingTest, OverheadIsTrimmedInstructionsPlusDefinitionTokens) {
  auto tok = RealTokenizer();
  // The null window is deliberate: the overhead depends on the instructions and the definition
  // tokens alone. The spaces and newlines around the text must not be counted, so the expectation
  // counts the trimmed sentence and adds 40.
  ContextAccounting acc{nullptr, "  You are a careful engineer.\n\n", 40, tok.get(), 0};
  EXPECT_EQ(currentContextRequestOverheadTokens(acc),
            static_cast<int64_t>(tok->CountTokens("You are a careful engineer.")) + 40);
  // Blank instructions trim to nothing and add no tokens, leaving the 40 of the definitions.
  acc.current_instructions = " \n ";
  EXPECT_EQ(currentContextRequestOverheadTokens(acc), 40);
  // Without a tokenizer: bytes / 4.
  ContextAccounting bytes{nullptr, "0123456789ab", 0, nullptr, 0};
  // The text has 12 bytes, and 12 / 4 = 3.
  EXPECT_EQ(currentContextRequestOverheadTokens(bytes), 3);
}

TEST(ContextAccountingTest, TotalsSplitTheWindowByRoleAndType) {
  auto tok = RealTokenizer();
  WindowItem user = Item(R"({"role":"user","content":"please list the files"})");
  WindowItem system = Item(R"({"role":"system","content":"be brief"})");
  WindowItem developer = Item(R"({"role":"developer","content":"repo rules"})");
  WindowItem assistant = Item(
      R"({"type":"message","id":"m1","role":"assistant","content":[{"type":"output_text","text":"Sure."}]})");
  WindowItem call = Item(
      R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"shell","arguments":"{\"command\":\"ls\"}"})");
  WindowItem output =
      Item(R"({"type":"function_call_output","call_id":"call_1","output":"a.txt\nb.txt"})");
  WindowItem custom_call = Item(
      R"({"type":"custom_tool_call","id":"ct_1","call_id":"call_2","name":"apply_patch","input":"*** Begin Patch"})");
  WindowItem custom_output =
      Item(R"({"type":"custom_tool_call_output","call_id":"call_2","output":"Done"})");
  WindowItem reasoning = Item(R"({"type":"reasoning","id":"rs_1","summary":[]})");
  WindowItem compaction = Item(R"({"type":"compaction","encrypted_content":"abc"})");

  // Counts an item from its JSON, one item at a time, so the expected totals are sums over single
  // items and not a count of the joined window.
  auto count = [&](const WindowItem& item) {
    return static_cast<int64_t>(tok->CountItemTokens(item.JSON()));
  };
  const std::string instructions = "You are Vorlan.";
  // The 7 matches the definition tokens passed to each case below. Every row's input includes this
  // overhead, even for an empty window.
  const int64_t overhead = static_cast<int64_t>(tok->CountTokens(instructions)) + 7;

  struct Case {
    const char* name;
    Window window;
    int64_t input, output;
  } cases[] = {
      {"reasoning only", {reasoning}, overhead, 0},
      {"empty", {}, overhead, 0},
      {"output is input, its call output", {call, output}, overhead + count(output), count(call)},
      {"custom pair",
       {custom_call, custom_output},
       overhead + count(custom_output),
       count(custom_call)},
      {"messages by role",
       {user, system, developer, assistant},
       overhead + count(user) + count(system) + count(developer),
       count(assistant)},
      {"compaction counts nowhere", {compaction, user}, overhead + count(user), 0},
  };
  for (const auto& c : cases) {
    // The view points into the case's own window, which lives until the loop ends. The context
    // size of 128000 has no part in the expected totals.
    ContextAccounting acc{&c.window, instructions, 7, tok.get(), 128000};
    ContextTokenTotals totals = currentContextTokenTotals(acc);
    EXPECT_EQ(totals.input, c.input) << c.name;
    EXPECT_EQ(totals.output, c.output) << c.name;
  }
}

TEST(ContextAccountingTest, WithoutTokenizerEachItemCountsAsAOneItemList) {
  // {"role":"user","content":"ab"} is 30 bytes; as a one-item list 32 / 4.
  Window window = {Item(R"({"role":"user","content":"ab"})")};
  ContextAccounting acc{&window, "", 0, nullptr, 0};
  // The two list brackets matter here: 30 / 4 would round down to 7, while 32 / 4 gives 8. Empty
  // instructions and zero definition tokens keep the overhead at 0, so the item is all that is
  // counted.
  EXPECT_EQ(currentContextTokenTotals(acc).input, 8);
}

TEST(ContextAccountingTest, RequestCountAndPublishedEvents) {
  auto tok = RealTokenizer();
  Window window = {
      Item(R"({"role":"user","content":"run the tests"})"),
      Item(
          R"({"type":"message","id":"m","role":"assistant","content":[{"type":"output_text","text":"ok"}]})")};
  ContextAccounting acc{&window, "Be helpful.", 12, tok.get(), 200000};
  int64_t overhead = currentContextRequestOverheadTokens(acc);
  int64_t items = static_cast<int64_t>(tok->CountItemTokens(window[0].JSON()) +
                                       tok->CountItemTokens(window[1].JSON()));
  EXPECT_EQ(contextRequestTokenCount(acc, window), items + overhead);
  // The count follows the items passed in and not the window in the view, which still holds two
  // messages here.
  EXPECT_EQ(contextRequestTokenCount(acc, {}), overhead);

  EventBus bus;
  Captured got(bus);
  StreamPublisher to{&bus, nullptr, nullptr};
  emitContextWindowUpdated(to, acc);
  emitContextTokenTotals(to, acc);
  std::vector<StreamEvent> events = got.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, kStreamEventContextWindowUpdated);
  // The window event counts both messages plus the overhead. The totals event below splits the
  // same sum, with the overhead and the user message as input and the assistant message as output.
  EXPECT_EQ(events[0].ContextWindowTokens, items + overhead);
  EXPECT_EQ(events[0].MaxContextTokens, 200000);
  EXPECT_EQ(events[1].Type, kStreamEventContextTokenTotals);
  EXPECT_EQ(events[1].TurnInputTokens,
            overhead + static_cast<int64_t>(tok->CountItemTokens(window[0].JSON())));
  EXPECT_EQ(events[1].TurnOutputTokens,
            static_cast<int64_t>(tok->CountItemTokens(window[1].JSON())));
}

TEST(CountToolDefinitionTokensTest, CountsTheListJSON) {
  auto tok = RealTokenizer();
  tools::ToolDefinition shell;
  shell.name = "shell";
  shell.description = "Run a command";
  shell.parameters = {{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}};
  shell.strict = true;
  std::vector<ToolDefinition> defs = {ToolDefinition(shell), ToolDefinition(ToolSearchTool{})};
  // The expected text is the compact array, with commas and no spaces between definitions. Other
  // separators could change the token count.
  std::string text = "[" + *defs[0].MarshalJSON() + "," + *defs[1].MarshalJSON() + "]";

  EXPECT_EQ(countToolDefinitionTokens(defs, tok.get()),
            static_cast<int64_t>(tok->CountTokens(text)));
  EXPECT_GT(countToolDefinitionTokens(defs, tok.get()), 0);
  EXPECT_EQ(countToolDefinitionTokens({}, tok.get()), 0);
  EXPECT_EQ(countToolDefinitionTokens(defs, nullptr), 0);

  // NaN has no JSON form, so this definition cannot be serialised. The total then drops to 0
  // although the two definitions before it were counted a moment ago: the count covers the whole
  // list or nothing.
  base::OrderedJson bad = {{"type", "web_search"},
                           {"weight", std::numeric_limits<double>::quiet_NaN()}};
  defs.push_back(ToolDefinition(BuiltinTool{bad}));
  EXPECT_EQ(countToolDefinitionTokens(defs, tok.get()), 0);
}

// ---- tool-call catch-up ----

TEST(BackfillToolCallEventsTest, PublishesOnlyWhatStreamingMissed) {
  // Each case first replays the streamed events through recordSeenToolCallEvent and then runs the
  // catch-up for one call. An empty want means that nothing may be published.
  struct Case {
    const char* name;
    std::vector<StreamEvent> streamed;
    ToolCall call;
    std::vector<std::string> want;  // "<type> <ToolCallID> <ToolCallCallID> <ToolName>"
  };
  // The name defaults to a non-blank one; the case that passes " " shows that a start seen without
  // a usable name is published again.
  auto streamed = [](const char* type, const char* id, const char* name = "shell") {
    StreamEvent ev;
    ev.Type = type;
    ev.ToolCallID = id;
    ev.ToolName = name;
    return ev;
  };
  std::vector<Case> cases = {
      {"nothing streamed",
       {},
       {"fc_1", "call_1", "shell"},
       {"tool_call_start fc_1 call_1 shell", "tool_call_complete fc_1 call_1 shell"}},
      {"start streamed",
       {streamed(kStreamEventToolCallStart, "fc_1")},
       {"fc_1", "call_1", "shell"},
       {"tool_call_complete fc_1 call_1 shell"}},
      {"both streamed",
       {streamed(kStreamEventToolCallStart, "fc_1"),
        streamed(kStreamEventToolCallComplete, "fc_1")},
       {"fc_1", "call_1", "shell"},
       {}},
      {"start streamed without a name",
       {streamed(kStreamEventToolCallStart, "fc_1", " "),
        streamed(kStreamEventToolCallComplete, "fc_1")},
       {"fc_1", "call_1", "shell"},
       {"tool_call_start fc_1 call_1 shell"}},
      {"blank item id", {}, {"  ", "call_1", "shell"}, {}},
      {"ids are trimmed",
       {streamed(kStreamEventToolCallStart, "fc_1")},
       {" fc_1\t", " call_1 ", "shell"},
       {"tool_call_complete fc_1 call_1 shell"}},
      {"events of other calls do not count",
       {streamed(kStreamEventToolCallStart, "fc_2")},
       {"fc_1", "call_1", "shell"},
       {"tool_call_start fc_1 call_1 shell", "tool_call_complete fc_1 call_1 shell"}},
  };
  for (const auto& c : cases) {
    // A fresh bus and a fresh record for each case, as the same item id appears in most of them
    // and would otherwise count as already seen.
    EventBus bus;
    Captured got(bus);
    SeenToolCalls seen;
    for (const auto& ev : c.streamed) recordSeenToolCallEvent(ev, seen);
    StreamPublisher to{&bus, nullptr, nullptr};
    backfillToolCallEvents(to, {c.call}, seen);
    std::vector<std::string> published;
    for (const auto& ev : got.Take()) {
      published.push_back(
          fmt::format("{} {} {} {}", ev.Type, ev.ToolCallID, ev.ToolCallCallID, ev.ToolName));
    }
    EXPECT_EQ(published, c.want) << c.name;
    // A second catch-up over the same batch has nothing left to publish.
    backfillToolCallEvents(to, {c.call}, seen);
    // This also covers the start streamed with a blank name: the first catch-up has to overwrite
    // the recorded " " with "shell", or the second would publish the start again.
    EXPECT_TRUE(got.Take().empty()) << c.name;
  }
}

TEST(BackfillToolCallEventsTest, CallsOfABatchInOrder) {
  EventBus bus;
  Captured got(bus);
  SeenToolCalls seen;
  backfillToolCallEvents({&bus, nullptr, nullptr},
                         {ToolCall{"fc_a", "ca", "read_file"}, ToolCall{"fc_b", "cb", "grep"}},
                         seen);
  // Start and completion of one call come together before the next call begins; the starts are not
  // grouped ahead of the completions.
  std::vector<std::string> order;
  for (const auto& ev : got.Take()) order.push_back(ev.Type + ":" + ev.ToolCallID);
  EXPECT_EQ(order, (std::vector<std::string>{"tool_call_start:fc_a", "tool_call_complete:fc_a",
                                             "tool_call_start:fc_b", "tool_call_complete:fc_b"}));
  // Events published by the catch-up are recorded just like streamed ones, with the tool name for
  // a start and true for a completion.
  EXPECT_EQ(seen.starts.at("fc_b"), "grep");
  EXPECT_TRUE(seen.dones.at("fc_a"));
}

TEST(RecordSeenToolCallEventTest, OnlyStartsAndCompletionsWithAnID) {
  SeenToolCalls seen;
  StreamEvent ev;
  ev.Type = kStreamEventToolCallStart;
  recordSeenToolCallEvent(ev, seen);  // no id
  ev.ToolCallID = "fc_1";
  // The id is now set, so the event type alone must keep a delta out of both maps.
  ev.Type = kStreamEventToolCallDelta;
  recordSeenToolCallEvent(ev, seen);
  EXPECT_TRUE(seen.starts.empty());
  EXPECT_TRUE(seen.dones.empty());
  ev.Type = kStreamEventToolCallStart;
  ev.ToolName = "shell";
  recordSeenToolCallEvent(ev, seen);
  ev.Type = kStreamEventToolCallComplete;
  recordSeenToolCallEvent(ev, seen);
  EXPECT_EQ(seen.starts.at("fc_1"), "shell");
  EXPECT_TRUE(seen.dones.at("fc_1"));
}

// ---- debug dump ----

class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    // The value is copied because the pointer from getenv may no longer be valid after setenv
    // changes the variable.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  // An unset HOME is removed again rather than set to an empty string. The environment belongs to
  // the whole process, so leaving the temporary path in place would affect later tests.
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A file that cannot be opened gives "", the same as an empty file, so callers compare against
// text they expect to be there.
std::string EmitSlurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DumpContextWindowTest, WritesSortedIndentedOwnerOnlyJSONInTheSessionFolder) {
  // The directories are declared before scoped and so are destroyed after it: HOME is put back
  // while the temporary home still exists.
  vorlan::testing::TempDir home, root;
  ScopedHome scoped(home.Str());
  auto app = context::NewContext();
  app->WithSessionID("sess-7");
  // The session folder's path is derived from the session id and the start time, so a fixed time
  // lets the test work out the same path as the dump.
  app->WithStartTime(base::TimePoint(std::chrono::seconds(1765800000)));
  auto workspace = agentfs::NewOSWithRoot(root.Str());
  Window window = {Item(R"({"role":"user","content":"a<b"})"),
                   Item(R"({"type":"reasoning","id":"rs_1","summary":[]})")};
  ContextWindowDump state{
      workspace.get(), root.Str(), app.get(), &window,  3,
      "gpt-5.4",       true,        "vexil",   "# Plan", PlanningToolView{"/plans/p.md", true}};
  tools::ToolDefinition shell;
  shell.name = "shell";

  std::string dir = agentfs::CliSessionDir("sess-7", app->StartTime());
  std::string path = dir + "/window.json";
  // An earlier dump left readable by others is narrowed.
  fs::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the old content is on disk
  // before the mode is changed. The explicit chmod makes the starting mode 0644 whatever the umask
  // is.
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);

  dumpContextWindow(state, {ToolDefinition(shell)}, 9);
  const std::string want = R"({
  "currentPlanFile": "/plans/p.md",
  "inPlanMode": true,
  "model": "gpt-5.4",
  "planContent": "# Plan",
  "planningToolMode": true,
  "systemPromptID": "vexil",
  "tools": [
    {
      "type": "function",
      "name": "shell",
      "parameters": {}
    }
  ],
  "turn": 9,
  "turns_since_compaction": 3,
  "window": [
    {
      "role": "user",
      "content": "a\u003cb"
    },
    {
      "type": "reasoning",
      "id": "rs_1",
      "summary": []
    }
  ]
})";
  EXPECT_EQ(EmitSlurp(path), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new dump replaces the old one; without a planning tool its fields are
  // empty.
  state.planning_tool.reset();
  dumpContextWindow(state, {}, 10);
  auto parsed = base::ParseJSON(EmitSlurp(path));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["turn"], 10);
  EXPECT_EQ((*parsed)["currentPlanFile"], "");
  EXPECT_EQ((*parsed)["planningToolMode"], false);
  // No definitions must give an empty array and not null.
  EXPECT_EQ((*parsed)["tools"], base::Json::array());
}

TEST(DumpContextWindowTest, VirtualWorkspaceDumpsUnderItsRoot) {
  auto mem = base::NewMemMapFs();
  Window window = {Item(R"({"role":"user","content":"hi"})")};
  // There is no runtime context to name a session folder, and the workspace is held in memory, so
  // the dump goes to .vorlan under the given root.
  ContextWindowDump state{mem.get(), "/repo", nullptr, &window, 0,
                          "m",       false,   "",      "",      std::nullopt};
  dumpContextWindow(state, {}, 1);
  auto text = base::ReadFile(*mem, "/repo/.vorlan/window.json");
  ASSERT_TRUE(text) << text.error().Message();
  // The searched text pins the nesting too: items are indented by four spaces and their fields by
  // six.
  EXPECT_NE(text->find("\"window\": [\n    {\n      \"role\": \"user\""), std::string::npos)
      << *text;
  auto info = mem->Stat("/repo/.vorlan/window.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0600u);
}

TEST(DumpContextWindowTest, FailuresAreIgnored) {
  vorlan::testing::TempDir home{"stream-emit"};
  // The agent home cannot be made: HOME is a file.
  std::string file_home = home.Str() + "/not-a-dir";
  // With a regular file as HOME, no directory can be created beneath it, so the dump fails before
  // it has anywhere to write.
  std::ofstream(file_home) << "x";
  ScopedHome scoped(file_home);
  auto workspace = agentfs::NewOSWithRoot(home.Str());
  Window window;
  ContextWindowDump state{workspace.get(), home.Str(), nullptr, &window,     0, "",
                          false,           "",          "",      std::nullopt};
  dumpContextWindow(state, {}, 1);  // returns quietly
  // A path below a regular file reads as not existing here and does not throw.
  EXPECT_FALSE(fs::exists(file_home + "/.vorlan"));
  // Without a file system the call just has to return; there is no output to check.
  state.fs = nullptr;
  dumpContextWindow(state, {}, 1);
}

// With a dump file, each dump holds what a dump written whole holds, in the
// same text but for spaces after the top level's last field before
// "window": as items are added, when one of the items before is replaced,
// when the window is compacted to fewer, when the fields outgrow their
// room, when someone removed the file. A dump after one more item writes
// far less than the file holds.
TEST(DumpContextWindowTest, ADumpFileWritesWhatChangedAndReadsAsAWholeDump) {
  vorlan::testing::TempDir home, root;
  ScopedHome scoped(home.Str());
  auto workspace = agentfs::NewOSWithRoot(root.Str());
  // Two sessions with the same start time but different ids get separate folders, so the same
  // state can be dumped both ways and the files compared.
  auto appFor = [](const char* id) {
    auto app = context::NewContext();
    app->WithSessionID(id);
    app->WithStartTime(base::TimePoint(std::chrono::seconds(1765800000)));
    return app;
  };
  auto wholeApp = appFor("whole"), grownApp = appFor("grown");
  const std::string wholePath = agentfs::CliSessionDir("whole", wholeApp->StartTime()) + "/window.json";
  const std::string grownPath = agentfs::CliSessionDir("grown", grownApp->StartTime()) + "/window.json";
  // Lives across all the steps below, because it remembers what the previous dump left on disk.
  // Each step therefore tests the change from the state before it, and reordering the steps would
  // change what they cover.
  WindowDumpFile file;
  Window window = {Item(R"({"role":"user","content":"go"})")};
  std::vector<ToolDefinition> defs;
  auto output = [](int i, size_t bytes) {
    return WindowItem::Built(base::OrderedJson{
        {"type", "function_call_output"}, {"call_id", fmt::format("c{}", i)}, {"output", std::string(bytes, 'o')}});
  };
  int64_t turn = 0;
  auto dumpBoth = [&](const std::string& what) {
    SCOPED_TRACE(what);
    ++turn;
    // The last number cycles through 1, 2 and 0, and turn grows from one digit to two, so the
    // fields before "window" change in value and length even when the items do not.
    ContextWindowDump state{workspace.get(), root.Str(), wholeApp.get(), &window, turn % 3, "m", false, "", "",
                            std::nullopt};
    dumpContextWindow(state, defs, turn);
    state.app_context = grownApp.get();
    state.file = &file;
    // The counter is read after the whole dump, so written covers the dump through the file alone.
    const int64_t before = vorlan::testing::BytesWritten();
    dumpContextWindow(state, defs, turn);
    const int64_t written = vorlan::testing::BytesWritten() - before;
    std::string grown = EmitSlurp(grownPath);
    // Finds the last padding space, the one directly before the line break. If the comma of the
    // last field is at 99 and spaces fill 100 to 102, spaces is 102, from is 100 and three
    // characters are erased. A file without padding has no match and is compared as it is.
    const size_t spaces = grown.find(" \n  \"window\"");
    if (spaces != std::string::npos) {
      const size_t from = grown.find_last_not_of(' ', spaces) + 1;
      grown.erase(from, spaces + 1 - from);
    }
    EXPECT_EQ(grown, EmitSlurp(wholePath));
    struct stat st {};
    EXPECT_EQ(::stat(grownPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return written;
  };
  dumpBoth("one item");
  // Each round adds a small call and an output of 50000 bytes, so the file ends up above 2,000,000
  // bytes.
  for (int i = 0; i < 40; ++i) {
    window.push_back(Item(R"({"type":"function_call","call_id":"c","name":"shell","arguments":"{}"})"));
    window.push_back(output(i, 50000));
    dumpBoth(fmt::format("turn {}", i));
  }
  window.push_back(output(99, 10));
  const int64_t written = dumpBoth("one small item more");
  // An eighth of that file is still more than 250,000 bytes, leaving ample room for the fields and
  // one small item, but far too little for rewriting all the items.
  EXPECT_LT(written, static_cast<int64_t>(fs::file_size(grownPath) / 8));

  // Index 5 is the call added in the third round, so an item well inside the file changes length
  // and everything after it moves.
  window[5] = output(5, 10);
  dumpBoth("an item before replaced");
  // Keeps the first seven items, including the one just replaced, so the file has to shrink and
  // leave no trace of the old tail.
  window.resize(7);
  dumpBoth("compacted");
  tools::ToolDefinition shell;
  // A name of 5000 characters makes the tools field, which stands before "window", larger than the
  // room kept for it, so the items have to move.
  shell.name = std::string(5000, 's');
  defs.push_back(ToolDefinition(shell));
  dumpBoth("fields outgrow their room");
  // Adding an item straight afterwards checks that the recorded positions still match the file
  // once its head has grown.
  window.push_back(output(100, 10));
  dumpBoth("after the fields grew");
  // The file goes away without the dump file's record being told, so that record now describes
  // items that are no longer on disk. The next dump must still produce the complete text.
  fs::remove(grownPath);
  window.push_back(output(101, 10));
  dumpBoth("the file removed");
  // Going to an empty window and back covers both ends: no item left to keep, then items added
  // where none were recorded.
  window = {};
  dumpBoth("empty");
  window = {Item(R"({"role":"user","content":"again"})"), output(102, 10)};
  dumpBoth("items again");
}

}  // namespace
}  // namespace vorlan::agent
