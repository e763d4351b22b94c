/*
 * Pins down how an AppContext behaves when seen from outside: its defaults, its answers for a null
 * pointer, input cleaning, folder checks, artifact handlers, cancellation, forking, tracing and
 * locking. The tests build their own contexts, so no state carries over from one to the next.
 * Settings go in through chained setters and are read back through getters, while callbacks record
 * their calls in local variables that the test then compares. The last test runs getters, setters
 * and callbacks from eight threads at once and cancels the context while they are still working.
 */
#include "context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace vorlan::context {
namespace {

using namespace std::chrono_literals;

TEST(AppContextTest, NewContextDefaults) {
  auto c = NewContext();
  EXPECT_EQ(c->Origin(), "cli");
  EXPECT_EQ(c->ReasoningEffort(), "medium");
  // The getter reports "medium" although nobody chose it; this flag is what tells an explicit
  // choice from the fallback.
  EXPECT_FALSE(c->HasReasoningEffort());
  EXPECT_TRUE(c->APISessionsEnabled());
  EXPECT_FALSE(c->Done());
  EXPECT_FALSE(c->Err().has_value());
  auto d1 = c->SessionDuration();
  // The next check is strictly greater, so the clock has to move between the two readings.
  std::this_thread::sleep_for(2ms);
  EXPECT_GT(c->SessionDuration(), d1);
  c->WithAPISessionsEnabled(false);
  EXPECT_FALSE(c->APISessionsEnabled());
  c->WithReasoningEffort("high");
  EXPECT_TRUE(c->HasReasoningEffort());
  // An empty time point must not be taken over as the start time, or session durations would be
  // counted from the clock's epoch.
  c->WithStartTime({});
  EXPECT_NE(c->StartTime(), base::TimePoint{});
}

TEST(AppContextTest, NullContextAnswers) {
  AppContextPtr none;
  EXPECT_EQ(Origin(nullptr), "cli");
  EXPECT_EQ(SubagentID(none), "");
  EXPECT_EQ(BillingDebugPercent(none), 0);
  EXPECT_TRUE(APISessionsEnabled(none));
  EXPECT_EQ(Shell(none), "");
  EXPECT_FALSE(TrainingMode(none));
  EXPECT_FALSE(DebugMode(none));
  EXPECT_FALSE(TracingEnabled(none));
  // With no context there is nothing to trace, and that counts as success rather than as an error.
  EXPECT_TRUE(EnableTracing(none).has_value());
  EXPECT_EQ(ForkSubthread(none, "x"), nullptr);
  EXPECT_EQ(SafariBridgeOf(none), nullptr);
  EXPECT_TRUE(SessionTraceAttributes(none).empty());
  EXPECT_EQ(WithOrigin(none, "desktop"), nullptr);
  // The returned remover is called straight away, so it has to be a real callable: calling an
  // empty std::function throws.
  AddExportedArtifactHandler(none, [](const ExportedArtifact&) {})();
  EmitExportedArtifact(none, {.Path = "/x"});
  Cancel(none);
}

TEST(AppContextTest, SettersTrimNormaliseAndChain) {
  auto c = NewContext();
  // Setters return the object itself, which the address comparison below confirms, so a chain
  // changes one context and makes no copies.
  AppContext& same = c->WithOrigin("  Desktop ").WithCWD(" /w ").SetMode(" agent ").WithAPIEndpoint(" http://a/ ");
  EXPECT_EQ(&same, c.get());
  EXPECT_EQ(c->Origin(), "desktop");
  EXPECT_EQ(c->CWD(), "/w");
  EXPECT_EQ(c->Mode(), "agent");
  EXPECT_EQ(c->APIEndpoint(), "http://a/");
  EXPECT_EQ(c->ProjectRoot(), "/w");  // falls back to the working directory
  c->WithProjectRoot(" /r ");
  EXPECT_EQ(c->ProjectRoot(), "/r");
  c->WithOrigin("");
  EXPECT_EQ(c->Origin(), "cli");
  // Session and project ids are kept exactly as given, spaces included, while persisted session
  // and subagent ids are trimmed.
  c->WithSessionID(" s ").WithProjectID(" p ").WithPersistedSessionID(" ps ").WithSubagentID(" sa ");
  EXPECT_EQ(c->SessionID(), " s ");
  EXPECT_EQ(c->ProjectID(), " p ");
  EXPECT_EQ(c->PersistedSessionID(), "ps");
  EXPECT_EQ(c->SubagentID(), "sa");
  // Percentages are clamped to 0..100 instead of being rejected: -5 is stored as 0 and 250 as 100,
  // while both limits pass unchanged.
  for (auto [in, want] : {std::pair<int64_t, int64_t>{-5, 0}, {250, 100}, {42, 42}, {0, 0}, {100, 100}}) {
    c->WithBillingDebugPercent(in);
    EXPECT_EQ(c->BillingDebugPercent(), want) << in;
  }
}

TEST(AppContextTest, IsInternalUserLooksAtTheTrimmedSlugOnly) {
  // Surrounding spaces and letter case are ignored in the slug, but the whole of it must match, so
  // "vorlan-x" below fails, and a matching team name alone does not count.
  EXPECT_TRUE(IsInternalUser({.TeamSlug = "  VORLAN "}));
  EXPECT_FALSE(IsInternalUser({}));
  EXPECT_FALSE(IsInternalUser({.TeamName = "vorlan"}));
  EXPECT_FALSE(IsInternalUser({.TeamSlug = "vorlan-x"}));
}

TEST(AppContextTest, AllowedFoldersAndLinkedProjects) {
  auto c = NewContext();
  // The trailing slash is dropped before storing, and adding the same folder again leaves a single
  // entry.
  c->AllowFolder("/a/b/");
  c->AllowFolder("/a/b/");
  EXPECT_EQ(c->SessionAllowedFolders(), std::vector<std::string>{"/a/b"});
  struct Case {
    const char* path;
    bool allowed;
  };
  // Paths are cleaned before the check, so "/a/b/../b/c" counts as "/a/b/c". A match has to end at
  // a path separator: "/a/bc" begins with the text "/a/b" but is a sibling, not a child. The
  // comparison is case-sensitive, and a relative path does not match an absolute folder.
  for (const Case& tc : {Case{"/a/b/../b/c", true}, {"/a/b", true}, {"/a/b/c/d", true}, {"/a/bc", false},
                         {"/a", false}, {"/A/b", false}, {"a/b", false}}) {
    EXPECT_EQ(c->IsPathAllowedBySession(tc.path), tc.allowed) << tc.path;
  }
  c->AllowFolder(" /s ");  // not trimmed
  EXPECT_TRUE(c->IsPathAllowedBySession(" /s /x"));
  // An empty folder is not ignored; cleaning turns it into ".", the current directory.
  c->AllowFolder("");
  EXPECT_EQ(c->SessionAllowedFolders().back(), ".");

  // The root already ends in a slash. A check that blindly appended another one would look for
  // "//" and refuse "/anything".
  auto root = NewContext();
  root->AllowFolder("/");
  EXPECT_TRUE(root->IsPathAllowedBySession("/anything"));

  auto l = NewContext();
  // Unlike the empty folder above, a blank project is ignored and leaves both lists empty.
  l->AddLinkedProject("   ");
  EXPECT_TRUE(l->LinkedProjects().empty());
  EXPECT_TRUE(l->SessionAllowedFolders().empty());
  // Linking a project also allows its folder for the session. Both spellings come down to "/p", so
  // each list gets one entry.
  l->AddLinkedProject("/p/");
  l->AddLinkedProject(" /p ");
  EXPECT_EQ(l->LinkedProjects(), std::vector<std::string>{"/p"});
  EXPECT_EQ(l->SessionAllowedFolders(), std::vector<std::string>{"/p"});
}

TEST(AppContextTest, ExportedArtifactHandlers) {
  auto c = NewContext();
  int removed_calls = 0;
  auto remove = c->AddExportedArtifactHandler([&](const ExportedArtifact&) { ++removed_calls; });
  remove();
  // A remover may be called again; the second call has to do nothing.
  remove();
  std::vector<ExportedArtifact> a, b;
  c->AddExportedArtifactHandler([&](const ExportedArtifact& x) { a.push_back(x); });
  c->AddExportedArtifactHandler([&](const ExportedArtifact& x) { b.push_back(x); });
  // Even a null handler gets a callable remover back, so callers need no special case.
  EXPECT_TRUE(c->AddExportedArtifactHandler(nullptr) != nullptr);

  // An artifact whose path is blank reaches no handler, which is why both lists below hold one
  // entry and not two.
  c->EmitExportedArtifact({.Path = "   "});
  // The padded fields come out trimmed, except for the tool call id, which must arrive unchanged.
  ExportedArtifact in{.Path = " /f.txt ", .Content = "bytes", .Filename = " f.txt ", .MimeType = " text/plain ",
                      .Title = " T ", .Description = " D ", .SourceToolName = " tool ", .SourcePath = " /src ",
                      .Metadata = {{"k", std::any(1)}}, .ToolCallID = " call "};
  c->EmitExportedArtifact(in);
  EXPECT_EQ(removed_calls, 0);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  for (const auto* got : {&a[0], &b[0]}) {
    EXPECT_EQ(got->Path, "/f.txt");
    EXPECT_EQ(got->Content, "bytes");
    EXPECT_EQ(got->Filename, "f.txt");
    EXPECT_EQ(got->MimeType, "text/plain");
    EXPECT_EQ(got->Title, "T");
    EXPECT_EQ(got->Description, "D");
    EXPECT_EQ(got->SourceToolName, "tool");
    EXPECT_EQ(got->SourcePath, "/src");
    EXPECT_EQ(std::any_cast<int>(got->Metadata.at("k")), 1);
    EXPECT_EQ(got->ToolCallID, " call ");
  }
}

TEST(AppContextTest, HandlerMayRegisterAndRemoveFromInsideItsCall) {
  auto c = NewContext();
  int inner = 0;
  // Declared before it is assigned so that the handler can capture it by reference and call its
  // own remover later.
  std::function<void()> self_remove;
  self_remove = c->AddExportedArtifactHandler([&](const ExportedArtifact&) {
    self_remove();
    c->AddExportedArtifactHandler([&](const ExportedArtifact&) { ++inner; });
  });
  // During the first emit the handler removes itself and registers the inner one, which must not
  // run until the next emit, so the count goes 0, then 1. Handlers have to be called with the
  // handler lock released, because both of these calls change the table.
  c->EmitExportedArtifact({.Path = "/a"});
  EXPECT_EQ(inner, 0);
  c->EmitExportedArtifact({.Path = "/b"});
  EXPECT_EQ(inner, 1);
}

TEST(AppContextTest, CancelRunsHooksOnceInOrder) {
  auto c = NewContext();
  std::vector<int> order;
  c->AddCancelHook([&] { order.push_back(1); });
  // A null hook is skipped without disturbing the order of the others.
  c->AddCancelHook(nullptr);
  c->AddCancelHook([&] {
    order.push_back(2);
    EXPECT_TRUE(c->Done());  // the context is cancelled before hooks run
    // A hook added once cancellation has begun is not run, neither in this pass nor by a later
    // Cancel, so 99 and 100 never show up in the list.
    c->AddCancelHook([&] { order.push_back(99); });
  });
  c->Cancel();
  c->Cancel();
  c->AddCancelHook([&] { order.push_back(100); });
  c->Cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_TRUE(c->Err().has_value());
  EXPECT_TRUE(c->Err()->Is(base::kCanceled));
  // Cancelling does not freeze the settings; setters and getters go on working.
  c->SetMode("still works");
  EXPECT_EQ(c->Mode(), "still works");
}

TEST(AppContextTest, ForkSubthreadIdsAndCancellation) {
  struct Case {
    const char* session;
    const char* name;
    const char* prefix;
  };
  // A blank session id becomes "cli_unknown". The name is lowercased, and each run of characters
  // that are not kept turns into one underscore, with none left at the ends: "  __a__b__  " gives
  // "a_b". A name with nothing usable adds no part at all, so no double underscore appears.
  // Non-ASCII letters and decimal digits stay, but superscripts and fractions do not.
  for (const Case& tc : {Case{"", "QA", "cli_unknown_subthread_qa_"},
                         {"  ", "QA", "cli_unknown_subthread_qa_"},
                         {"abc", "Code Review!", "abc_subthread_code_review_"},
                         {"abc", "--!!", "abc_subthread_"},
                         {"abc", "", "abc_subthread_"},
                         {"abc", "  __a__b__  ", "abc_subthread_a_b_"},
                         {"abc", "Ünïcode Ревью-2!", "abc_subthread_ünïcode_ревью_2_"},
                         {"abc", "x²½٣", "abc_subthread_x_٣_"}}) {
    auto parent = NewContext();
    parent->WithSessionID(tc.session);
    std::string id = parent->ForkSubthread(tc.name)->SubagentID();
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    ASSERT_EQ(id.rfind(tc.prefix, 0), 0u) << id;
    // What follows the prefix is the fork time in base 36, which changes with each run, so only
    // its alphabet is checked.
    EXPECT_TRUE(std::regex_match(id.substr(std::strlen(tc.prefix)), std::regex("[0-9a-z]+"))) << id;
  }

  auto parent = NewContext();
  auto child = parent->ForkSubthread("a");
  auto other = parent->ForkSubthread("b");
  // Cancelling one child must reach neither the parent nor, through it, the other children.
  other->Cancel();
  EXPECT_TRUE(other->Done());
  EXPECT_FALSE(parent->Done());
  parent->Cancel();
  EXPECT_TRUE(child->Done());
}

TEST(AppContextTest, ForkCopiesSettingsAndLeavesSessionStateEmpty) {
  auto parent = NewContext();
  parent->WithSessionID("s").WithOrigin("desktop").WithCWD("/w").SetMode("m").WithReasoningEffort("low");
  parent->WithProjectID("p").WithPersistedSessionID("ps").WithTrainingMode(true).WithDebugMode(true);
  parent->WithAPISessionsEnabled(false).WithBillingDebugPercent(7);
  parent->SetShell("zsh");
  parent->AllowFolder("/x");
  parent->AddLinkedProject("/lp");
  parent->SetAgentPeers({discovery::AgentRecord{.SessionID = "peer"}}, true);
  parent->SetPeerSendFunc(PeerSend([](std::string, std::vector<std::string>) {}));
  int got = 0;
  auto remove = parent->AddExportedArtifactHandler([&](const ExportedArtifact&) { ++got; });

  auto child = parent->ForkSubthread("c");
  EXPECT_EQ(child->SessionID(), "s");
  EXPECT_EQ(child->Origin(), "desktop");
  EXPECT_EQ(child->CWD(), "/w");
  // The parent never set a project root, so this is the child's own fallback to the working
  // directory it copied.
  EXPECT_EQ(child->ProjectRoot(), "/w");
  EXPECT_EQ(child->Mode(), "m");
  EXPECT_EQ(child->ReasoningEffort(), "low");
  EXPECT_TRUE(child->HasReasoningEffort());
  EXPECT_EQ(child->ProjectID(), "p");
  // The persisted session id and training mode were set on the parent but do not pass to a child.
  EXPECT_EQ(child->PersistedSessionID(), "");
  EXPECT_FALSE(child->TrainingMode());
  EXPECT_TRUE(child->DebugMode());
  EXPECT_FALSE(child->APISessionsEnabled());
  EXPECT_EQ(child->BillingDebugPercent(), 7);
  EXPECT_EQ(child->Shell(), "zsh");
  EXPECT_EQ(child->SessionAllowedFolders(), (std::vector<std::string>{"/x", "/lp"}));
  EXPECT_EQ(child->LinkedProjects(), std::vector<std::string>{"/lp"});
  EXPECT_TRUE(child->IsAgentLeader());
  EXPECT_EQ(child->AgentPeers().size(), 1u);
  EXPECT_TRUE(static_cast<bool>(child->PeerSendFunc()));

  // The lists are copied, so a folder allowed for the child does not widen what the parent may
  // touch.
  child->AllowFolder("/only-child");
  EXPECT_FALSE(parent->IsPathAllowedBySession("/only-child"));
  remove();
  child->EmitExportedArtifact({.Path = "/a"});
  EXPECT_EQ(got, 1);  // the child's copy of the table survives the parent's remover
  parent->EmitExportedArtifact({.Path = "/a"});
  EXPECT_EQ(got, 1);
  // The child's counter continues from the parent's, so its ids stay unique.
  child->AddExportedArtifactHandler([&](const ExportedArtifact&) { got += 10; });
  // Both the copied handler and the new one run: 1 + 1 + 10 = 12. Had the new registration
  // displaced the copy, the total would be 11.
  child->EmitExportedArtifact({.Path = "/a"});
  EXPECT_EQ(got, 12);
}

TEST(AppContextTest, SlotsAndCallbacks) {
  auto c = NewContext();
  // The slot accepts a value of any type, but the getter gives back an empty function unless the
  // type is the expected one. The next case shows that a function with another signature does not
  // count either.
  c->SetPeerSendFunc(42);
  EXPECT_FALSE(static_cast<bool>(c->PeerSendFunc()));
  c->SetPeerSendFunc(std::function<void(std::string)>([](std::string) {}));
  EXPECT_FALSE(static_cast<bool>(c->PeerSendFunc()));
  c->ProgramSend(std::any(1));  // nothing stored: nothing happens
  std::vector<int> sent;
  // The callback clears its own slot while it runs, so it must be called without the slot's lock
  // held. The second send then finds nothing, and only 5 is recorded.
  c->SetProgramSend([&](std::any m) {
    sent.push_back(std::any_cast<int>(m));
    c->SetProgramSend(nullptr);  // may call back into the context
  });
  c->ProgramSend(std::any(5));
  c->ProgramSend(std::any(6));
  EXPECT_EQ(sent, std::vector<int>{5});
  c->WithTUIModel(std::string("m"));
  EXPECT_EQ(std::any_cast<std::string>(c->TUIModel()), "m");
}

TEST(AppContextTest, SessionTraceAttributesInOrderWithBlanksLeftOut) {
  auto c = NewContext();
  c->WithOrigin(" Desktop").SetMode(" plan ").WithCWD("/w").WithCurrentUser({.ID = "u", .TeamID = " ", .TeamName = "N", .TeamSlug = "s"});
  std::vector<std::string> keys;
  for (const auto& a : c->SessionTraceAttributes()) keys.push_back(a.key);
  // Project root and reasoning effort appear although neither was set, because their fallbacks are
  // reported. The debug flag is listed even when false, whereas the blank team id and the unset
  // session id leave no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"cli.origin", "cli.mode", "cli.cwd", "cli.project_root",
                                            "cli.reasoning_effort", "cli.debug_mode", "enduser.id",
                                            "vorlan.team.slug", "vorlan.team.name"}));
  auto attrs = c->SessionTraceAttributes();
  EXPECT_EQ(std::get<std::string>(attrs[0].value), "desktop");
  EXPECT_EQ(std::get<std::string>(attrs[1].value), "plan");
  EXPECT_EQ(std::get<bool>(attrs[5].value), false);
}

TEST(AppContextTest, DisabledTracingAttachesOnceAndShutsDownOnCancel) {
  auto c = NewContext();
  // Enabling succeeds even though tracing stays off, and a repeated call succeeds too.
  ASSERT_TRUE(c->EnableTracing().has_value());
  EXPECT_FALSE(c->TracingEnabled());
  ASSERT_TRUE(c->EnableTracing().has_value());
  int hooks = 0;
  // Shutdown hooks run after cancellation, so the context passed to them is already done and
  // cannot be used to wait for more work.
  c->AddTracingShutdownHook([&](const base::Context& ctx) {
    ++hooks;
    EXPECT_TRUE(ctx.IsDone());
  });
  c->AddTracingShutdownHook(nullptr);
  c->Cancel();
  EXPECT_EQ(hooks, 1);
}

// Mixed use from many threads; run under the thread sanitizer.
TEST(AppContextConcurrencyTest, EveryGroupFromEightThreads) {
  auto c = NewContext();
  c->WithSessionID("s");
  std::atomic<int> cancel_hook_runs{0}, trace_hook_runs{0}, emitted{0};
  constexpr int kHooks = 50;
  for (int i = 0; i < kHooks; ++i) c->AddCancelHook([&] { cancel_hook_runs.fetch_add(1); });
  c->AddTracingShutdownHook([&](const base::Context&) { trace_hook_runs.fetch_add(1); });
  std::function<void()> reregister;
  std::mutex rereg_mu;
  // Several threads can be inside this handler at once, so the mutex guards the shared remover
  // while it is called and replaced. The replacement handler only counts, which ends the
  // re-registering.
  reregister = c->AddExportedArtifactHandler([&](const ExportedArtifact&) {
    emitted.fetch_add(1);
    std::lock_guard lock(rereg_mu);
    reregister();
    reregister = c->AddExportedArtifactHandler([&](const ExportedArtifact&) { emitted.fetch_add(1); });
  });

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it; everything else is
    // captured by reference and has to outlive the joins below.
    threads.emplace_back([&, t] {
      int i = 0;
      while (!stop.load()) {
        ++i;
        // Seven distinct values keep the folder and project lists short however long the loop
        // runs, since duplicates are not added again.
        const std::string n = std::to_string(i % 7);
        c->WithPersistedSessionID(n).WithProjectID(n).WithCWD("/w" + n).WithProjectRoot(n).SetMode(n);
        c->WithReasoningEffort(n).WithTrainingMode(i % 2).WithTUIModel(i).WithBillingDebugPercent(i);
        c->SetShell(n);
        c->SetDaemonRunning(i % 2);
        c->SetDaemonDegraded(i % 3);
        c->SetDaemonClient(i);
        c->SetPendingApprovalCount(i);
        c->SetAgentPeers({}, i % 2);
        c->SetAgentRegistry(nullptr);
        c->SetPeerSendFunc(i);
        c->SetTeamBillingUsage(nullptr);
        (void)c->PersistedSessionID(), (void)c->ProjectID(), (void)c->CWD(), (void)c->ProjectRoot();
        (void)c->Mode(), (void)c->ReasoningEffort(), (void)c->HasReasoningEffort(), (void)c->TrainingMode();
        (void)c->TUIModel(), (void)c->Shell(), (void)c->IsDaemonRunning(), (void)c->IsDaemonDegraded();
        (void)c->DaemonClient(), (void)c->PendingApprovalCount(), (void)c->AgentPeers(), (void)c->IsAgentLeader();
        (void)c->AgentRegistry(), (void)c->PeerSendFunc(), (void)c->BillingDebugPercent(), (void)c->TeamBillingUsage();
        (void)c->SessionTraceAttributes(), (void)c->Context(), (void)c->Done(), (void)c->TracingEnabled();
        c->AllowFolder("/a/" + n);
        (void)c->IsPathAllowedBySession("/a/" + n + "/x");
        c->AddLinkedProject("/l/" + n);
        (void)c->LinkedProjects(), (void)c->SessionAllowedFolders();
        auto remove = c->AddExportedArtifactHandler([](const ExportedArtifact&) {});
        c->EmitExportedArtifact({.Path = "/f" + n});
        remove();
        c->ProgramSend(i);
        // A fork reads fields such as session id, origin and debug mode without a lock, so this
        // loop must not call their setters.
        if (t == 0 && i % 50 == 0) (void)c->ForkSubthread("f");
        // Two threads try to enable tracing in the same round, so that they compete to attach the
        // session.
        if (t < 2 && i == 100) (void)c->EnableTracing();
      }
    });
  }
  std::this_thread::sleep_for(2s);
  // Two threads cancel together, yet each hook must still run exactly once, giving 50 runs and not
  // 100.
  std::thread c1([&] { c->Cancel(); });
  std::thread c2([&] { c->Cancel(); });
  c1.join();
  c2.join();
  // The workers keep going for a while after the cancel, so the same calls are also exercised on a
  // cancelled context.
  std::this_thread::sleep_for(200ms);
  stop.store(true);
  // A std::thread that is still joinable when destroyed ends the program, and the workers use
  // locals of this test.
  for (auto& th : threads) th.join();
  EXPECT_EQ(cancel_hook_runs.load(), kHooks);
  // Only the session that won the attach added the hook that shuts it down.
  EXPECT_EQ(trace_hook_runs.load(), 1);
  EXPECT_GT(emitted.load(), 0);
  EXPECT_TRUE(c->Done());
}

}  // namespace
}  // namespace vorlan::context
