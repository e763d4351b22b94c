/*
 * Runs a real engine against a temporary home, a fake clock and an event bus, and checks what it
 * leaves behind: session files, the index, callback calls and counters. Most cases emit stream
 * events through the fixture's helpers, which the engine hears as a bus listener; forced saves
 * call it directly. The session start and the clock begin at the same instant, so elapsed time is
 * exactly what a case advances. Event times are passed separately from the clock, and span
 * accounting depends on both. The last test leaves the engine aside and compares branch detection
 * with git's own answer on one repository that changes step by step.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/sessionpersist/internal.h"
#include "telemetry/sessionpersist/test_support.h"
#include "testing/ignore_fixture.h"

namespace vorlan::telemetry::sessionpersist {

// Picks out the specialization below, through which these tests read engine state that has no
// public accessor.
struct EngineTag {};
template <>
struct EngineAccess<EngineTag> {
  // Both counters are read under one hold of the engine's mutex, so the pair belongs to a single
  // moment even while other threads deliver edits.
  static std::pair<int64_t, int64_t> lines(Engine& e) {
    std::lock_guard lock(e.mu);
    return {e.linesAdded, e.linesRemoved};
  }
  // Start of the agent span now running, read under the engine's mutex like the counters.
  static base::TimePoint activeStart(Engine& e) {
    std::lock_guard lock(e.mu);
    return e.activeTurnStartedAt;
  }
};

namespace {

using Access = EngineAccess<EngineTag>;
using agent::Share;
using agent::StreamEvent;
using agent::WindowItem;
using testing::ModeOf;
using testing::ReadText;
using testing::Shell;
using testing::TempHome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// 2025-01-02T06:40:00Z, 12:10:00 in the test zone (+05:30).
const base::TimePoint kStart{std::chrono::seconds(1735800000)};

// Standard error is dropped and a command that yields no result becomes "<failed>", so a broken
// setup shows up as a plain text mismatch in the caller's comparison.
std::string Git(const std::string& dir, const std::string& args) {
  auto out = Shell("cd " + dir + " && git " + args + " 2>/dev/null");
  return out.value_or("<failed>");
}

class EngineTest : public ::testing::Test {
 protected:
  // The working folder is created before the engine, and clock and session start are both kStart.
  // A case that moves the clock by 9 seconds therefore has a session exactly 9 seconds long.
  void SetUp() override {
    clock = std::make_shared<base::FakeClock>(kStart);
    bus = std::make_shared<agent::EventBus>();
    ctx = context::NewContext();
    ctx->WithSessionID("sess1").WithStartTime(kStart).WithCWD(home.Dir() + "/work");
    ctx->SetMode("agent");
    ctx->WithReasoningEffort("high");
    std::filesystem::create_directories(home.Dir() + "/work");
    engine = New(ctx, bus, clock);
  }

  // The date folders come from kStart in the test zone. A different start time or zone needs this
  // path changed with it.
  std::string SessionDir() const { return home.Vorlan() + "/sessions/2025/01/02/sess1"; }

  // The time given here travels with the event and does not move the fake clock. Cases that
  // measure spans pass it explicitly and set the clock on their own.
  void Emit(StreamEvent se, base::TimePoint at = {}) {
    bus->Emit(base::Context::Background(), agent::kOriginAgent, agent::kEventStream, at, std::move(se));
  }
  // A window of one user message, whose text the metadata check expects back as the title. The
  // model is padded with blanks on purpose: "m" goes in as "  m " and has to come out trimmed in
  // the metadata.
  static agent::Shared<agent::WindowSavePayload> Payload(int64_t turn, std::string model = "m") {
    agent::WindowSavePayload p;
    p.Turn = turn;
    p.Model = "  " + model + " ";
    p.SystemPromptID = "vexil";
    p.Window = {WindowItem::Verbatim(R"({"role":"user","content":"Fix the build please"})")};
    return Share(std::move(p));
  }
  // An ordinary save as a run makes it, through the bus, so it is subject to the once-per-turn
  // rule that PersistNow bypasses.
  void Save(int64_t turn, std::string model = "m") {
    StreamEvent se;
    se.Type = agent::kStreamEventWindowSave;
    se.WindowSave = Payload(turn, std::move(model));
    Emit(std::move(se));
  }
  // Sends a finished tool call with its result only, with no arguments and no call id. Tools whose
  // files are named in their arguments need both events built by hand, as the plan edit case does.
  // The text must be valid JSON.
  void Tool(const std::string& name, const std::string& json, base::TimePoint at = {}) {
    StreamEvent se;
    se.Type = agent::kStreamEventToolResult;
    se.ToolName = name;
    se.ToolResultData = Share(*base::ParseJSON(json));
    Emit(std::move(se), at);
  }
  // For events that carry nothing but their type and time, such as the start of a request or the
  // end of a turn.
  void Plain(const char* type, base::TimePoint at) {
    StreamEvent se;
    se.Type = type;
    Emit(std::move(se), at);
  }
  // The answer keeps the newline python prints, so expected texts end in one too.
  std::string Toml(const std::string& expr) { return TomlEach({expr})[0]; }
  // What python's tomllib prints for each expression over the metadata (d),
  // a line each, from one python run: its start-up is most of a case's time
  // on a busy machine.
  std::vector<std::string> TomlEach(const std::vector<std::string>& exprs) {
    // The script is passed to the shell in single quotes, so an expression must use double quotes
    // for its own strings. Each must also print exactly one line, since answers are matched to
    // expressions by position.
    std::string code = "import tomllib,sys\nd=tomllib.load(open(sys.argv[1],\"rb\"))\n";
    for (const auto& e : exprs) code += "print(" + e + ")\n";
    auto out = Shell("python3 -c '" + code + "' " + SessionDir() + "/metadata.toml");
    std::vector<std::string> lines;
    std::istringstream in(out.value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    // Pads the list when python printed too little or did not run, so a caller can index an answer
    // for each expression and sees "<failed>" where one is missing.
    lines.resize(exprs.size(), "<failed>");
    return lines;
  }

  // Members are destroyed in reverse order: the engine reference goes first, while the context,
  // bus and clock are still held here, and the temporary home goes last.
  TempHome home;
  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<agent::EventBus> bus;
  context::AppContextPtr ctx;
  std::shared_ptr<Engine> engine;
};

// One call of the file-change callback, comparable as a whole so that a list of them checks order,
// content and the created flag together.
struct Change {
  std::string path, content;
  bool created;
  bool operator==(const Change&) const = default;
};

TEST_F(EngineTest, WholeRunLeavesSessionFilesInTheirFormats) {
  // The index entry is later expected to name the branch main, so the working folder has to be a
  // repository with a branch checked out before the first save.
  ASSERT_EQ(Git(home.Dir() + "/work", "init -q && git commit -q --allow-empty -m init && echo ok"), "ok\n");
  std::vector<Change> changes;
  std::vector<std::string> deletions;
  engine->SetFileChangeCallback([&](const std::string& p, const std::string& c, bool created) {
    changes.push_back({p, c, created});
  });
  engine->SetFileDeletionCallback([&](const std::string& p) { deletions.push_back(p); });
  engine->SetSubmitter("ann");

  // The first save creates the session folder before any tool has run, and the later steps add to
  // it.
  Save(0);
  EXPECT_TRUE(std::filesystem::exists(SessionDir() + "/context.jsonl"));
  // Start of the first agent span. It ends at +61s, the second runs from +91s to +121s, so the
  // agent is active for 60 + 30 = 90 seconds and the 30 seconds between count as human time.
  Plain(agent::kStreamEventAPIRequestStarted, kStart + 1s);
  // Three lines added to an empty text. The capital letter in the tool name is deliberate, as
  // routing compares names in lower case.
  Tool("Edit", R"({"file":"a.txt","operation":"created","before_content":"","after_content":"1\n2\n3\n"})");
  Tool("apply_patch",
       R"({"files":[{"file":"b.txt","type":"delete","before":"x\ny\n","after":""},)"
       R"({"file":"c.txt","type":"add","before":"","after":"n\n"}, 7]})");
  // Neither path exists on disk. The source is still reported as deleted, but the destination has
  // no content to read, so no change is reported for it; both names count as edited.
  Tool("move_file", R"({"from":"d.txt","to":"e.txt"})");
  StreamEvent usage;
  usage.Type = agent::kStreamEventTurnUsage;
  usage.TurnInputTokens = 10;
  usage.TurnOutputTokens = 5;
  Emit(usage);
  Plain(agent::kStreamEventTurnComplete, kStart + 61s);
  Plain(agent::kStreamEventAPIRequestStarted, kStart + 91s);
  Plain(agent::kStreamEventTurnComplete, kStart + 121s);
  // Each snapshot event gets a numbered file of its own, 001 and 002, which the mode checks and
  // the full-session load below rely on.
  for (int i = 0; i < 2; ++i) {
    StreamEvent snap;
    snap.Type = agent::kStreamEventCompactionSnapshot;
    snap.CompactionSnapshot = Payload(i);
    Emit(snap);
  }
  // Ends the session at 123.5 seconds. The fraction shows where whole seconds are cut off (123)
  // and where it is kept (2m3.5s). Idle time is what the spans leave over: 123 - 90 - 30 = 3.
  clock->Advance(123500ms);
  {
    // The live window after the second compaction.
    agent::WindowSavePayload p = *Payload(1);
    p.Window.push_back(WindowItem::Verbatim(R"({"type":"compaction","encrypted_content":"e"})"));
    p.Window.push_back(WindowItem::Verbatim(R"({"role":"user","content":"after"})"));
    StreamEvent se;
    se.Type = agent::kStreamEventWindowSave;
    se.WindowSave = Share(std::move(p));
    // This save is for turn 1 while the first was for turn 0, so it is written without being
    // forced.
    Emit(se);
  }

  // Deletions go to the other callback, and the stray number in the patch's file list is skipped
  // without losing the entries before it.
  EXPECT_EQ(changes, (std::vector<Change>{{"a.txt", "1\n2\n3\n", true}, {"c.txt", "n\n", true}}));
  EXPECT_THAT(deletions, ElementsAre("b.txt", "d.txt"));
  EXPECT_THAT(engine->EditedFiles(), ElementsAre("a.txt", "b.txt", "c.txt", "d.txt", "e.txt"));

  // Expected metadata, key order included. Lines come to 4 added (3 in a.txt, 1 in c.txt) and 2
  // removed (the two lines of the deleted b.txt); the move adds nothing to either.
  struct Printed {
    std::string expr, want;
  } printed[] = {
      {"list(d)",
       "['session_id', 'title', 'cwd', 'time_started', 'time_ended', 'duration_seconds', "
       "'agent_active_seconds', 'human_active_seconds', 'idle_seconds', 'duration', 'files_edited', "
       "'lines_added', 'lines_removed', 'prompt_tokens', 'completion_tokens', 'total_tokens', 'model', "
       "'systempromptid', 'reasoning_level', 'mode']\n"},
      {"d[\"time_started\"].isoformat(), d[\"time_ended\"].isoformat()",
       "2025-01-02T12:10:00+05:30 2025-01-02T12:12:03.500000+05:30\n"},
      {"d[\"duration\"], d[\"duration_seconds\"], d[\"agent_active_seconds\"], "
       "d[\"human_active_seconds\"], d[\"idle_seconds\"]",
       "2m3.5s 123 90 30 3\n"},
      {"d[\"files_edited\"], d[\"lines_added\"], d[\"lines_removed\"], d[\"prompt_tokens\"], "
       "d[\"completion_tokens\"], d[\"total_tokens\"]",
       "['a.txt', 'b.txt', 'c.txt', 'd.txt', 'e.txt'] 4 2 10 5 15\n"},
      {"d[\"title\"], d[\"model\"], d[\"systempromptid\"], d[\"reasoning_level\"], d[\"mode\"]",
       "Fix the build please m vexil high agent\n"},
  };
  std::vector<std::string> exprs;
  for (const auto& p : printed) exprs.push_back(p.expr);
  // All expressions go to one python process, and answers come back in the order asked.
  const std::vector<std::string> got = TomlEach(exprs);
  for (size_t i = 0; i < exprs.size(); ++i) EXPECT_EQ(got[i], printed[i].want) << printed[i].expr;

  // Every record a JSON object of its own; the last state the one saved.
  auto keys = Shell("jq -sc '(map(keys_unsorted[:2] == [\"keep\",\"items\"]) | all), "
                    "(map(select(.state)) | last | .state | keys_unsorted, .turn)' " +
                    SessionDir() + "/context.jsonl");
  // Three answers in turn: whether each record begins with its keep and items keys, the key order
  // of the last stored state, and the turn of that state, which has to be the live window's 1.
  EXPECT_EQ(keys.value_or(""), "true\n"
                               R"(["turn","turns_since_compaction","model","inPlanMode","systemPromptID"])"
                               "\n1\n");
  // The end in the index is in whole seconds: 1735800000 + 123.5 is stored as 1735800123. Entries
  // keep the order in which keys were written, hence keys_unsorted.
  auto index = Shell("jq -c '.sessions[0] | keys_unsorted, .branch, .submitter, .date, .end_unix' " + home.Index());
  EXPECT_EQ(index.value_or(""),
            R"(["session_id","title","cwd","date","path","end_unix","branch","submitter"])"
            "\n\"main\"\n\"ann\"\n\"2025-01-02\"\n1735800123\n");

  // Session files can hold private text, so the owner alone may read them; the snapshots and the
  // index are held to the same mode.
  for (const char* f : {"/context.jsonl", "/metadata.toml", "/compaction_snapshots/snapshot_001_before.json",
                        "/compaction_snapshots/snapshot_002_before.json"}) {
    EXPECT_EQ(ModeOf(SessionDir() + f), 0600u) << f;
  }
  EXPECT_EQ(ModeOf(home.Index()), 0600u);
  // Folders are checked at several depths, because the ones created on the way to the session
  // folder need the owner-only mode as well.
  for (const std::string d : {home.Vorlan(), home.Vorlan() + "/sessions/2025", SessionDir(),
                              SessionDir() + "/compaction_snapshots"}) {
    EXPECT_EQ(ModeOf(d), 0700u) << d;
  }

  // The whole conversation is put together again from both snapshots and the live window. Each
  // snapshot gives its one message followed by a notice, and the live window gives only what comes
  // after its compaction item: 1 + 1 + 1 + 1 + 1 = 5 items.
  auto full = LoadFullSession("sess1");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Window.size(), 5u);
  EXPECT_EQ(full->Window[0].JSON(), Payload(0)->Window[0].JSON());
  EXPECT_THAT(full->Window[1].JSON(), HasSubstr("[Context Compaction Notice]"));
  EXPECT_EQ(full->Window[2].JSON(), Payload(1)->Window[0].JSON());
  EXPECT_THAT(full->Window[3].JSON(), HasSubstr("[Context Compaction Notice]"));
  EXPECT_EQ(full->Window[4].JSON(), R"({"role":"user","content":"after"})");
}

// The text before an edit reaches the callback from each of the three result shapes. A missing one
// arrives as no value, which is different from an empty text.
TEST_F(EngineTest, FileChangesCarryTheContentBeforeTheEdit) {
  struct Seen {
    std::string path;
    std::optional<std::string> before;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // A callback with a fourth parameter receives the earlier content; the three-parameter form used
  // in other cases goes without it.
  engine->SetFileChangeCallback(
      [&](const std::string& p, const std::string&, bool, const std::optional<std::string>& before) {
        seen.push_back({p, before});
      });
  // No on-save hooks are listed in these results, so the reported texts are passed on directly and
  // the files need not exist.
  Tool("Edit", R"({"file":"a.txt","operation":"modified","before_content":"old a\n","after_content":"new a\n"})");
  Tool("apply_patch", R"({"files":[{"file":"b.txt","type":"update","before":"old b\n","after":"new b\n"},)"
                      R"({"file":"c.txt","type":"add","after":"n\n"}]})");
  Tool("find_replace_in_file",
       R"({"path":"d.txt","changed":true,"before_content":"old d\n","after_content":"new d\n"})");
  EXPECT_EQ(seen, (std::vector<Seen>{{"a.txt", "old a\n"}, {"b.txt", "old b\n"}, {"c.txt", std::nullopt},
                                     {"d.txt", "old d\n"}}));
}

// A session's end is its last activity. A forced save that adds nothing
// (a thread closed or snapshotted, the program quitting, here by a new
// engine over the stored session as after a restart) keeps the stored end
// in the metadata and the index; a save that adds to the conversation, or
// a run's own save, moves it.
TEST_F(EngineTest, AForcedSaveThatAddsNothingKeepsTheSessionsEnd) {
  // Reads the end from the metadata and from the index together, since the two must agree. A side
  // that cannot be loaded, or an index without exactly one entry, gives -1, which no expected
  // value equals.
  auto ended = [&] {
    auto m = LoadMetadata(SessionDir());
    auto list = ListSessions();
    const int64_t meta = m && m->TimeEnded ? std::chrono::floor<std::chrono::seconds>(m->TimeEnded->At.time_since_epoch()).count() : -1;
    const int64_t index = list && list->Entries.size() == 1 ? list->Entries[0].EndUnix : -1;
    return std::pair{meta, index};
  };
  const int64_t start = std::chrono::floor<std::chrono::seconds>(kStart.time_since_epoch()).count();
  clock->Set(kStart + 90s);
  Save(0);
  ASSERT_EQ(ended(), std::pair(start + 90, start + 90));
  // Ends the first engine's listening, so the one created next is alone in saving this session.
  engine->Close();

  clock->Set(kStart + 5000s);
  // A new engine has no memory of the earlier save. It can tell that nothing was added only from
  // what is stored on disk.
  auto later = New(ctx, bus, clock);
  later->PersistNow(Payload(0));
  EXPECT_EQ(ended(), std::pair(start + 90, start + 90)) << "reopened and closed with nothing new";
  // The files it would write again hold the same bytes: they are left as
  // they are, not replaced.
  auto inodes = [&] {
    // A file replaced by a newly written one gets another inode number, so comparing these catches
    // a rewrite that identical bytes would hide.
    struct stat meta {}, index {};
    ::stat((SessionDir() + "/metadata.toml").c_str(), &meta);
    ::stat(home.Index().c_str(), &index);
    return std::pair{meta.st_ino, index.st_ino};
  };
  // Taken after the reopened engine's first save, so the comparison covers a repeat save by an
  // engine that has already settled its files.
  const auto before = inodes();
  later->PersistNow(Payload(0));
  EXPECT_EQ(ended(), std::pair(start + 90, start + 90));
  EXPECT_EQ(inodes(), before);
  agent::WindowSavePayload longer = *Payload(0);
  longer.Window.push_back(WindowItem::Verbatim(R"({"role":"assistant","content":"done"})"));
  // Same turn, but one message more than is stored, so the session did go on and its end moves to
  // +5000s.
  later->PersistNow(Share(std::move(longer)));
  EXPECT_EQ(ended(), std::pair(start + 5000, start + 5000));
  clock->Set(kStart + 6000s);
  // A new turn whose window differs from the stored two-item one also counts as activity and moves
  // the end to +6000s.
  later->PersistNow(Payload(1));
  EXPECT_EQ(ended(), std::pair(start + 6000, start + 6000));
  later->Close();
}

// An ordinary save is skipped when the turn and the window's length are those already saved; a
// forced save is written regardless.
TEST_F(EngineTest, SavesOncePerTurnAndWindowUnlessForced) {
  // Gives the model and the number of window items as stored, or the load error's text, so that a
  // failed load shows its cause in the comparison.
  auto saved = [&] {
    auto p = LoadContext(SessionDir());
    return p ? base::TrimSpace(p->Model) + " " + std::to_string(p->Window.size()) : p.error().Message();
  };
  Save(0, "first");
  // Same turn and same single item; only the model differs. That is not enough for a second write,
  // so "first" stays.
  Save(0, "second");
  EXPECT_EQ(saved(), "first 1");
  EXPECT_THAT(ReadText(SessionDir() + "/context.jsonl"), Not(HasSubstr("second")));
  engine->PersistNow(Payload(0, "forced"));
  EXPECT_EQ(saved(), "forced 1");
  // A forced save without a payload has to return without harm; the next save must still work.
  engine->PersistNow(nullptr);
  Save(1, "next");
  EXPECT_EQ(saved(), "next 1");
  // Within a turn, a save whose window has grown (the model's calls before
  // they run, their results after) reaches the disk.
  StreamEvent grown;
  grown.Type = agent::kStreamEventWindowSave;
  agent::WindowSavePayload longer = *Payload(1, "grown");
  longer.Window.push_back(WindowItem::Verbatim(R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"{}"})"));
  // Turn 1 is already saved with one item. Growing to two is what gets this payload written.
  grown.WindowSave = Share(std::move(longer));
  Emit(std::move(grown));
  EXPECT_EQ(saved(), "grown 2");
  // Events without their payload are ignored.
  StreamEvent bare;
  bare.Type = agent::kStreamEventWindowSave;
  // Nothing is compared afterwards: the point is that handling an event without its payload
  // returns normally.
  Emit(bare);
}

// The turn is marked as saved even when a blank id prevents writing. Giving the session an id
// later does not bring turn 0 back, and the first files appear with turn 1.
TEST_F(EngineTest, BlankSessionIdWritesNothingYetMarksTheTurn) {
  ctx->WithSessionID("  ");
  Save(0);
  EXPECT_FALSE(std::filesystem::exists(home.Vorlan() + "/sessions"));
  ctx->WithSessionID("sess1");
  Save(0);
  EXPECT_FALSE(std::filesystem::exists(SessionDir()));
  Save(1);
  EXPECT_TRUE(std::filesystem::exists(SessionDir() + "/context.jsonl"));
}

// An id becomes a folder name, and one with separators or parent steps would lead out of the
// sessions folder. Neither the folder nor the index may appear, so the refusal has to come before
// the first write.
TEST_F(EngineTest, IdThatIsNotOneFolderNameIsNeverWritten) {
  ctx->WithSessionID("../../escape");
  Save(0);
  EXPECT_FALSE(std::filesystem::exists(home.Vorlan() + "/sessions"));
  EXPECT_FALSE(std::filesystem::exists(home.Vorlan() + "/sessions.json"));
}

// Below one second the count of whole seconds is 0 while the duration text still shows the
// milliseconds.
TEST_F(EngineTest, ShortSessionDurationText) {
  clock->Advance(500ms);
  Save(0);
  EXPECT_EQ(Toml("d[\"duration_seconds\"], d[\"duration\"], d[\"idle_seconds\"]"), "0 500ms 0\n");
}

TEST_F(EngineTest, SpansCountAgentAndHumanTime) {
  // With no span open this adds no agent time, but it fixes where human time begins: the start at
  // +4s gives 4 - 1 = 3 seconds.
  Plain(agent::kStreamEventTurnComplete, kStart + 1s);  // no span: only the end time
  Plain(agent::kStreamEventAPIRequestStarted, kStart + 4s);
  Plain(agent::kStreamEventAPIRequestStarted, kStart + 6s);  // already running
  EXPECT_EQ(Access::activeStart(*engine), kStart + 4s);
  // The span open since +4s counts up to the clock: 9 - 4 = 5 active, 3 human, and 9 - 5 - 3 = 1
  // idle.
  clock->Set(kStart + 9s);
  Save(0);
  // The running span counts, but is not stored yet.
  EXPECT_EQ(Toml("d[\"agent_active_seconds\"], d[\"human_active_seconds\"], d[\"idle_seconds\"]"), "5 3 1\n");
  // Closing at +10s makes the span 6 seconds, not 5 + 6, which shows that the earlier save did not
  // bank the running part. At +20s idle is 20 - 6 - 3 = 11.
  Plain(agent::kStreamEventTurnComplete, kStart + 10s);
  clock->Set(kStart + 20s);
  Save(1);
  EXPECT_EQ(Toml("d[\"agent_active_seconds\"], d[\"human_active_seconds\"], d[\"idle_seconds\"]"), "6 3 11\n");
}

// Table of tool results and what the engine should make of each: names recorded, lines counted,
// callbacks called. Paths here do not exist on disk, so moves report only the deletion of their
// source.
TEST_F(EngineTest, ToolResultRouting) {
  struct Call {
    std::string tool, data;
  };
  // Expected names are sorted and kept as reported, blanks included (" n "). Lines are added
  // first, then removed: in the patch with a move, old.py gives +1, same.py +1 and -1, plain.py
  // +1, so {3, 1}. A move onto the same path or to an empty one counts as an edit in place.
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::vector<std::string> files;
    std::pair<int64_t, int64_t> lines;
    std::vector<Change> changes;
    std::vector<std::string> deletions;
  } cases[] = {
      {"files key wins even for edit",
       {{"edit", R"({"file":"x","after_content":"a","files":[{"file":"p","type":"update","before":"a\n","after":"b\n"}]})"}},
       {"p"},
       {1, 1},
       {{"p", "b\n", false}},
       {}},
      {"files that are not a list",
       {{"apply_patch2", R"({"files":{"file":"p"}})"}, {"code_edit", R"({"files":[]})"}},
       {},
       {0, 0},
       {},
       {}},
      {"modified without before counts nothing",
       {{"edit", R"({"file":"m","operation":"Modified ","after_content":"1\n2\n"})"}},
       {"m"},
       {0, 0},
       {{"m", "1\n2\n", false}},
       {}},
      {"no operation and no before is a new file",
       {{"CODE_EDIT", R"({"file":" n ","after_content":"1\n"})"}},
       {" n "},
       {0, 0},
       {{" n ", "1\n", true}},
       {}},
      {"unknown operation with before is not new",
       {{"edit", R"({"file":"u","operation":"patched","before_content":"1\n","after_content":"2\n"})"}},
       {"u"},
       {1, 1},
       {{"u", "2\n", false}},
       {}},
      {"blank file or non-text after",
       {{"edit", R"({"file":"  ","after_content":"1"})"}, {"edit", R"({"file":"k","after_content":5})"}},
       {"k"},
       {0, 0},
       {},
       {}},
      {"delete_file",
       {{"delete_file", R"({"path":"gone","deleted":true})"}, {"delete_file", R"({"path":"kept","deleted":false})"},
        {"delete_file", R"({"path":"str","deleted":"true"})"}},
       {"gone"},
       {0, 0},
       {},
       {"gone"}},
      {"find_replace_in_file is routed like an edit",
       {{"find_replace_in_file",
         R"({"path":"f","changed":true,"before_content":"a\nb\n","after_content":"a\nB\nc\n"})"},
        {"find_replace_in_file", R"({"path":"g","changed":false,"before_content":"x","after_content":"y"})"},
        {"find_replace_in_file", R"({"path":"h","changed":true,"dry_run":true})"}},
       {"f"},
       {2, 1},
       {{"f", "a\nB\nc\n", false}},
       {}},
      {"patch with a move: old path deleted, new path created, lines once",
       {{"apply_patch", R"({"files":[{"file":"old.py","type":"update","move_path":"new.py","before":"a\n",)"
                        R"("after":"a\nb\n"},{"file":"same.py","type":"update","move_path":"same.py",)"
                        R"("before":"1\n","after":"2\n"},{"file":"plain.py","type":"update","move_path":"",)"
                        R"("before":"","after":"p\n"}]})"}},
       {"new.py", "old.py", "plain.py", "same.py"},
       {3, 1},
       {{"new.py", "a\nb\n", true}, {"same.py", "2\n", false}, {"plain.py", "p\n", false}},
       {"old.py"}},
      {"move needs both ends",
       {{"move_file", R"({"from":"a","to":" "})"}, {"Move_File", R"({"from":"a","to":"b"})"}},
       {"a", "b"},
       {0, 0},
       {},
       {"a"}},
      {"other tools and shapes are ignored",
       {{"read_file", R"({"path":"r","deleted":true})"}, {"edit", R"(["file"])"}},
       {},
       {0, 0},
       {},
       {}},
  };
  for (const auto& c : cases) {
    // The fixture's own engine stays on the old bus, and so do those of earlier cases. Tool emits
    // on the current one, so counters and callbacks start from nothing for each row.
    bus = std::make_shared<agent::EventBus>();
    auto e = New(ctx, bus, clock);
    std::vector<Change> changes;
    std::vector<std::string> deletions;
    // Callbacks run with no engine lock held: calling back in must not block.
    e->SetFileChangeCallback([&](const std::string& p, const std::string& content, bool created) {
      (void)e->EditedFiles();
      changes.push_back({p, content, created});
    });
    e->SetFileDeletionCallback([&](const std::string& p) {
      (void)e->EditedFiles();
      deletions.push_back(p);
    });
    // A row's calls share one engine, which lets refused calls stand beside an accepted one:
    // anything they recorded would show in the totals.
    for (const auto& call : c.calls) Tool(call.tool, call.data);
    EXPECT_EQ(e->EditedFiles(), c.files) << c.name;
    EXPECT_EQ(Access::lines(*e), c.lines) << c.name;
    EXPECT_EQ(changes, c.changes) << c.name;
    EXPECT_EQ(deletions, c.deletions) << c.name;
  }
}

// The callbacks hear what the tools left on disk: hook output read back,
// a file a hook removed as a deletion, moves as deletion plus the
// destination's content (every regular file of a moved folder).
TEST_F(EngineTest, RecordsWhatTheToolsLeftOnDisk) {
  const std::string work = home.Dir() + "/work";
  // Writes a file below the working folder, creating its parents. Relative paths in tool results
  // are resolved against that same folder when the engine reads them.
  auto put = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(work + "/" + rel).parent_path());
    std::ofstream(work + "/" + rel, std::ios::binary) << text;
  };
  // The texts on disk differ from those the tool results carry, so each expectation shows which of
  // the two sources was used.
  put("fmt.txt", "formatted by the hook\n");
  put("added.txt", "added, then formatted\n");
  put("nohook.txt", "changed on disk since\n");
  put("dst.txt", "moved file\n");
  put("newdir/a.txt", "a\n");
  put("newdir/sub/b.txt", "b\n");
  // A link inside the moved folder: its old place is reported as deleted, but it is not a regular
  // file, so no content is recorded for the new one.
  ASSERT_EQ(::symlink("a.txt", (work + "/newdir/link").c_str()), 0);
  // Opening a pipe that has no writer can block a reader. The engine must neither hang on it nor
  // take it for a missing file, and falls back to the text the tool reported.
  ASSERT_EQ(::mkfifo((work + "/pipe").c_str(), 0644), 0);
  put("abs/file.txt", "absolute\n");

  // Changes and deletions go into one list, so the order between the two callbacks is checked as
  // well.
  struct Seen {
    std::string kind, path, content;
    bool created;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  engine->SetFileChangeCallback([&](const std::string& p, const std::string& content, bool created) {
    seen.push_back({"change", p, content, created});
  });
  engine->SetFileDeletionCallback([&](const std::string& p) { seen.push_back({"delete", p, "", false}); });
  // A non-empty on_save list is what makes the engine read the file back instead of using the
  // reported text.
  const std::string hooks = R"("on_save":[{"command":"fmt","success":true}])";
  Tool("edit", R"({"file":"fmt.txt","operation":"modified","before_content":"x\n","after_content":"raw  \n",)" +
                   hooks + "}");
  // This file was never created, which looks the same as a hook having removed it: the engine
  // finds nothing and reports a deletion, although the result carries content.
  Tool("edit", R"({"file":"gone.txt","operation":"modified","after_content":"y\n",)" + hooks + "}");
  Tool("apply_patch", R"({"files":[{"file":"added.txt","type":"add","before":"","after":"added\n"}],)" + hooks + "}");
  Tool("edit", R"({"file":"pipe","operation":"modified","after_content":"tool text\n",)" + hooks + "}");
  // No hooks are listed, so the tool's text is passed on even though the disk holds something
  // else.
  Tool("edit", R"({"file":"nohook.txt","operation":"modified","after_content":"tool text\n"})");
  Tool("move_file", R"({"from":"src.txt","to":"dst.txt"})");
  // The trailing slash must not double in the reported names: "olddir/" and "a.txt" join to
  // "olddir/a.txt".
  Tool("move_file", R"({"from":"olddir/","to":"newdir"})");
  // An absolute destination is read as it stands, without the working folder in front, and is
  // reported in that same form.
  Tool("move_file", R"({"from":"elsewhere.txt","to":")" + work + R"(/abs/file.txt"})");

  // Within a folder move, entries come sorted by relative path (a.txt, link, sub/b.txt), and each
  // deletion comes just before the change for the same file.
  const std::vector<Seen> want = {
      {"change", "fmt.txt", "formatted by the hook\n", false},
      {"delete", "gone.txt", "", false},
      {"change", "added.txt", "added, then formatted\n", true},
      {"change", "pipe", "tool text\n", false},
      {"change", "nohook.txt", "tool text\n", false},
      {"delete", "src.txt", "", false},
      {"change", "dst.txt", "moved file\n", true},
      {"delete", "olddir/a.txt", "", false},
      {"change", "newdir/a.txt", "a\n", true},
      {"delete", "olddir/link", "", false},
      {"delete", "olddir/sub/b.txt", "", false},
      {"change", "newdir/sub/b.txt", "b\n", true},
      {"delete", "elsewhere.txt", "", false},
      {"change", work + "/abs/file.txt", "absolute\n", true},
  };
  // Stops here on a length mismatch, as the loop below indexes both lists by the same position.
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Joined into one text so that a failure prints the whole event in readable form.
    EXPECT_EQ(seen[i].kind + " " + seen[i].path + " " + seen[i].content + (seen[i].created ? " created" : ""),
              want[i].kind + " " + want[i].path + " " + want[i].content + (want[i].created ? " created" : ""))
        << i;
  }
  const auto files = engine->EditedFiles();
  for (const char* f : {"newdir/a.txt", "newdir/sub/b.txt", "olddir/a.txt", "olddir/link", "olddir/sub/b.txt",
                        "src.txt", "dst.txt"}) {
    EXPECT_THAT(files, ::testing::Contains(f));
  }
  // For a folder that held files, their paths are recorded and the folder itself is not. It would
  // be named only if it turned out empty.
  EXPECT_THAT(files, ::testing::Not(::testing::Contains("newdir")));
}

// A plan edit names its files in its arguments (start event); the ones
// inside the working folder are recorded from disk, others and failed
// edits are not.
TEST_F(EngineTest, PlanEditsInsideTheWorkspaceAreRecorded) {
  const std::string work = home.Dir() + "/work";
  // Plan files count only below the working folder, so this one sits in a home folder placed
  // inside it.
  const std::string inside = work + "/home/.vorlan/plan-a.md";
  std::filesystem::create_directories(work + "/home/.vorlan");
  std::ofstream(inside, std::ios::binary) << "# Plan\n";
  std::vector<std::string> seen;
  engine->SetFileChangeCallback([&](const std::string& p, const std::string& c, bool) { seen.push_back(p + " " + c); });
  engine->SetFileDeletionCallback([&](const std::string& p) { seen.push_back("deleted " + p); });
  // Sends the two events of a plan edit. The arguments are in the start event alone, and the
  // engine has to find them again by call id when the result arrives.
  auto plan = [&](const std::string& id, base::Json args, const std::string& result) {
    StreamEvent start;
    start.Type = agent::kStreamEventToolExecutionStart;
    start.ToolCallID = id;
    start.ToolName = "edit_plan";
    start.ToolArgs = Share(std::move(args));
    Emit(std::move(start));
    StreamEvent done;
    done.Type = agent::kStreamEventToolResult;
    done.ToolCallID = id;
    done.ToolName = "edit_plan";
    done.ToolResultData = Share(*base::ParseJSON(result));
    Emit(std::move(done));
  };
  plan("c1", base::Json{{"file", inside}, {"status", "added"}}, R"({"success":true,"plan_content":"# Plan\n"})");
  // Outside the working folder and absent from disk: if it were recorded at all, it would show up
  // as a deletion.
  plan("c2", base::Json{{"file", home.Dir() + "/elsewhere/plan.md"}, {"status", "added"}}, R"({"success":true})");
  // The path is the same as in the first call, but success is false, so no second entry for it may
  // appear.
  plan("c3", base::Json{{"file", inside}, {"status", "added"}}, R"({"success":false,"message":"old_content not found in plan"})");
  // With a patch the paths come from its text, not from a file argument. The named file is not on
  // disk, so it is reported as deleted.
  plan("c4", base::Json{{"patchText", "*** Begin Patch\n*** Delete File: " + work + "/home/.vorlan/gone.md\n*** End Patch"}},
       R"({"success":true})");
  // Here the plan file is named in the result itself, and no start event is needed. It is absent
  // too, which gives the second of the two equal deletions expected below.
  Tool("enter_plan_mode", R"({"success":true,"plan_file":")" + work + R"(/home/.vorlan/gone.md"})");
  EXPECT_THAT(seen, ElementsAre(inside + " # Plan\n", "deleted " + work + "/home/.vorlan/gone.md",
                                "deleted " + work + "/home/.vorlan/gone.md"));
  EXPECT_THAT(engine->EditedFiles(), ::testing::Contains(inside));
  EXPECT_THAT(engine->EditedFiles(), ::testing::Not(::testing::Contains(home.Dir() + "/elsewhere/plan.md")));
}

// An engine lacking its context or its bus can be created, asked, told to save and closed, and
// leaves no files.
TEST_F(EngineTest, InertWithoutContextOrBus) {
  auto noCtx = New(nullptr, bus, clock);
  auto noBus = New(ctx, nullptr, clock);
  EXPECT_TRUE(noCtx->EditedFiles().empty());
  noBus->PersistNow(Payload(0));
  noCtx->PersistNow(Payload(0));
  EXPECT_FALSE(std::filesystem::exists(home.Vorlan() + "/sessions"));
  noCtx->Close();
  // The fixture's engine has both, yet with no remote session in this setup the answer is an empty
  // string and false.
  EXPECT_EQ(engine->EnsureRemoteSession(), std::make_pair(std::string(), false));
}

TEST_F(EngineTest, CloseStopsListening) {
  EXPECT_TRUE(bus->HasListener("session-persist"));
  engine->Close();
  // Closing twice is allowed; the second call finds nothing left to undo.
  engine->Close();
  EXPECT_FALSE(bus->HasListener("session-persist"));
  Save(0);
  EXPECT_FALSE(std::filesystem::exists(SessionDir()));
  // Dropping an engine without Close unsubscribes it as well.
  auto other = New(ctx, bus, clock);
  EXPECT_TRUE(bus->HasListener("session-persist"));
  // This drops the last reference, so the destructor has to unsubscribe. It also means the bus
  // listener must not own the engine, or the engine would never be destroyed.
  other.reset();
  EXPECT_FALSE(bus->HasListener("session-persist"));
}

// Six workers send 20 edits each while saves run from several threads. No edit may be lost or
// counted twice: 6 * 20 = 120 files.
TEST_F(EngineTest, ParallelToolWorkersAndSavesKeepEveryEdit) {
  // Atomic because the callback can run on several worker threads at once.
  std::atomic<int> changes{0};
  engine->SetFileChangeCallback([&](const std::string&, const std::string&, bool) { ++changes; });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each file name is used once, so the size of the edited set counts the edits. Going from
        // one line to two different ones adds 2 and removes 1, for totals of 240 and 120.
        Tool("edit", fmt::format(R"({{"file":"f{}-{}","before_content":"a\n","after_content":"b\nc\n"}})", t, i));
        // Forced saves fall at i = 0, 5, 10 and 15, so the files are being written while other
        // workers still change the counters.
        if (i % 5 == 0) engine->PersistNow(Payload(t * 100 + i));
      }
    });
  }
  for (int turn = 1; turn <= 10; ++turn) Save(turn);
  for (auto& w : workers) w.join();
  // Earlier saves may have caught the totals halfway. Only a save made after the workers have
  // joined is sure to store the final ones.
  engine->PersistNow(Payload(999));
  EXPECT_EQ(changes.load(), 120);
  EXPECT_EQ(engine->EditedFiles().size(), 120u);
  EXPECT_EQ(Access::lines(*engine), std::make_pair(int64_t{240}, int64_t{120}));
  EXPECT_EQ(Toml("d[\"lines_added\"], len(d[\"files_edited\"])"), "240 120\n");
}

// Rows run in order on one repository, each setup building on the state the previous one left, so
// they cannot be reordered or removed singly without checking those that follow.
TEST(Branch, ReadsTheCheckedOutBranchOnly) {
  TempHome home;
  std::string repo = home.Dir() + "/repo";
  std::filesystem::create_directories(repo + "/sub");
  const std::string nogit = home.Dir() + "/no-git";  // a PATH where no git is found
  std::filesystem::create_directories(nogit);
  // Each state of the repository, then the folder asked about, git's own
  // answer and whether the answer must come without running git.
  struct Case {
    const char* what;
    const char* setup;  // run with git in repo; "" for none
    std::string folder;
    std::string want;
    // Set where the answer must also come with no git to be found on PATH, an empty answer for a
    // detached HEAD included.
    bool withoutGit;
  };
  const std::vector<Case> cases = {
      {"not a repository", "", repo, "", false},
      {"no commit yet", "init -q", repo, "", true},
      {"a branch, from a folder below the top", "commit -q --allow-empty -m one && git checkout -q -b feature/x",
       repo + "/sub", "feature/x", true},
      {"a linked worktree's own branch", "worktree add -q ../wt -b other", home.Dir() + "/wt", "other", true},
      {"a branch only in packed-refs", "checkout -q -b packed && git pack-refs --all", repo, "packed", true},
      {"a branch that is a symbolic ref", "symbolic-ref refs/heads/alias refs/heads/feature/x && git symbolic-ref HEAD refs/heads/alias",
       repo, "feature/x", false},
      {"HEAD on a tag", "tag v1 && git symbolic-ref HEAD refs/tags/v1", repo, "", false},
      {"detached", "checkout -q --detach feature/x", repo, "", true},
      {"HEAD naming no branch git would take", "rev-parse HEAD > .git/x; printf 'ref: refs/heads/../../x\\n' > .git/HEAD",
       repo, "", false},
      {"a folder that is gone", "", home.Dir() + "/missing", "", false},
  };
  // No folder at all is no branch, as is a folder that does not exist further down.
  EXPECT_EQ(detectBranch(""), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The closing echo turns a failed setup into a stop here, before a wrong repository state can
    // be blamed on the detection.
    if (*c.setup) ASSERT_EQ(Git(repo, std::string(c.setup) + " && echo ok"), "ok\n");
    EXPECT_EQ(detectBranch(c.folder), c.want);
    if (std::filesystem::is_directory(c.folder)) {
      // Asks git itself, so the expected values in the table are checked too. An answer outside
      // refs/heads/, such as a tag or a plain HEAD, counts as no branch. Folders that do not exist
      // are left out, as git cannot run in them.
      const std::string full = Git(c.folder, "rev-parse --symbolic-full-name HEAD");
      EXPECT_EQ(c.want.empty() ? "" : "refs/heads/" + c.want + "\n", full.starts_with("refs/heads/") ? full : "");
    }
    if (c.withoutGit) {
      // PATH names only an empty folder here, so an answer that depended on starting git would
      // come back wrong.
      vorlan::testing::ScopedEnv path({"PATH=" + nogit});
      EXPECT_EQ(detectBranch(c.folder), c.want) << "read without git";
    }
  }
}

}  // namespace
}  // namespace vorlan::telemetry::sessionpersist
