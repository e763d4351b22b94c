/*
 * Sends stream events to the engine over a bus and checks the HTTP requests that reach a scripted
 * account service. Payload builds a save, Emit puts it into an event, and RequestsTo reads back
 * what the server received. Routes are set up before the events that need them, since the requests
 * run on the emitting thread. One group of tests counts registrations, checkpoints and end calls
 * under races, repeats and failures; the other compares request bodies and helper results with
 * exact text.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gostr.h"
#include "telemetry/sessionpersist/internal.h"
#include "telemetry/sessionpersist/remote_test_support.h"

namespace vorlan::telemetry::sessionpersist {
namespace {

using agent::Share;
using agent::StreamEvent;
using agent::WindowItem;
using testing::Shell;
using vorlan::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A failed command gives "<failed>" instead of an empty string, so it shows up in a comparison of
// hashes. Error output is thrown away.
std::string GitIn(const std::string& dir, const std::string& args) {
  return base::TrimSpace(Shell("cd '" + dir + "' && git " + args + " 2>/dev/null").value_or("<failed>"));
}

// The empty commit is needed because HEAD has no hash to resolve before the first one. Its hash is
// returned for the expected bodies.
std::string InitRepo(const std::string& dir) {
  GitIn(dir, "init -q");
  GitIn(dir, "commit -q --allow-empty -m first");
  return GitIn(dir, "rev-parse HEAD");
}

// Two calls with equal arguments describe the same state to the engine, while another turn changes
// the checkpoint key. The blanks around the model check trimming. No title is set, so the expected
// title has to come from the user message in the window.
agent::Shared<agent::WindowSavePayload> Payload(int64_t turn, std::string responseID = "resp-1") {
  agent::WindowSavePayload p;
  p.Turn = turn;
  p.TurnsSinceCompaction = turn;
  p.ServerSyncedWindowSize = 3;
  p.Model = " gpt-x ";
  p.PreviousResponseID = std::move(responseID);
  p.Window = {WindowItem::Verbatim(R"({"role":"user","content":"Fix the build please"})")};
  return Share(std::move(p));
}

class RemoteSyncTest : public testing::AccountServiceFixture {
 protected:
  // Fills the one member that belongs to the event type and leaves the others empty. The types are
  // compared through string_view, so the text counts and not the address.
  void Emit(const char* type, agent::Shared<agent::WindowSavePayload> payload) {
    StreamEvent se;
    se.Type = type;
    if (std::string_view(type) == agent::kStreamEventWindowSave) se.WindowSave = payload;
    if (std::string_view(type) == agent::kStreamEventSyncAPISession) se.SyncAPISession = payload;
    if (std::string_view(type) == agent::kStreamEventCompactionSnapshot) se.CompactionSnapshot = payload;
    bus->Emit(base::Context::Background(), agent::kOriginAgent, agent::kEventStream, {}, std::move(se));
  }
  void ServeCheckpoints(const std::string& id) {
    server.Route("POST", "/sessions/" + id + "/checkpoints")
        .Always(Reply::Json(200, {{"success", true}, {"item", {{"id", "cp"}}}}));
  }
};

// The 300 ms delay holds the registration open so that the second thread normally meets it in
// progress. The registering thread sends no checkpoint, the other one does, which gives one of
// each. Should the second thread come late, it finds the id and the counts stay the same.
TEST_F(RemoteSyncTest, RacingSyncsRegisterOnceAndTheWaiterSendsOneCheckpoint) {
  server.Route("POST", "/sessions")
      .Always(Reply::Json(200, {{"success", true}, {"item", {{"id", "rs-1"}}}}).WithDelay(300ms));
  ServeCheckpoints("rs-1");
  StartEngine();
  auto payload = Payload(1);
  std::thread a([&] { Emit(agent::kStreamEventSyncAPISession, payload); });
  std::thread b([&] { Emit(agent::kStreamEventSyncAPISession, payload); });
  a.join();
  b.join();
  EXPECT_EQ(RequestsTo("/sessions").size(), 1u);
  ASSERT_EQ(RequestsTo("/sessions/rs-1/checkpoints").size(), 1u);
  EXPECT_EQ(ctx->PersistedSessionID(), "rs-1");

  // The same state again, as a save or as an equal sync event: nothing new.
  Emit(agent::kStreamEventSyncAPISession, Payload(1));
  // The kind of event is not part of the checkpoint key, so a save with the same state is
  // recognised as a repeat.
  Emit(agent::kStreamEventWindowSave, Payload(1));
  EXPECT_EQ(RequestsTo("/sessions").size(), 1u);
  EXPECT_EQ(RequestsTo("/sessions/rs-1/checkpoints").size(), 1u);
  // A new turn is a new checkpoint.
  Emit(agent::kStreamEventWindowSave, Payload(2, "resp-2"));
  EXPECT_EQ(RequestsTo("/sessions/rs-1/checkpoints").size(), 2u);
}

// The create body already carries the state of turn 1, so a checkpoint for it would say nothing
// new. Turn 2 finds the stored id and is sent as a checkpoint.
TEST_F(RemoteSyncTest, FirstSaveRegistersWithoutCheckpointAndALaterSaveSendsOne) {
  ServeSessions("rs-1");
  ServeCheckpoints("rs-1");
  StartEngine();
  Emit(agent::kStreamEventWindowSave, Payload(1));
  ASSERT_EQ(RequestsTo("/sessions").size(), 1u);
  EXPECT_TRUE(RequestsTo("/sessions/rs-1/checkpoints").empty());
  auto created = *RequestsTo("/sessions")[0].JsonBody();
  EXPECT_EQ(created["title"], "Fix the build please");
  EXPECT_EQ(created["turn"], 1);
  Emit(agent::kStreamEventWindowSave, Payload(2, "resp-2"));
  ASSERT_EQ(RequestsTo("/sessions/rs-1/checkpoints").size(), 1u);
  // Compared as raw text, which also fixes the field order and shows that false flags and the
  // empty title are left out.
  EXPECT_EQ(RequestsTo("/sessions/rs-1/checkpoints")[0].body,
            R"({"previousResponseId":"resp-2","turn":2,"turnsSinceCompaction":2,"serverSyncedWindowSize":3,)"
            R"("summary":{"model":"gpt-x"}})");
}

TEST_F(RemoteSyncTest, SnapshotSendsThePreSnapshotIdAsBoundaryAndALaterSyncIsNew) {
  // With an id in the context from the start, no registration is expected, and the test ends by
  // checking that.
  ctx->WithPersistedSessionID("rs-7");
  ServeCheckpoints("rs-7");
  StartEngine();
  auto snap = Payload(4, "resp-after");
  {
    agent::WindowSavePayload p = *snap;
    p.PreviousResponseIDBeforeSnapshot = " resp-before ";
    snap = Share(std::move(p));
  }
  Emit(agent::kStreamEventCompactionSnapshot, snap);
  // Same turn and same window size as the snapshot, but the boundary flag and the response id
  // differ. The keys are "rs-7|true|4|4|3|resp-before" and "rs-7|false|4|4|3|resp-after", so both
  // are sent.
  Emit(agent::kStreamEventSyncAPISession, Payload(4, "resp-after"));
  auto cps = RequestsTo("/sessions/rs-7/checkpoints");
  ASSERT_EQ(cps.size(), 2u);
  auto first = *cps[0].JsonBody();
  EXPECT_EQ(first["previousResponseId"], "resp-before");
  EXPECT_EQ(first["isCompactionBoundary"], true);
  auto second = *cps[1].JsonBody();
  EXPECT_EQ(second["previousResponseId"], "resp-after");
  EXPECT_FALSE(second.contains("isCompactionBoundary"));
  EXPECT_TRUE(RequestsTo("/sessions").empty());
}

TEST_F(RemoteSyncTest, FailedCheckpointIsResentAndAPersistedIdIsNeverRegistered) {
  ctx->WithPersistedSessionID("rs-9");
  // Queues a single failure in front of the lasting success reply. The first sync gets the 500 and
  // its key is cleared, the second sends the same state again, and the third matches the kept key:
  // two requests for three events.
  server.Route("POST", "/sessions/rs-9/checkpoints").Push(Reply::Status(500));
  ServeCheckpoints("rs-9");
  StartEngine();
  Emit(agent::kStreamEventSyncAPISession, Payload(3));  // 500
  Emit(agent::kStreamEventSyncAPISession, Payload(3));  // the same state, sent again
  Emit(agent::kStreamEventSyncAPISession, Payload(3));  // sent already
  EXPECT_EQ(RequestsTo("/sessions/rs-9/checkpoints").size(), 2u);
  EXPECT_TRUE(RequestsTo("/sessions").empty());
}

TEST_F(RemoteSyncTest, CloseEndsTheSessionOnlyAfterAPayload) {
  ctx->WithPersistedSessionID("rs-3");
  server.Route("POST", "/sessions/rs-3/end").Always(Reply::Json(200, {{"success", true}, {"item", {{"id", "rs-3"}}}}));
  ServeCheckpoints("rs-3");
  StartEngine();
  // This engine has an id but has seen no payload, so closing it must not send an end request.
  engine->Close();
  EXPECT_TRUE(RequestsTo("/sessions/rs-3/end").empty());

  // A second engine on the same context takes over the stored id, so its first save leads to a
  // checkpoint and not to a registration.
  engine = New(ctx, bus, clock);
  Emit(agent::kStreamEventWindowSave, Payload(2));
  // Moves the clock from 06:40:00 to 06:41:30. The end body must show the new time as last
  // activity and end, while the start stays as the context has it.
  clock->Advance(90s);
  engine->Close();
  auto ends = RequestsTo("/sessions/rs-3/end");
  ASSERT_EQ(ends.size(), 1u);
  // Doubled braces are literal ones for fmt; the single pair takes the working folder. Counters
  // that are zero do not appear in the body.
  EXPECT_EQ(ends[0].body, fmt::format(R"({{"previousResponseId":"resp-1","turn":2,"turnsSinceCompaction":2,)"
                                      R"("serverSyncedWindowSize":3,"title":"Fix the build please","cwd":"{}",)"
                                      R"("model":"gpt-x","reasoningLevel":"high","mode":"agent",)"
                                      R"("clientMeta":{{"username":"alice","platform":"linux"}},)"
                                      R"("startedAt":"2025-01-02T06:40:00Z","lastActiveAt":"2025-01-02T06:41:30Z",)"
                                      R"("endedAt":"2025-01-02T06:41:30Z"}})",
                                      work));
  // Closing leaves the id in the context, so the session can be taken up again.
  EXPECT_EQ(ctx->PersistedSessionID(), "rs-3");
}

TEST_F(RemoteSyncTest, WithoutAnyPartOfTheConnectionNothingIsSentAndNoTokenLogged) {
  ServeSessions();
  struct Case {
    const char* name;
    std::function<void(context::AppContext&)> spoil;
  };
  // Each case spoils one part of an otherwise complete context, which shows that every part is
  // needed by itself. The team and the token are set to blanks, not to empty strings, to cover the
  // trimming.
  const Case cases[] = {
      {"no team", [](context::AppContext& c) { c.WithCurrentUser({.ID = "u1", .TeamID = "  "}); }},
      {"no endpoint", [](context::AppContext& c) { c.WithAPIEndpoint(""); }},
      {"no token", [](context::AppContext& c) { c.WithAuthToken(" "); }},
      {"no client", [](context::AppContext& c) { c.WithHTTPClient(nullptr); }},
      {"switch off", [](context::AppContext& c) { c.WithAPISessionsEnabled(false); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewServiceContext();
    tc.spoil(*c);
    ::testing::internal::CaptureStderr();
    auto e = New(c, bus, clock);
    Emit(agent::kStreamEventWindowSave, Payload(1));
    Emit(agent::kStreamEventSyncAPISession, Payload(2));
    // Asks directly for a session as well, so the refusal is checked through the return value and
    // the reason through the log.
    auto [id, ok] = e->EnsureRemoteSession();
    c->EmitExportedArtifact({.Path = work + "/a.md", .Content = "x"});
    // Closed before the captured output is read, so that messages from closing are searched for
    // the token too.
    e->Close();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_THAT(log, HasSubstr("[sessionpersist] cannot create remote session: remote resume disabled (httpClient="));
    EXPECT_THAT(log, HasSubstr("[sessionpersist] skipping artifact upload: remote resume disabled"));
    EXPECT_THAT(log, Not(HasSubstr(testing::kToken)));
  }
  // Checked once after the loop, because the server has to stay without requests over all the
  // cases.
  EXPECT_TRUE(server.Requests().empty());
}

// The create body of a registration before any save, for several git and
// environment states of the working folder.
TEST_F(RemoteSyncTest, RegistrationBeforeAnySaveSendsExactBodies) {
  ServeSessions();
  const std::string repo = work + "/repo";
  std::filesystem::create_directories(repo);
  const std::string sha = InitRepo(repo);
  // The linked worktree branches off at the first commit, before the second is made in the main
  // folder. The two folders therefore have different hashes, and a mix-up between them would show.
  GitIn(repo, "worktree add -q -b feature " + work + "/linked");
  const std::string outside = home.Dir() + "/plain";
  std::filesystem::create_directories(outside);
  GitIn(repo, "commit -q --allow-empty -m second");
  const std::string sha2 = GitIn(repo, "rev-parse HEAD");

  struct Case {
    const char* name;
    std::string cwd;
    std::string mode;
    bool detach;
    // The last three cases have one name or none, so both the fallback to USERNAME and a body with
    // the platform alone are covered.
    std::optional<std::string> user, username;
    std::string expectedMiddle;  // between "cwd" and "reasoningLevel"
    std::string expectedMeta;
  };
  const Case cases[] = {
      {"branch, plan mode", repo, "plan", false, "alice", "bob",
       fmt::format(R"("branch":"main","sha":"{}",)", sha2), R"({"username":"alice","platform":"linux"})"},
      {"linked worktree", work + "/linked", "agent", false, "alice", std::nullopt,
       fmt::format(R"("branch":"feature","sha":"{}",)", sha), R"({"username":"alice","platform":"linux"})"},
      {"detached head", repo, "agent", true, std::nullopt, " bob ", fmt::format(R"("sha":"{}",)", sha2),
       R"({"username":"bob","platform":"linux"})"},
      {"outside a repository", outside, "agent", false, std::nullopt, std::nullopt, "", R"({"platform":"linux"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A detached HEAD has a commit but no branch name, so the body is expected to have "sha"
    // without "branch".
    if (tc.detach) GitIn(repo, "checkout -q --detach");
    testing::EnvGuard env2;
    env2.Set("USER", tc.user);
    env2.Set("USERNAME", tc.username);
    auto c = NewServiceContext();
    c->WithCWD(tc.cwd).WithProjectID("proj-1");
    c->SetMode(tc.mode);
    auto e = New(c, bus, clock);
    // The server keeps the requests of earlier cases, so the check is for one more than before:
    // the third case goes from 2 to 3.
    size_t before = RequestsTo("/sessions").size();
    auto [id, ok] = e->EnsureRemoteSession();
    EXPECT_TRUE(ok);
    EXPECT_EQ(id, "rs-1");
    auto sent = RequestsTo("/sessions");
    ASSERT_EQ(sent.size(), before + 1);
    // No save exists yet, so the flag can come only from the mode in the context. When it is false
    // the field is missing from the body, hence the empty text.
    const std::string planFlag = tc.mode == "plan" ? R"("inPlanMode":true,)" : "";
    // The clock is not moved in this test, so the start and the last activity are the same second.
    // Turn, counters and model are unset and must be absent.
    EXPECT_EQ(sent.back().body,
              fmt::format(R"({{"teamId":"team-1","projectId":"proj-1","cwd":"{}",{}"reasoningLevel":"high",)"
                          R"("mode":"{}",{}"clientMeta":{},"startedAt":"2025-01-02T06:40:00Z",)"
                          R"("lastActiveAt":"2025-01-02T06:40:00Z"}})",
                          tc.cwd, tc.expectedMiddle, tc.mode, planFlag, tc.expectedMeta));
    e->Close();
    // Returns the repository to its branch, so the detached state does not leak into a later case.
    if (tc.detach) GitIn(repo, "checkout -q main");
  }
}

TEST(RemoteBodies, TimestampsAndPlanState) {
  // The 999 milliseconds are cut off, not rounded up to 06:40:01.
  EXPECT_EQ(remoteTimestamp(base::TimePoint{std::chrono::milliseconds(1735800000999)}), "2025-01-02T06:40:00Z");
  agent::WindowSavePayload p;
  EXPECT_FALSE(remotePlanState(p).has_value());
  // The preview alone is enough for a plan state, and it arrives trimmed while the file name stays
  // empty.
  p.PlanContent = " step 1 ";
  auto s = remotePlanState(p);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->plan_preview, "step 1");
  EXPECT_EQ(s->current_plan_file, "");
}

}  // namespace
}  // namespace vorlan::telemetry::sessionpersist
