/*
 * Drives the persistence layer from two sides: through a whole agent with its event bus, and
 * through a bare SessionPersistence whose host is a struct of plain values. Tests set up the
 * window, turn count and response chain by reference, replace the compaction step with a scripted
 * function, then compare the state left behind with the events published. The compaction step runs
 * under the loop that repeats passes, which runs under the forced compaction, so a script at the
 * bottom leaves the layers above it real. The guard tests add a second thread and use promises to
 * fix the moment at which a run meets a compaction.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/persistence_testing.h"
#include "agent/agent_test_home.h"
#include "agent/compaction/compaction_entry.h"
#include "agent/model/model_testing.h"
#include "agent/tool_sets_testing.h"
#include "agent/events/stream_emit.h"
#include "agent/session_controls_testing.h"
#include "base/json.h"

namespace vorlan::agent {

namespace {

// The window, its chain and the compaction record, through the
// session-controls door.
struct CompactionAccess {
  // These accessors hand out references into the live agent, so a test can assign through them and
  // a reference kept across a call shows the state after it. A test that needs the earlier window
  // must copy it first.
  static Window& window(Agent& a) { return SC::window(a); }
  static int64_t& turns(Agent& a) { return SC::turns(a); }
  static int64_t& lastCompactionFailTurn(Agent& a) { return SC::lastCompactionFailTurn(a); }
  static std::string& previousResponseID(Agent& a) { return SC::previousResponseID(a); }
  static std::string& previousResponseIDBeforeSnapshot(Agent& a) { return SC::previousResponseIDBeforeSnapshot(a); }
  static int64_t& serverSyncedWindowSize(Agent& a) { return SC::serverSyncedWindowSize(a); }
  static bool& statefulResponsesEnabled(Agent& a) { return SC::statefulResponsesEnabled(a); }
  static bool& trainingMode(Agent& a) { return SC::trainingMode(a); }
  static int64_t& maxContextTokens(Agent& a) { return SC::maxContextTokens(a); }
  static int64_t& preservedMessageCount(Agent& a) { return SC::preservedMessageCount(a); }
  static std::string& currentInstructions(Agent& a) { return SC::currentInstructions(a); }
  static std::shared_ptr<tokenizer::Tokenizer>& tokenizer(Agent& a) { return SC::tokenizer(a); }
  static void setLoadedToolNames(Agent& a, std::set<std::string> names) {
    ToolSetsTestAccess::setLoaded(a.Tools(), std::move(names));
  }

  // Gathers the same five inputs that the append path uses for its own counts, so an expected
  // token figure can be compared exactly. It points at the live window and borrows the tokenizer,
  // so build a new one after either has been replaced.
  static ContextAccounting accounting(Agent& a) {
    return ContextAccounting{&SC::window(a), SC::currentInstructions(a), SC::toolDefinitionTokens(a),
                             SC::tokenizer(a).get(), SC::maxContextTokens(a)};
  }
};


using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

WindowItem CompactionUser(const std::string& text) { return buildUserMessageItem(text, {}, {}); }
// A user message of about `tokens` estimated tokens (bytes / 4).
WindowItem Sized(int tokens, char fill = 'x') { return CompactionUser(std::string(static_cast<size_t>(tokens) * 4, fill)); }
// The fill letter changes with the index, so neighbouring items differ in text; it starts again at
// 'a' with the 27th item.
Window SizedWindow(int items, int tokensEach) {
  Window w;
  for (int i = 0; i < items; ++i) w.push_back(Sized(tokensEach, static_cast<char>('a' + i % 26)));
  return w;
}
WindowItem Summary(const std::string& text) { return CompactionUser("summary: " + text); }

// The length check comes first because the loop indexes b by a's size. Items are compared pair by
// pair in order, so the same items in another order do not match.
bool SameHandles(const Window& a, const Window& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].SameAs(b[i])) return false;
  }
  return true;
}

// Collects stream events under a mutex, since a forced compaction may publish from a second thread
// while the test thread reads. The subscription captures this object's address, so the log must
// stay in place for as long as the bus can deliver to it.
struct CompactionStreamLog {
  std::mutex mu;
  std::vector<StreamEvent> events;
  void Listen(const std::shared_ptr<EventBus>& bus) {
    bus->Subscribe("compaction-entry-test", [this](const base::Context&, const Event& e) {
      if (e.Kind != kEventStream) return;
      std::lock_guard lock(mu);
      events.push_back(e.StreamEvent());
    });
  }
  // Returns a copy made under the lock, so the helpers below can walk the events without holding
  // the mutex while more arrive.
  std::vector<StreamEvent> All() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& e : All()) out.push_back(e.Type);
    return out;
  }
  // Filters by prefix, so a test can state the exact order of compaction events without depending
  // on other stream events published in between.
  std::vector<std::string> CompactionTypes() {
    std::vector<std::string> out;
    for (const auto& t : Types()) {
      if (t.starts_with("compaction_")) out.push_back(t);
    }
    return out;
  }
  // Searches from the newest event backwards and returns a copy, or nullopt if the type was not
  // seen. Tests assert on the optional before they read its payload.
  std::optional<StreamEvent> Last(const std::string& type) {
    auto all = All();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->Type == type) return *it;
    }
    return std::nullopt;
  }
  void Clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
};

// Member order matters here: the agent is declared last, so it is destroyed first, while the log
// and bus it publishes to still exist. The destructor closes the agent before any member goes
// away.
struct Fixture {
  explicit Fixture(bool withBus = true) {
    std::vector<Option> options{WithSkipMCP(true)};
    if (withBus) {
      bus = std::make_shared<EventBus>();
      // The log subscribes before the agent is built, so it also catches what construction
      // publishes; the Clear after New drops those events, and each test starts from an empty log.
      log.Listen(bus);
      options.push_back(WithEventBus(bus));
    }
    agent = New(home.Workspace(), home.Load(), options);
    log.Clear();
  }
  ~Fixture() { agent->Close(); }
  Agent& a() { return *agent; }

  FakeHome home;
  std::shared_ptr<EventBus> bus;
  CompactionStreamLog log;
  AgentPtr agent;
};

// A compaction function scripted pass by pass; past the script it reports
// no compaction.
struct ScriptedCompaction {
  struct Pass {
    enum Kind { Compact, NoCompaction, Fail } kind = Compact;
    int drop = 0;  // items replaced by one summary item
    std::string summary;
  };
  std::vector<Pass> script;
  std::vector<Window> seen;

  // The returned function holds a pointer to this object, which must outlive the calls. Each call
  // records its window first, so the size of seen is the 1-based pass number: the second call
  // reads script[1] and a failure there says "pass 2 broke".
  CompactionFunc Func() {
    return [this](const base::Context&, const Window& w) -> base::Result<CompactionOutcome> {
      seen.push_back(w);
      if (seen.size() > script.size()) return CompactionOutcome{w, false, ""};
      const Pass& p = script[seen.size() - 1];
      if (p.kind == Pass::Fail) return base::Fail("pass {} broke", seen.size());
      if (p.kind == Pass::NoCompaction) return CompactionOutcome{w, false, ""};
      Window out{Summary(p.summary)};
      // Replaces the first drop items with one summary, so a pass changes the length by 1 - drop:
      // with drop 3, 20 items become 18, and with drop 1 the length stays the same. The window
      // must hold at least drop items.
      out.insert(out.end(), w.begin() + p.drop, w.end());
      return CompactionOutcome{out, true, p.summary};
    };
  }
};

// Reads each item's token count from its "t" member.
class ScriptedTokens : public TokenCounter {
 public:
  int64_t CountTokens(std::string_view text) const override { return static_cast<int64_t>(text.size()); }
  int64_t CountItemTokens(std::string_view item_json) const override {
    // An item without a "t" member counts as 0, and the text of the message plays no part. That
    // gives the tests exact totals, which an estimate from bytes would not.
    return Json::parse(item_json).value("t", 0);
  }
};
// Built verbatim so that the extra "t" member is still in the JSON the counter is given.
WindowItem T(int tokens) {
  return WindowItem::Verbatim(Json{{"type", "message"}, {"role", "user"}, {"content", "m"}, {"t", tokens}}.dump());
}
Window TWindow(std::vector<int> tokens) {
  Window w;
  for (int t : tokens) w.push_back(T(t));
  return w;
}

// A SessionPersistence of the test's own: the conversation, its sizes and
// the events published are the rig's, model access is over a session of
// plain values, and a save is the window and turn as they are.
struct PersistenceRig {
  FakeModelSession session;
  ModelAccess models{session};
  Window window;
  int64_t turns = 0;
  std::string previousResponseID;
  int64_t serverSyncedWindowSize = 0;
  int64_t lastCompactionFailTurn = 0;
  std::string previousResponseIDBeforeSnapshot;
  std::string instructions;
  std::string originalPrompt;
  int64_t preservedMessageCount = 0;
  std::shared_ptr<tokenizer::Tokenizer> tokenizer;
  int64_t toolDefinitionTokens = 0;
  int64_t maxContextTokens = 0;
  bool trainingMode = false;
  std::vector<StreamEvent> events;
  // Declared last because the host is built from the members above, which must exist by then. The
  // window and counters are shared with the part and not private to it, and the lambdas capture
  // this, so a rig must not be copied or moved.
  SessionPersistence part{PersistenceHost{
      window, turns, previousResponseID, serverSyncedWindowSize, lastCompactionFailTurn,
      previousResponseIDBeforeSnapshot, instructions, originalPrompt, preservedMessageCount, tokenizer,
      toolDefinitionTokens, maxContextTokens, models, session, trainingMode,
      [this](StreamEvent ev) { events.push_back(std::move(ev)); },
      [this](int64_t turn) {
        // Only the turn and the window are filled in; the other payload fields keep their
        // defaults, so the rig suits tests that do not look at them.
        WindowSavePayload p;
        p.Turn = turn;
        p.Window = window;
        return p;
      },
      [](int64_t) { return std::string("helper"); }, [] { return std::string(); },
      [] { return std::vector<ToolDefinition>{}; }}};
};

// ---- whether another pass is worth it ----

TEST(ShouldContinueLocalCompaction, GainAndTrigger) {
  ScriptedTokens counter;
  auto same = [](int n, int t) { return std::vector<int>(static_cast<size_t>(n), t); };
  auto with = [](std::vector<int> v, std::vector<int> tail) {
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const Window before = TWindow(same(12, 400));  // 4800
  // The window before totals 12 * 400 = 4800 tokens. Freeing 511 leaves 10 * 400 + 200 + 89 = 4289
  // and is too little; one token less, 4288, frees 512 and is enough, so the minimum gain is
  // inclusive. The "grew" case ends at 4801. The last two cases free far more than 512 but have
  // too few items outside the preserved head to split again.
  struct Case {
    const char* name;
    Window before, after;
    int64_t size;
    double threshold;
    int64_t overhead;
    int64_t preserved;
    bool want;
  } cases[] = {
      {"empty before", {}, TWindow(same(12, 100)), 4000, 0, 0, 0, false},
      {"empty after", before, {}, 4000, 0, 0, 0, false},
      {"grew", before, TWindow(with(same(11, 400), {401})), 4000, 0, 0, 0, false},
      {"unchanged", before, before, 4000, 0, 0, 0, false},
      {"freed 511", before, TWindow(with(same(10, 400), {200, 89})), 4000, 0, 0, 0, false},
      {"freed 512", before, TWindow(with(same(10, 400), {200, 88})), 4000, 0, 0, 0, true},
      {"freed plenty, still past 80%", before, TWindow(same(12, 300)), 4000, 0.8, 0, 0, true},
      {"freed plenty, below 80%", before, TWindow(same(12, 250)), 4000, 0.8, 0, 0, false},
      {"the overhead counts towards the trigger", before, TWindow(same(12, 250)), 4000, 0.8, 200, 0, true},
      {"no split point left in a short window", before, TWindow({100, 100, 100}), 4000, 0, 0, 0, false},
      {"the preserved head leaves no split point", before, TWindow(same(12, 100)), 4000, 0, 0, 10, false},
  };
  // With size 4000 and threshold 0.8 the trigger is 3200. After a pass, 12 * 300 = 3600 is past it
  // and asks for another, while 12 * 250 = 3000 is below it and stops. An overhead of 200 lifts
  // 3000 to exactly 3200, which continues, so reaching the trigger is enough.
  for (const auto& c : cases) {
    EXPECT_EQ(shouldContinueLocalCompaction(c.before, c.after, c.size, &counter, c.preserved, c.threshold,
                                            c.overhead),
              c.want)
        << c.name;
  }
}

TEST(ShouldContinueLocalCompaction, WithoutATokenizerCountsBytes) {
  const Window before = SizedWindow(12, 400);
  // At four bytes a token, going from 400 to 300 tokens an item frees about 1200 over twelve
  // items, well past the minimum of 512. Going to 390 frees only about 120, so the next call
  // expects no further pass.
  EXPECT_TRUE(shouldContinueLocalCompaction(before, SizedWindow(12, 300), 4000, nullptr, 0, 0, 0));
  EXPECT_FALSE(shouldContinueLocalCompaction(before, SizedWindow(12, 390), 4000, nullptr, 0, 0, 0));
}

// ---- the local loop ----

TEST(LocalCompactionLoop, WithoutAFunctionNothingHappens) {
  PersistenceRig r;
  const Window w = SizedWindow(6, 100);
  // A null compaction function is accepted: the caller gets its own window back with zero passes
  // and no error, and nothing is published.
  auto got = r.part.CompactWindowLocallyUntilStable(base::Context::Background(), w, 1000, 0, nullptr, 0);
  EXPECT_TRUE(SameHandles(got.window, w));
  EXPECT_FALSE(got.compacted);
  EXPECT_EQ(got.passes, 0);
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(r.events.empty());
}

// Each row scripts the passes and states how often the function is called, how many passes count,
// and what is left. The two differ when the last call fails or finds nothing to compact: it was
// made, but it is not a pass.
TEST(LocalCompactionLoop, PassesFailuresAndProgress) {
  using P = ScriptedCompaction::Pass;
  // Two small items, then 18 large ones: dropping one small item frees
  // under 512 tokens, dropping three frees over 1000.
  Window original = SizedWindow(2, 100);
  // The total is about 2 * 100 + 18 * 1000 = 18200 tokens. Dropping three items removes both small
  // ones and one large one, about 1200, and leaves 17 large items plus a summary. In the row with
  // threshold 0.8 and size 22500 the trigger is 18000, so the roughly 17000 left end the loop
  // after one pass.
  for (const auto& item : SizedWindow(18, 1000)) original.push_back(item);
  struct Case {
    const char* name;
    std::vector<P> script;
    double threshold;
    int64_t size;
    size_t calls;
    int64_t passes;
    bool compacted;
    std::string summary;
    size_t windowSize;  // 0: the original window, same handles
    std::optional<std::string> err;
    std::vector<std::string> progress;
  } cases[] = {
      {"one pass, then nothing more to compact",
       {{P::Compact, 3, "first"}, {P::NoCompaction}},
       0,
       100000,
       2,
       1,
       true,
       "first",
       18,
       std::nullopt,
       {"Compacting context: stabilizing window (pass 2/3)..."}},
      {"a first-pass failure is returned with the original window",
       {{P::Fail}},
       0,
       100000,
       1,
       0,
       false,
       "",
       0,
       "pass 1 broke",
       {}},
      {"a second-pass failure keeps the first pass",
       {{P::Compact, 3, "first"}, {P::Fail}},
       0,
       100000,
       2,
       1,
       true,
       "first",
       18,
       std::nullopt,
       {"Compacting context: stabilizing window (pass 2/3)..."}},
      {"never more than three passes; the last non-blank summary wins",
       {{P::Compact, 3, "first"}, {P::Compact, 3, "second"}, {P::Compact, 3, "  "}, {P::Compact, 3, "fourth"}},
       0,
       100000,
       3,
       3,
       true,
       "second",
       14,
       std::nullopt,
       {"Compacting context: stabilizing window (pass 2/3)...",
        "Compacting context: stabilizing window (pass 3/3)..."}},
      {"a pass freeing under 512 tokens ends the loop",
       {{P::Compact, 1, "small"}, {P::Compact, 3, "never"}},
       0,
       100000,
       1,
       1,
       true,
       "small",
       20,
       std::nullopt,
       {}},
      {"a pass that brings the window under the trigger ends the loop",
       {{P::Compact, 3, "enough"}, {P::Compact, 3, "never"}},
       0.8,
       22500,
       1,
       1,
       true,
       "enough",
       18,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    PersistenceRig r;  // no tokenizer: bytes / 4, as the sizes above assume
    ::testing::internal::CaptureStderr();
    ScriptedCompaction fn{c.script, {}};
    auto got =
        r.part.CompactWindowLocallyUntilStable(base::Context::Background(), original, c.size, 0, fn.Func(), c.threshold);
    // Ends the capture begun at the top of this iteration. GoogleTest allows one stderr capture at
    // a time, so each row must close its own before the next begins.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fn.seen.size(), c.calls) << c.name;
    EXPECT_EQ(got.passes, c.passes) << c.name;
    EXPECT_EQ(got.compacted, c.compacted) << c.name;
    EXPECT_EQ(got.summary, c.summary) << c.name;
    // Zero stands for the untouched window, so the check is on the items themselves and not just
    // on their number. An outcome with no successful pass must not hand back a rebuilt window.
    if (c.windowSize == 0) {
      EXPECT_TRUE(SameHandles(got.window, original)) << c.name;
    } else {
      EXPECT_EQ(got.window.size(), c.windowSize) << c.name;
    }
    // Only a failure of the first pass comes back as an error. Once one pass has succeeded its
    // result is kept, and a later failure shows up only in the log, which is checked further down.
    EXPECT_EQ(got.err ? std::optional<std::string>(got.err->Message()) : std::nullopt, c.err) << c.name;
    // Every event must be a progress event, so the loop itself publishes no started or complete
    // event. The text announces the pass about to run, which is why a single pass has none and
    // three passes have two.
    std::vector<std::string> progress;
    for (const auto& e : r.events) {
      EXPECT_EQ(e.Type, kStreamEventCompactionProgress) << c.name;
      progress.push_back(e.CompactionProgress);
    }
    EXPECT_EQ(progress, c.progress) << c.name;
    // Each pass works on the window the one before produced.
    for (size_t i = 1; i < fn.seen.size(); ++i) EXPECT_EQ(fn.seen[i].size(), fn.seen[i - 1].size() - 2) << c.name;
    if (std::string(c.name).starts_with("a second-pass failure")) {
      EXPECT_THAT(logged, HasSubstr("compaction stabilization stopped after 1 pass(es): pass 2 broke"));
    } else {
      EXPECT_THAT(logged, ::testing::Not(HasSubstr("compaction stabilization stopped")));
    }
  }
}

TEST(LocalCompactionLoop, NoProgressEventsWithoutABus) {
  Fixture f(/*withBus=*/false);
  using P = ScriptedCompaction::Pass;
  ScriptedCompaction fn{{{P::Compact, 3, "a"}, {P::Compact, 3, "b"}, {P::Compact, 3, "c"}}, {}};
  // A threshold of 0 sets no size at which to stop, so only the gain, the split point and the
  // limit of three passes can end the loop. Each pass here drops three items of about 1000 tokens,
  // so all three run without a bus to report to.
  auto got = f.a().Persistence().CompactWindowLocallyUntilStable(base::Context::Background(), SizedWindow(20, 1000),
                                                                 100000, 0, fn.Func(), 0);
  EXPECT_EQ(got.passes, 3);
  EXPECT_TRUE(f.log.All().empty());
}

// ---- persistence events ----

TEST(PersistenceEvents, WindowSaveSyncAndSnapshot) {
  Fixture f;
  CompactionAccess::window(f.a()) = {CompactionUser("one"), CompactionUser("two")};
  // The turn count is 4 while the emit calls below pass 7, 8, 9 and 11, so a payload that mixed up
  // the turn it was given with the turns since the last compaction would fail.
  CompactionAccess::turns(f.a()) = 4;
  CompactionAccess::previousResponseID(f.a()) = "resp_live";
  CompactionAccess::serverSyncedWindowSize(f.a()) = 2;
  // Given out of order on purpose. The names pass through a std::set, and the snapshot further
  // down must list them sorted.
  CompactionAccess::setLoadedToolNames(f.a(), {"zeta", "alpha", "mid"});

  // Server-side state not in use: no sync event.
  CompactionAccess::statefulResponsesEnabled(f.a()) = false;
  f.a().Persistence().EmitSyncAPISession(7);
  EXPECT_TRUE(f.log.All().empty());

  f.a().Persistence().EmitWindowSave(7);
  auto save = f.log.Last(kStreamEventWindowSave);
  ASSERT_TRUE(save && save->WindowSave);
  EXPECT_EQ(save->WindowSave->Turn, 7);
  EXPECT_EQ(save->WindowSave->TurnsSinceCompaction, 4);
  EXPECT_TRUE(SameHandles(save->WindowSave->Window, CompactionAccess::window(f.a())));

  CompactionAccess::statefulResponsesEnabled(f.a()) = true;
  f.a().Persistence().EmitSyncAPISession(8);
  auto sync = f.log.Last(kStreamEventSyncAPISession);
  ASSERT_TRUE(sync && sync->SyncAPISession);
  EXPECT_EQ(sync->SyncAPISession->Turn, 8);
  EXPECT_EQ(sync->SyncAPISession->PreviousResponseID, "resp_live");
  EXPECT_EQ(sync->SyncAPISession->ServerSyncedWindowSize, 2);

  CompactionAccess::previousResponseID(f.a()) = "  ";
  f.log.Clear();
  f.a().Persistence().EmitSyncAPISession(9);
  EXPECT_TRUE(f.log.All().empty()) << "a blank response id is no server-side state";

  CompactionAccess::previousResponseID(f.a()) = "resp_live";
  // The id passed in differs from the live "resp_live", which shows that the snapshot records its
  // argument. The call also stores that id in the agent as the one from before the snapshot, and
  // the payload's synced size is 0 although the agent still holds 2.
  f.a().Persistence().EmitCompactionSnapshot(11, "resp_given");
  auto snap = f.log.Last(kStreamEventCompactionSnapshot);
  ASSERT_TRUE(snap && snap->CompactionSnapshot);
  const WindowSavePayload& p = *snap->CompactionSnapshot;
  EXPECT_EQ(p.Turn, 11);
  EXPECT_EQ(p.TurnsSinceCompaction, 4);
  EXPECT_EQ(p.PreviousResponseID, "resp_given");
  EXPECT_EQ(p.PreviousResponseIDBeforeSnapshot, "resp_given");
  EXPECT_EQ(p.ServerSyncedWindowSize, 0);
  EXPECT_THAT(p.LoadedToolNames, ElementsAre("alpha", "mid", "zeta"));
  EXPECT_EQ(CompactionAccess::previousResponseIDBeforeSnapshot(f.a()), "resp_given");
  // A copy: later changes to the window leave the snapshot alone.
  CompactionAccess::window(f.a()).push_back(CompactionUser("three"));
  EXPECT_EQ(p.Window.size(), 2u);
}

// ---- a response carrying a compaction ----

responses::Response ResponseWith(const std::vector<Json>& output, const std::string& id = "resp_2") {
  Json body = {{"id", id}, {"object", "response"}, {"status", "completed"}, {"output", output}};
  // The body is serialized and parsed again, so the tests work on a response as the real parser
  // builds it, not on fields set by hand.
  auto r = responses::ParseResponse(body.dump());
  EXPECT_TRUE(r) << r.error().Message();
  return *r;
}
// The extra level of braces in content makes it an array with one object in it. Json::array() is
// spelled out because an empty pair of braces would give null.
Json AssistantOut(const std::string& text) {
  return {{"type", "message"},
          {"id", "msg_" + text},
          {"role", "assistant"},
          {"status", "completed"},
          {"content", {{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}}}};
}
Json CompactionOut(const std::string& content) {
  return {{"type", "compaction"}, {"id", "cmp"}, {"content", content}};
}

TEST(ResponseAppend, AbsentOrPlainResponses) {
  Fixture f;
  CompactionAccess::window(f.a()) = {CompactionUser("q")};
  // A null response returns before anything is touched, so the window keeps its single item. The
  // plain response below takes the other path: the window grows by its one message, while the turn
  // count stays at 3 and no event is published.
  f.a().Persistence().AppendAssistantResponseAndHandleCompaction(nullptr, 1);
  EXPECT_EQ(CompactionAccess::window(f.a()).size(), 1u);

  auto plain = ResponseWith({AssistantOut("a")});
  CompactionAccess::turns(f.a()) = 3;
  f.a().Persistence().AppendAssistantResponseAndHandleCompaction(&plain, 1);
  ASSERT_EQ(CompactionAccess::window(f.a()).size(), 2u);
  EXPECT_TRUE(isAssistantMessageItem(CompactionAccess::window(f.a())[1]));
  EXPECT_EQ(CompactionAccess::turns(f.a()), 3);
  EXPECT_TRUE(f.log.All().empty());
}

// Three items are in the window and the response adds two, a compaction and an answer, which makes
// five for a moment. The cut falls at the compaction item, the fourth, so two remain. The counts
// reported are 3 before and 2 after; the five are never reported.
TEST(ResponseAppend, ACompactionItemCutsTheWindowAfterASnapshot) {
  Fixture f;
  const Window before = {CompactionUser("first question"), WindowItem::Verbatim(AssistantOut("old").dump()),
                         CompactionUser("second question")};
  CompactionAccess::window(f.a()) = before;
  CompactionAccess::turns(f.a()) = 5;
  CompactionAccess::lastCompactionFailTurn(f.a()) = 2;
  CompactionAccess::previousResponseID(f.a()) = "resp_1";
  // Counted before the call, because afterwards the agent's window is the cut one and this figure
  // could no longer be taken from it.
  const int64_t beforeTokens = contextRequestTokenCount(CompactionAccess::accounting(f.a()), before);

  auto resp = ResponseWith({CompactionOut("what happened so far"), AssistantOut("answer")});
  f.a().Persistence().AppendAssistantResponseAndHandleCompaction(&resp, 6);

  EXPECT_THAT(f.log.Types(), ElementsAre(kStreamEventCompactionStarted, kStreamEventCompactionSnapshot,
                                         kStreamEventCompactionComplete));
  const Window& now = CompactionAccess::window(f.a());
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].Type(), "compaction");
  EXPECT_TRUE(isAssistantMessageItem(now[1]));
  EXPECT_EQ(CompactionAccess::turns(f.a()), 0);
  EXPECT_EQ(CompactionAccess::lastCompactionFailTurn(f.a()), 0);

  auto snap = f.log.Last(kStreamEventCompactionSnapshot);
  ASSERT_TRUE(snap && snap->CompactionSnapshot);
  EXPECT_EQ(snap->CompactionSnapshot->Turn, 6);
  EXPECT_EQ(snap->CompactionSnapshot->TurnsSinceCompaction, 5);
  EXPECT_EQ(snap->CompactionSnapshot->PreviousResponseID, "resp_1");
  // Holds only if the snapshot is published before the new window is assigned, since the payload
  // is filled from the window as it stands at that moment.
  EXPECT_TRUE(SameHandles(snap->CompactionSnapshot->Window, before)) << "the window before this response";

  auto done = f.log.Last(kStreamEventCompactionComplete);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->CompactionBeforeMessages, 3);
  EXPECT_EQ(done->CompactionBeforeTokens, beforeTokens);
  EXPECT_EQ(done->CompactionAfterMessages, 2);
  EXPECT_EQ(done->CompactionAfterTokens, contextRequestTokenCount(CompactionAccess::accounting(f.a()), now));
  // Plain content gets a "## Summary" heading in front. Content that already starts with a heading
  // stays as it is, as the first case of the next test shows.
  EXPECT_EQ(done->CompactionSummary, "## Summary\nwhat happened so far");
}

// The summary taken from the response wins unless it trims to nothing; then the one found by the
// cut is used. With "earlier" followed by a blank item the window is cut at the blank one, yet the
// event still reports "earlier". If both are blank the event is still published, with an empty
// summary.
TEST(ResponseAppend, SummaryChoice) {
  struct Case {
    const char* name;
    std::vector<Json> output;
    std::string want;
  } cases[] = {
      {"the response's summary", {CompactionOut("## Kept\nstate"), AssistantOut("a")}, "## Kept\nstate"},
      {"a later blank item does not hide the response's summary",
       {CompactionOut("earlier"), CompactionOut("  "), AssistantOut("a")},
       "## Summary\nearlier"},
      {"blank everywhere", {CompactionOut(" "), AssistantOut("a")}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    CompactionAccess::window(f.a()) = {CompactionUser("q")};
    auto resp = ResponseWith(c.output);
    f.a().Persistence().AppendAssistantResponseAndHandleCompaction(&resp, 1);
    auto done = f.log.Last(kStreamEventCompactionComplete);
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(done->CompactionSummary, c.want) << c.name;
  }
}

// ---- forced compaction ----

struct ForcedFixture : Fixture {
  ForcedFixture() {
    CompactionAccess::window(a()) = SizedWindow(10, 100);
    CompactionAccess::turns(a()) = 4;
    CompactionAccess::previousResponseID(a()) = "resp_9";
    CompactionAccess::serverSyncedWindowSize(a()) = 10;
    CompactionAccess::maxContextTokens(a()) = 50000;
    CompactionAccess::currentInstructions(a()) = "You are the assistant.";
  }
  // Scripts the compaction step under the agent's compaction function.
  void Script(std::function<base::Result<CompactionOutcome>(const Window&)> step) {
    // Replaces only the innermost step, so the guard, the events, the pass loop and the reset of
    // the server state all run as usual. The function captures the fixture and records the inputs
    // of each call, so an empty list proves the step was not reached.
    SessionPersistenceTestAccess::compactContextOverride(a().Persistence()) =
        [this, step](const base::Context&, const Window& w, const CompactionInputs& in) {
          inputs.push_back(in);
          return step(w);
        };
  }
  std::vector<CompactionInputs> inputs;
};

// Needs at least three items, since it steps back three from the end. Ten items become four, and
// four become four again, so running it twice gives the same length as running it once.
base::Result<CompactionOutcome> KeepLastThree(const Window& w) {
  Window out{Summary("forced")};
  out.insert(out.end(), w.end() - 3, w.end());
  return CompactionOutcome{out, true, "forced summary"};
}

TEST(ForceCompaction, RefusedInTrainingModeAndSilentOnAnEmptyWindow) {
  ForcedFixture f;
  // The refusal in training mode comes back as an error before any started event. An empty window
  // is different: the call succeeds, but again with no events and without reaching the scripted
  // step.
  CompactionAccess::trainingMode(f.a()) = true;
  auto refused = f.a().Persistence().ForceCompaction(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "compaction disabled in training mode");
  EXPECT_TRUE(f.log.All().empty());

  CompactionAccess::trainingMode(f.a()) = false;
  CompactionAccess::window(f.a()).clear();
  f.Script(KeepLastThree);
  EXPECT_TRUE(f.a().Persistence().ForceCompaction(base::Context::Background()));
  EXPECT_TRUE(f.log.All().empty());
  EXPECT_TRUE(f.inputs.empty());
}

TEST(ForceCompaction, CompactsThenResetsTheServerState) {
  ForcedFixture f;
  CompactionAccess::tokenizer(f.a()) = nullptr;
  const Window before = CompactionAccess::window(f.a());
  f.Script(KeepLastThree);
  ASSERT_TRUE(f.a().Persistence().ForceCompaction(base::Context::Background()));

  EXPECT_THAT(f.log.CompactionTypes(), ElementsAre(kStreamEventCompactionStarted, kStreamEventCompactionSnapshot,
                                                   kStreamEventCompactionComplete));
  ASSERT_EQ(CompactionAccess::window(f.a()).size(), 4u);
  EXPECT_EQ(CompactionAccess::turns(f.a()), 0);
  // The replaced window no longer matches what the server holds under "resp_9", so the chain id
  // and the synced size have to be cleared together. The old id survives in the snapshot, which is
  // checked below.
  EXPECT_EQ(CompactionAccess::previousResponseID(f.a()), "");
  EXPECT_EQ(CompactionAccess::serverSyncedWindowSize(f.a()), 0);

  auto snap = f.log.Last(kStreamEventCompactionSnapshot);
  ASSERT_TRUE(snap && snap->CompactionSnapshot);
  EXPECT_EQ(snap->CompactionSnapshot->Turn, 4);
  EXPECT_EQ(snap->CompactionSnapshot->PreviousResponseID, "resp_9");
  EXPECT_TRUE(SameHandles(snap->CompactionSnapshot->Window, before));

  auto done = f.log.Last(kStreamEventCompactionComplete);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->CompactionBeforeMessages, 10);
  EXPECT_EQ(done->CompactionAfterMessages, 4);
  // Without a tokenizer neither side is counted.
  EXPECT_EQ(done->CompactionBeforeTokens, 0);
  EXPECT_EQ(done->CompactionAfterTokens, 0);
  EXPECT_EQ(done->CompactionSummary, "forced summary");

  // The compaction ran with threshold 0 at the agent's context size; the
  // 10 -> 4 pass freed well over 512 tokens, but four items leave no split.
  ASSERT_EQ(f.inputs.size(), 1u);
  EXPECT_EQ(f.inputs[0].threshold, 0);
  EXPECT_EQ(f.inputs[0].contextWindowSize, 50000);
  EXPECT_EQ(f.inputs[0].keepFraction, 0.65);
  // The overhead covers the instructions and the next request's tools.
  EXPECT_GT(f.inputs[0].overheadTokens, estimateOverheadTokens("You are the assistant.", {}, nullptr));
  EXPECT_FALSE(f.inputs[0].model.empty());
}

TEST(ForceCompaction, CountsTokensWithATokenizer) {
  ForcedFixture f;
  CompactionAccess::tokenizer(f.a()) = tokenizer::Tokenizer::New("gpt-4o");
  const int64_t beforeTokens =
      contextRequestTokenCount(CompactionAccess::accounting(f.a()), CompactionAccess::window(f.a()));
  f.Script(KeepLastThree);
  ASSERT_TRUE(f.a().Persistence().ForceCompaction(base::Context::Background()));
  auto done = f.log.Last(kStreamEventCompactionComplete);
  ASSERT_TRUE(done);
  EXPECT_GT(beforeTokens, 0);
  EXPECT_EQ(done->CompactionBeforeTokens, beforeTokens);
  // By now the agent's window is the compacted one, so the same count made here must equal the
  // figure in the event.
  EXPECT_EQ(done->CompactionAfterTokens,
            contextRequestTokenCount(CompactionAccess::accounting(f.a()), CompactionAccess::window(f.a())));
  EXPECT_LT(done->CompactionAfterTokens, done->CompactionBeforeTokens);
}

TEST(ForceCompaction, NothingCompactedOrAFailureClosesWithAnEmptyComplete) {
  struct Case {
    const char* name;
    std::function<base::Result<CompactionOutcome>(const Window&)> step;
    bool responseCompact;
    std::optional<std::string> err;
  } cases[] = {
      {"nothing to compact", [](const Window& w) -> base::Result<CompactionOutcome> {
         return CompactionOutcome{w, false, ""};
       },
       false, std::nullopt},
      {"the compaction failed",
       [](const Window&) -> base::Result<CompactionOutcome> { return base::Fail("summary model unreachable"); },
       false, "summary model unreachable"},
      {"the provider's endpoint without credentials", KeepLastThree, true,
       "inference base URL is not configured"},
  };
  for (const auto& c : cases) {
    ForcedFixture f;
    const Window before = CompactionAccess::window(f.a());
    // In the last row the provider's endpoint is switched on and fails for lack of a base URL.
    // That error is returned as it is, and the scripted step is not used as a fallback, which the
    // final check of the loop confirms.
    SessionPersistenceTestAccess::enableResponseCompact(f.a().Persistence()) = c.responseCompact;
    f.Script(c.step);
    auto got = f.a().Persistence().ForceCompaction(base::Context::Background());
    EXPECT_EQ(got ? std::nullopt : std::optional<std::string>(got.error().Message()), c.err) << c.name;
    // Once started has been published a complete event must follow on every path, or a listener
    // would wait for its end. No snapshot appears because the session was not changed, and the
    // zero counts with an empty summary tell this ending from a real compaction.
    EXPECT_THAT(f.log.CompactionTypes(),
                ElementsAre(kStreamEventCompactionStarted, kStreamEventCompactionComplete))
        << c.name;
    auto done = f.log.Last(kStreamEventCompactionComplete);
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(done->CompactionBeforeMessages, 0) << c.name;
    EXPECT_EQ(done->CompactionAfterMessages, 0) << c.name;
    EXPECT_EQ(done->CompactionSummary, "") << c.name;
    EXPECT_TRUE(SameHandles(CompactionAccess::window(f.a()), before)) << c.name;
    EXPECT_EQ(CompactionAccess::turns(f.a()), 4) << c.name;
    EXPECT_EQ(CompactionAccess::previousResponseID(f.a()), "resp_9") << c.name;
    if (c.responseCompact) EXPECT_TRUE(f.inputs.empty()) << c.name;
  }
}

// ---- the run guard ----

TEST(RunGuard, ForcedCompactionIsRefusedWhileARunHoldsIt) {
  ForcedFixture f;
  f.Script(KeepLastThree);
  {
    runGuard run = f.a().Persistence().EnterRun();
    auto refused = f.a().Persistence().ForceCompaction(base::Context::Background());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "cannot compact while a run is in progress");
    EXPECT_TRUE(f.log.All().empty());
    EXPECT_TRUE(f.inputs.empty());
    EXPECT_EQ(CompactionAccess::window(f.a()).size(), 10u);

    // A moved guard still holds; releasing it early lets compaction in.
    runGuard moved = std::move(run);
    // Moving takes the shared state out of run, so only the new guard can lower the run count.
    // Without that the count would drop twice for a single EnterRun.
    EXPECT_FALSE(run.held());
    EXPECT_FALSE(f.a().Persistence().ForceCompaction(base::Context::Background()));
    moved.release();
  }
  EXPECT_TRUE(f.a().Persistence().ForceCompaction(base::Context::Background()));
  EXPECT_EQ(CompactionAccess::window(f.a()).size(), 4u);
}

TEST(RunGuard, ARunStartingMidCompactionCancelsItAndWaits) {
  ForcedFixture f;
  const Window before = CompactionAccess::window(f.a());
  std::promise<void> started;
  std::atomic<bool> sawCancel{false};
  SessionPersistenceTestAccess::compactContextOverride(f.a().Persistence()) =
      [&](const base::Context& ctx, const Window& w, const CompactionInputs&) -> base::Result<CompactionOutcome> {
    started.set_value();
    ctx.Wait();  // a summary request in flight until the context ends
    sawCancel = true;
    // A compaction that finishes its work anyway must not land.
    return KeepLastThree(w);
  };
  base::Result<void> forced;
  std::thread desktop([&] { forced = f.a().Persistence().ForceCompaction(base::Context::Background()); });
  // Waits until the compaction is inside its step, so that EnterRun is sure to find it in progress
  // and takes the cancelling path.
  started.get_future().wait();

  // EnterRun counts itself in first, then cancels, then waits for the compaction to finish. The
  // step blocks on a background context that nothing else ends, so without the cancel both threads
  // would hang here.
  runGuard run = f.a().Persistence().EnterRun();
  // enterRun returns only once the compaction is over.
  EXPECT_TRUE(sawCancel);
  // The join must come before forced is read, since the other thread writes it.
  desktop.join();
  ASSERT_FALSE(forced);
  // The step returned a good outcome, yet the call reports a cancellation: the run's claim
  // overrides a result that arrives late. The window, turn count and chain id checked below must
  // therefore be the old ones.
  EXPECT_TRUE(forced.error().Is(base::kCanceled)) << forced.error().Message();
  EXPECT_TRUE(SameHandles(CompactionAccess::window(f.a()), before));
  EXPECT_EQ(CompactionAccess::turns(f.a()), 4);
  EXPECT_EQ(CompactionAccess::previousResponseID(f.a()), "resp_9");
  EXPECT_THAT(f.log.CompactionTypes(), ElementsAre(kStreamEventCompactionStarted, kStreamEventCompactionComplete));
  EXPECT_EQ(f.log.Last(kStreamEventCompactionComplete)->CompactionAfterMessages, 0);

  // While the run holds the guard, another forced compaction is refused.
  auto refused = f.a().Persistence().ForceCompaction(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot compact while a run is in progress");
}

TEST(RunGuard, RunStreamingCancelsAForcedCompactionInProgress) {
  ForcedFixture f;
  const Window before = CompactionAccess::window(f.a());
  std::promise<void> started;
  std::atomic<bool> compactionOver{false};
  SessionPersistenceTestAccess::compactContextOverride(f.a().Persistence()) =
      [&](const base::Context& ctx, const Window& w, const CompactionInputs&) -> base::Result<CompactionOutcome> {
    started.set_value();
    ctx.Wait();
    compactionOver = true;
    return KeepLastThree(w);
  };
  base::Result<void> forced;
  std::thread desktop([&] { forced = f.a().Persistence().ForceCompaction(base::Context::Background()); });
  started.get_future().wait();
  // A run with an empty prompt ends in its preparation, after taking the
  // guard: the compaction is over by then and left the window alone.
  auto [text, err] = f.a().RunStreaming(base::Context::Background(), "", "", {});
  EXPECT_TRUE(compactionOver);
  desktop.join();
  ASSERT_FALSE(forced);
  EXPECT_TRUE(forced.error().Is(base::kCanceled)) << forced.error().Message();
  EXPECT_TRUE(SameHandles(CompactionAccess::window(f.a()), before));
  EXPECT_EQ(CompactionAccess::previousResponseID(f.a()), "resp_9");
  // Once the run is over, a forced compaction is allowed again.
  f.Script(KeepLastThree);
  // The earlier step has to be replaced before this call, because setting its promise a second
  // time would throw. The call succeeding shows that RunStreaming gave its hold back even though
  // the run ended early.
  EXPECT_TRUE(f.a().Persistence().ForceCompaction(base::Context::Background()));
  EXPECT_EQ(CompactionAccess::window(f.a()).size(), 4u);
}

TEST(RunGuard, ForcedCompactionsTakeTurns) {
  ForcedFixture f;
  std::promise<void> firstStarted, releaseFirst;
  std::shared_future<void> release = releaseFirst.get_future().share();
  std::atomic<int> calls{0};
  SessionPersistenceTestAccess::compactContextOverride(f.a().Persistence()) = [&](const base::Context&, const Window& w,
                                              const CompactionInputs&) -> base::Result<CompactionOutcome> {
    // fetch_add returns the value before the increment, so exactly one call sees 0 and blocks. The
    // other passes straight through and does not set the promise again.
    if (calls.fetch_add(1) == 0) {
      firstStarted.set_value();
      release.wait();
    }
    return KeepLastThree(w);
  };
  base::Result<void> first, second;
  std::thread a([&] { first = f.a().Persistence().ForceCompaction(base::Context::Background()); });
  firstStarted.get_future().wait();
  std::thread b([&] { second = f.a().Persistence().ForceCompaction(base::Context::Background()); });
  // The second thread may find the first still compacting or already done; the expectations hold
  // for both. Unlike a run in progress, another forced compaction is waited for and not answered
  // with an error, so both calls must succeed.
  releaseFirst.set_value();
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(calls.load(), 2);
  // The second worked on the first one's result.
  EXPECT_EQ(CompactionAccess::window(f.a()).size(), 4u);
}

// ---- squashing checkpoints ----

class PlainCreator : public checkpoint::CheckpointCreator {
 public:
  // Succeeds with an empty result, and the class leaves out the squashing interface. A store like
  // this is therefore present but cannot squash, which has an error message of its own.
  base::Result<checkpoint::CheckpointResult> CreateCheckpoint(const std::vector<std::string>&, int64_t,
                                                              const std::string&, const std::string&,
                                                              const std::string&) override {
    return checkpoint::CheckpointResult{};
  }
  void RecordFileChange(const std::string&, const std::string&, bool) override {}
  void RecordFileDeletion(const std::string&) override {}
};

// Adds the squashing interface to the plain store, and that is what turns the refusal into a
// squash. The arguments are recorded before the fail flag is looked at, so a failing call is
// recorded as well.
class SquashingCreator : public PlainCreator, public CheckpointSquasher {
 public:
  base::Result<std::string> SquashCheckpoints(const std::string& summary, const std::string& detail) override {
    calls.emplace_back(summary, detail);
    if (fail) return base::Fail("git squash failed");
    return std::string("squashed-sha");
  }
  std::vector<std::pair<std::string, std::string>> calls;
  bool fail = false;
};

TEST(SquashCheckpoints, NeedsAManagerThatCanSquash) {
  Fixture f;
  CompactionAccess::window(f.a()) = {CompactionUser("make the change"),
                           WindowItem::Verbatim(AssistantOut("made").dump())};
  // No store is set yet, which is told apart from a store that cannot squash. The checks then move
  // through a plain store, a squashing one and one that fails.
  auto none = f.a().Checkpoints().Squash();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "commit history is not enabled for this session");

  f.a().Checkpoints().SetStore(std::make_shared<PlainCreator>());
  auto plain = f.a().Checkpoints().Squash();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "this session does not support squashing commits");

  auto squasher = std::make_shared<SquashingCreator>();
  f.a().Checkpoints().SetStore(squasher);
  auto got = f.a().Checkpoints().Squash();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "squashed-sha");
  ASSERT_EQ(squasher->calls.size(), 1u);
  // The squash is given the summary of the whole conversation, built from the window set above,
  // which is why it contains the user's text. The detail argument is left empty.
  EXPECT_EQ(squasher->calls[0].first, f.a().Checkpoints().FullConversationSummary());
  EXPECT_THAT(squasher->calls[0].first, HasSubstr("make the change"));
  EXPECT_EQ(squasher->calls[0].second, "");

  squasher->fail = true;
  auto failed = f.a().Checkpoints().Squash();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "git squash failed");
}

}  // namespace
}  // namespace vorlan::agent
