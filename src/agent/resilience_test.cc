/*
 * These tests drive the resilient model call against a scripted gateway that answers requests from
 * a queue of errors and streams. A recorder turns the emitted events into short lines, so a test
 * can compare the order of fallbacks, waits and recovery with the request bodies the gateway
 * received. The agent fixture starts with a known window, response id and turn count, which shows
 * whether a call left the conversation alone or restarted it. The outage tests run the call on a
 * second thread and move a fake clock only after a wait has been announced and its timer armed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ranges>
#include <thread>

#include "agent/window/compaction_split.h"
#include "agent/model_call_testing.h"
#include "agent/persistence_testing.h"
#include "agent/resilience.h"
#include "agent/session_controls_testing.h"
#include "base/clock.h"
#include "base/context.h"
#include "config/catalogue.h"
#include "telemetry/sentry/sentry.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The resilient model call (the agent's Resilience()) and the record it
// changes, through the session-controls door.
struct ResiliencePeer {
  // These accessors return references, so a test can assign through them to set up the agent and
  // later read the same fields to see what the call changed.
  static auto& resilientMode(Agent& a) { return SC::resilientMode(a); }
  static auto& resilienceConfig(Agent& a) { return SC::resilienceConfig(a); }
  static auto& rateLimitConfig(Agent& a) { return a.Models().Settings().rateLimit; }
  static auto& window(Agent& a) { return SC::window(a); }
  static auto& previousResponseID(Agent& a) { return SC::previousResponseID(a); }
  static auto& serverSyncedWindowSize(Agent& a) { return SC::serverSyncedWindowSize(a); }
  static auto& turns(Agent& a) { return SC::turns(a); }
  static auto& tokenizer(Agent& a) { return SC::tokenizer(a); }
  static base::Result<responses::Response> run(Agent& a, const base::Context& ctx,
                                               const std::string& model, const StreamCallback& cb,
                                               const responses::CreateRequest& req, bool stateful) {
    // The request options and the context management list stay empty, so the tests vary only the
    // model, the request and the stateful flag.
    return a.Resilience().Call(ctx, model, {}, cb, req, stateful, {});
  }
};

using WireJson = testing::Json;
using std::chrono::seconds;

// The message text matters: tests look for "upstream overloaded" in returned errors and in the
// first fallback event.
WireJson Overloaded() {
  return {{"error", {{"message", "upstream overloaded"}, {"type", "server_error"}}}};
}

void PushDown(testing::ResponsesFake& fake, int n = 1) {
  // Each queued error fails one request. With the fixture's single attempt per model call, n is
  // therefore the number of model calls that fail.
  for (int i = 0; i < n; ++i) fake.PushError(503, Overloaded());
}

// The id comes back as the response's id, which lets a test tell which queued answer the call
// returned.
void PushAnswer(testing::ResponsesFake& fake, const std::string& id) {
  testing::ResponsesStream s(id);
  s.Created().Message(0, "msg_" + id, {"back"}).Completed();
  fake.Push(s);
}

// Stream events from any thread; waiters see each new one.
class Recorder {
 public:
  StreamCallback Callback() {
    // The callback holds a pointer to this recorder, so the recorder must outlive every call it is
    // given to.
    return [this](const StreamEvent& ev) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(ev);
      }
      // Waiters are woken after the lock is released, so they can take it at once to recount.
      cv_.notify_all();
    };
  }
  // The resilient call's own events, as one line each.
  std::vector<std::string> Resilience() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& ev : events_) {
      if (ev.Type == kStreamEventModelFallback) {
        // Both kinds of fallback event share one type. An empty FallbackToModel marks the opening
        // event that names the failed primary.
        out.push_back(ev.FallbackToModel.empty() ? "fallback from " + ev.FallbackFromModel
                                                 : "fallback to " + ev.FallbackToModel);
        // An event that names the next model must not also carry the failed model or an error. The
        // suffix makes the exact line comparisons fail if it does.
        if (!ev.FallbackToModel.empty() &&
            (!ev.FallbackFromModel.empty() || !ev.FallbackError.empty())) {
          out.back() += " (with other fields)";
        }
      } else if (ev.Type == kStreamEventOutageWaiting) {
        out.push_back(fmt::format("waiting {}s at {}s", ev.OutageWaitSeconds, ev.OutageElapsed));
      } else if (ev.Type == kStreamEventOutageRecovered) {
        out.push_back("recovered");
      }
    }
    return out;
  }
  // The events are returned as copies, so the caller can inspect them while the worker thread goes
  // on recording.
  std::vector<StreamEvent> OfType(const std::string& type) const {
    std::lock_guard lock(mu_);
    std::vector<StreamEvent> out;
    for (const auto& ev : events_) {
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }
  // Waits (real time) for more than n events of type, or for done.
  bool WaitForMore(const std::string& type, size_t n, const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    // The count is taken afresh on each wake, so events recorded before the wait began are
    // included. The result is false only if 20 real seconds pass with neither condition met.
    return cv_.wait_for(lock, seconds(20), [&] {
      size_t count = 0;
      for (const auto& ev : events_) count += ev.Type == type ? 1 : 0;
      // done runs while this recorder's lock is held. It may take another lock only if no thread
      // holds that one while recording an event.
      return count > n || done();
    });
  }
  // The end of a run records no event of its own, so waiters need this extra wake to look at done
  // again.
  void Notify() { cv_.notify_all(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StreamEvent> events_;
};

Window TwoUserMessages() {
  return {buildUserMessageItem("first question", {}, {}),
          buildUserMessageItem("second question", {}, {})};
}

std::vector<std::string> InputOf(const WireJson& body) {
  std::vector<std::string> out;
  // Each item is dumped to text so that whole inputs can be compared as lists of strings.
  for (const auto& item : body.at("input")) out.push_back(item.dump());
  return out;
}
std::vector<std::string> WindowJSON(const Window& w) {
  std::vector<std::string> out;
  // Parsing and dumping again puts window items into the same form as InputOf's, so formatting
  // differences cannot fail a comparison.
  for (const auto& item : w) out.push_back(WireJson::parse(item.JSON()).dump());
  return out;
}

// A resilient agent on the gateway: one attempt per model call, the default
// policy, a window of two user messages continued from "resp_prev".
struct ResilientAgent : GatewayAgent {
  ResilientAgent() {
    // The conversation continues "resp_prev", a response of an earlier run
    // this gateway never served.
    fake.AllowPairingViolations();
    // Settings are changed in place on a finished agent. This works because the resilient call
    // reads the mode and the policy through references when it runs.
    ResiliencePeer::resilientMode(*agent) = true;
    ResiliencePeer::resilienceConfig(*agent) = DefaultResilienceConfig();
    // The leading 1 allows a single attempt per model call, so each queued 503 moves the resilient
    // call on by one step.
    ResiliencePeer::rateLimitConfig(*agent) =
        RateLimitConfig{1, std::chrono::milliseconds(1), std::chrono::milliseconds(1), 0, 0};
    ResiliencePeer::tokenizer(*agent) = nullptr;  // estimates are JSON bytes / 4
    ResiliencePeer::window(*agent) = TwoUserMessages();
    ResiliencePeer::previousResponseID(*agent) = "resp_prev";
    // Nonzero values here and in turns make a reset visible: a compacted fallback must bring both
    // to 0, and any other outcome must leave them at 1 and 4.
    ResiliencePeer::serverSyncedWindowSize(*agent) = 1;
    ResiliencePeer::turns(*agent) = 4;
  }
  // The stateful request of the turn: only the newest item after resp_prev.
  static responses::CreateRequest Request() {
    responses::CreateRequest req;
    req.model = "gpt-5.4";
    req.previous_response_id = "resp_prev";
    // The second message alone is sent, since the first is taken to be known through "resp_prev".
    // A fallback request must carry both, and this difference is what the tests look for.
    req.input = {WireJson::parse(TwoUserMessages()[1].JSON()).dump()};
    req.instructions = "be brief";
    return req;
  }
  // Each run uses the same primary model and the stateful flag. Only the context varies, so that
  // the outage tests can supply a fake clock and a cancel.
  base::Result<responses::Response> Run(const base::Context& ctx = base::Context::Background()) {
    return ResiliencePeer::run(*agent, ctx, "gpt-5.4", rec.Callback(), Request(), true);
  }
  Recorder rec;
};

// ---- plain helpers ----

TEST(FallbackModels, ByPrimaryModelFamily) {
  struct Case {
    std::string model;
    std::vector<std::string> want;
  };
  // The cases cover each prefix, the trimming and case folding, the "copilot" name without its
  // hyphen, and the empty id that takes the default pair.
  const std::vector<Case> cases = {
      {"gpt-5.4", {"claude-sonnet-4-6-1m", "gemini-3.1-pro"}},
      {"claude-opus-4-7", {"gpt-5.3-codex", "gemini-3.1-pro"}},
      {"  Claude-Sonnet-4-6 ", {"gpt-5.3-codex", "gemini-3.1-pro"}},
      {"gemini-3.1-pro", {"gpt-5.3-codex", "claude-sonnet-4-6-1m"}},
      {"copilot-gpt-5", {"gpt-5.3-codex", "claude-sonnet-4-6"}},
      {"copilot", {"claude-sonnet-4-6-1m", "gemini-3.1-pro"}},
      {"", {"claude-sonnet-4-6-1m", "gemini-3.1-pro"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fallbackModelsForModel(c.model), c.want) << c.model;
}

TEST(TruncateErrorForEvent, AtMostTwoHundredBytesOnACharacterBoundary) {
  // The multi-byte cases place a character before, on and across byte 200. For example, 198 bytes
  // and a two-byte character end exactly at 200 and are kept, while a three-byte character there
  // would reach 201 and is dropped whole.
  const std::string a200(200, 'a');
  const std::string e = "\xC3\xA9";         // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";  // €, 3 bytes
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no error", std::nullopt, ""},
      {"short", base::Error("boom"), "boom"},
      {"exactly 200 bytes", base::Error(a200), a200},
      {"250 bytes", base::Error(std::string(250, 'b')), std::string(200, 'b') + "..."},
      {"two-byte character across the cut", base::Error(std::string(199, 'c') + e + "tail"),
       std::string(199, 'c') + "..."},
      {"two-byte character ending at the cut", base::Error(std::string(198, 'c') + e + "tail"),
       std::string(198, 'c') + e + "..."},
      {"three-byte character across the cut", base::Error(std::string(198, 'd') + euro + "tail"),
       std::string(198, 'd') + "..."},
      {"multi-byte text of exactly 200 bytes", base::Error(std::string(197, 'f') + euro),
       std::string(197, 'f') + euro},
  };
  // The cases hold optional errors, so this calls the optional overload, which passes real errors
  // on to the other one. Both are covered.
  for (const auto& c : cases) EXPECT_EQ(truncateErrorForEvent(c.err), c.want) << c.name;
}

// ---- fallback models ----

TEST(ResilientRun, PrimaryFailureTriesTheFallbacksInOrder) {
  ResilientAgent g;
  PushDown(g.fake, 2);  // the primary, then claude-sonnet-4-6-1m
  // The third queued item answers the second fallback, so success here requires both earlier
  // failures to have been passed over.
  PushAnswer(g.fake, "resp_gemini");
  auto res = g.Run();
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->id, "resp_gemini");

  EXPECT_THAT(g.rec.Resilience(),
              ElementsAre("fallback from gpt-5.4", "fallback to claude-sonnet-4-6-1m",
                          "fallback to gemini-3.1-pro", "recovered"));
  // The first fallback event is the one about the primary, and the only one that carries error
  // text.
  const auto from = g.rec.OfType(kStreamEventModelFallback).front();
  EXPECT_THAT(from.FallbackError, HasSubstr("upstream overloaded"));
  // The three extra bytes are for the "..." added after a cut.
  EXPECT_LE(from.FallbackError.size(), kMaxEventErrorBytes + 3);

  const auto bodies = g.fake.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].at("model"), "gpt-5.4");
  EXPECT_EQ(bodies[0].at("previous_response_id"), "resp_prev");
  const std::vector<std::string> fallbacks = {"claude-sonnet-4-6-1m", "gemini-3.1-pro"};
  for (size_t i = 0; i < fallbacks.size(); ++i) {
    SCOPED_TRACE(fallbacks[i]);
    // Body 0 belongs to the primary, so fallback i is found at i + 1.
    const WireJson& body = bodies[i + 1];
    EXPECT_EQ(body.at("model"), config::ProviderModelIDForAlias(fallbacks[i]));
    EXPECT_FALSE(body.contains("previous_response_id"));
    // The fixture's request held one message, so finding both shows that the input was rebuilt
    // from the agent's window.
    EXPECT_EQ(InputOf(body), WindowJSON(TwoUserMessages()))
        << "the whole window, not the stateful delta";
    EXPECT_EQ(body.at("instructions"), "be brief");
  }
  // Nothing was compacted: the conversation state stays.
  EXPECT_EQ(WindowJSON(ResiliencePeer::window(*g.agent)), WindowJSON(TwoUserMessages()));
  // The fallback answered over the full window, so the old response chain remains valid for the
  // next turn.
  EXPECT_EQ(ResiliencePeer::previousResponseID(*g.agent), "resp_prev");
  EXPECT_EQ(ResiliencePeer::serverSyncedWindowSize(*g.agent), 1);
  EXPECT_EQ(ResiliencePeer::turns(*g.agent), 4);
}

TEST(ResilientRun, ConfiguredListSkipsThePrimaryModel) {
  ResilientAgent g;
  // The primary comes first in the list on purpose. Were it not skipped, it would take the queued
  // answer and the second body would name the wrong model.
  ResiliencePeer::resilienceConfig(*g.agent).FallbackModels = {"gpt-5.4", "gpt-5.3-codex"};
  PushDown(g.fake);
  PushAnswer(g.fake, "resp_codex");
  auto res = g.Run();
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_THAT(g.rec.Resilience(),
              ElementsAre("fallback from gpt-5.4", "fallback to gpt-5.3-codex", "recovered"));
  ASSERT_EQ(g.fake.Bodies().size(), 2u);
  EXPECT_EQ(g.fake.Bodies()[1].at("model"), config::ProviderModelIDForAlias("gpt-5.3-codex"));
}

TEST(ResilientRun, OutsideResilientModeThePrimaryErrorIsReturned) {
  ResilientAgent g;
  // The queue holds a single error, and the request count of 1 shows that neither a fallback nor
  // an outage retry followed.
  ResiliencePeer::resilientMode(*g.agent) = false;
  PushDown(g.fake);
  auto res = g.Run();
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), HasSubstr("upstream overloaded"));
  EXPECT_EQ(g.fake.Requests().size(), 1u);
  EXPECT_TRUE(g.rec.Resilience().empty());
}

TEST(ResilientRun, PrimarySuccessIsReturnedAsIs) {
  ResilientAgent g;
  // Resilient mode is on here, so the empty event list shows that a first success leaves no trace
  // of it.
  PushAnswer(g.fake, "resp_primary");
  auto res = g.Run();
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->id, "resp_primary");
  EXPECT_EQ(g.fake.Requests().size(), 1u);
  EXPECT_TRUE(g.rec.Resilience().empty());
}

// ---- emergency compaction for a smaller fallback model ----

// A window of one user message whose estimate (JSON array bytes / 4) is
// exactly tokens.
Window WindowOfTokens(int tokens) {
  // The overhead is the empty message's JSON plus two bytes for the array brackets. Filling up to
  // tokens * 4 bytes gives the exact estimate: 180,001 tokens are 720,004 bytes. The letter x
  // needs no JSON escaping, so each one adds a single byte. tokens * 4 must not be below the
  // overhead, or the unsigned subtraction wraps.
  const size_t overhead = buildUserMessageItem("", {}, {}).ByteLength() + 2;
  Window w = {
      buildUserMessageItem(std::string(static_cast<size_t>(tokens) * 4 - overhead, 'x'), {}, {})};
  EXPECT_EQ(estimateTokens(w, nullptr), tokens);
  return w;
}

TEST(ResilientRun, WindowPastNinetyPercentOfTheFallbackIsCompactedFirst) {
  // claude-sonnet-4-6 holds 200,000 tokens: 90 % is 180,000.
  ASSERT_EQ(tokenizer::GetContextWindowSize("claude-sonnet-4-6"), 200000u);
  // Scripted returns a small summary, Fails returns an error from the local compaction function,
  // and ServerEndpoint turns on the provider's compaction so that the local function is not
  // reached.
  enum class Compaction { Scripted, Fails, ServerEndpoint };
  struct Case {
    const char* name;
    int tokens;
    Compaction compaction;
    bool compacts;      // the compaction function runs
    bool sentToSonnet;  // else skipped for the next model
  };
  const std::vector<Case> cases = {
      {"at 90 %: sent as is", 180000, Compaction::Scripted, false, true},
      {"one past: compacted, same item count", 180001, Compaction::Scripted, true, true},
      {"one past, compaction fails: skipped", 180001, Compaction::Fails, true, false},
      {"one past, provider endpoint fails: skipped", 180001, Compaction::ServerEndpoint,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResilientAgent g;
    // The second model takes the full window without compaction, so a case that skips the first
    // still ends in an answer, and the test can tell a skip from a total failure.
    ResiliencePeer::resilienceConfig(*g.agent).FallbackModels = {"claude-sonnet-4-6", "gpt-5.3-codex"};
    const Window big = WindowOfTokens(c.tokens);
    ResiliencePeer::window(*g.agent) = big;
    // The compacted window keeps the item count: only the flag tells.
    const Window small = {buildUserMessageItem("summary of the long message", {}, {})};
    std::vector<CompactionInputs> calls;
    std::vector<size_t> windowSizeAtCall;
    SessionPersistenceTestAccess::compactContextOverride(g.agent->Persistence()) =
        [&](const base::Context&, const Window& w,
            const CompactionInputs& in) -> base::Result<CompactionOutcome> {
      // The inputs are recorded before the outcome is chosen, so a failing compaction counts as a
      // call too.
      calls.push_back(in);
      if (c.compaction == Compaction::Fails) return base::Fail(base::Error("summary model down"));
      // Local compaction repeats until the window is stable. Reporting no change for the summary
      // itself lets it settle after the first replacement.
      if (w.size() == 1 && w[0].JSON() == small[0].JSON()) return CompactionOutcome{w, false, ""};
      return CompactionOutcome{small, true, "summary"};
    };
    SessionPersistenceTestAccess::enableResponseCompact(g.agent->Persistence()) =
        c.compaction == Compaction::ServerEndpoint;

    std::vector<StreamEvent> busEvents;
    std::mutex busMu;
    // Compaction snapshots are published on the agent's event bus, not through the callback given
    // to the call, so the recorder alone would miss them.
    g.agent->Events().Bus()->Subscribe("resilience-test", [&](const base::Context&, const Event& e) {
      if (e.Kind != kEventStream) return;
      std::lock_guard lock(busMu);
      busEvents.push_back(e.StreamEvent());
    });

    // One error for the primary and one answer for whichever fallback is reached. A skipped model
    // must not use up either.
    PushDown(g.fake);
    PushAnswer(g.fake, "resp_fallback");
    auto res = g.Run();
    ASSERT_TRUE(res.has_value()) << res.error().Message();

    const std::string sent = c.sentToSonnet ? "claude-sonnet-4-6" : "gpt-5.3-codex";
    // A skipped model leaves no line here, since its event would be sent only after its window had
    // been accepted.
    EXPECT_THAT(g.rec.Resilience(),
                ElementsAre("fallback from gpt-5.4", "fallback to " + sent, "recovered"));
    const auto bodies = g.fake.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1].at("model"), config::ProviderModelIDForAlias(sent));
    // This separates the two unsuccessful cases: the local function runs and fails in one, and is
    // not called at all in the other.
    EXPECT_EQ(calls.empty(), !c.compacts);
    for (const auto& in : calls) {
      // 160,000 is 80 % of the fallback's 200,000 tokens: compaction is given the target as its
      // window size, not the model's full size.
      EXPECT_EQ(in.contextWindowSize, 160000);
      EXPECT_EQ(in.threshold, 0);
      EXPECT_EQ(in.overheadTokens, 0);
    }

    std::vector<StreamEvent> snapshots;
    {
      std::lock_guard lock(busMu);
      for (const auto& ev : busEvents) {
        if (ev.Type == kStreamEventCompactionSnapshot) snapshots.push_back(ev);
      }
    }
    // Running the compaction is not enough for the session to change. It must also have produced a
    // window, which leaves the scripted case past the limit.
    const bool replaced = c.compacts && c.compaction == Compaction::Scripted;
    if (replaced) {
      EXPECT_EQ(InputOf(bodies[1]), WindowJSON(small));
      EXPECT_EQ(WindowJSON(ResiliencePeer::window(*g.agent)), WindowJSON(small));
      // The old response id stands for a history the summary has replaced, so the chain has to
      // start again along with the counters.
      EXPECT_EQ(ResiliencePeer::previousResponseID(*g.agent), "");
      EXPECT_EQ(ResiliencePeer::serverSyncedWindowSize(*g.agent), 0);
      EXPECT_EQ(ResiliencePeer::turns(*g.agent), 0);
      // The saved session keeps what the summary replaced.
      ASSERT_EQ(snapshots.size(), 1u);
      const WindowSavePayload& snap = *snapshots[0].CompactionSnapshot;
      // The snapshot holds the large window and the old response id, which shows that it was taken
      // before the session was overwritten.
      EXPECT_EQ(WindowJSON(snap.Window), WindowJSON(big));
      EXPECT_EQ(snap.PreviousResponseID, "resp_prev");
    } else {
      // The untouched window is sent both when it fits the first model and when that model was
      // skipped for the second.
      EXPECT_EQ(InputOf(bodies[1]), WindowJSON(big));
      EXPECT_EQ(WindowJSON(ResiliencePeer::window(*g.agent)), WindowJSON(big));
      EXPECT_EQ(ResiliencePeer::previousResponseID(*g.agent), "resp_prev");
      EXPECT_EQ(ResiliencePeer::turns(*g.agent), 4);
      EXPECT_TRUE(snapshots.empty());
    }
    g.agent->Events().Bus()->Unsubscribe("resilience-test");
  }
}

TEST(ResilientRun, CompactedWindowIsKeptOnlyWhenTheFallbackAnswers) {
  ResilientAgent g;
  ResiliencePeer::resilienceConfig(*g.agent).FallbackModels = {"claude-sonnet-4-6"};
  // With a zero limit the wait loop is not entered, so the call gives up right after the fallback
  // and needs no fake clock.
  ResiliencePeer::resilienceConfig(*g.agent).MaxOutageWaitTime = base::Duration::zero();
  const Window big = WindowOfTokens(180001);
  ResiliencePeer::window(*g.agent) = big;
  SessionPersistenceTestAccess::compactContextOverride(g.agent->Persistence()) =
      [](const base::Context&, const Window& w,
         const CompactionInputs&) -> base::Result<CompactionOutcome> {
    // The size tells the two windows apart: the original is over 720,000 bytes and the replacement
    // is far below 1,000, so a second pass reports no change.
    if (w.size() == 1 && w[0].ByteLength() < 1000) return CompactionOutcome{w, false, ""};
    return CompactionOutcome{{buildUserMessageItem("short", {}, {})}, true, "s"};
  };
  // The primary and the only fallback both fail. The second request shows that compaction
  // succeeded and the model was really called, yet the checks below find the session as it was.
  PushDown(g.fake, 2);
  auto res = g.Run();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(g.fake.Requests().size(), 2u);
  EXPECT_EQ(WindowJSON(ResiliencePeer::window(*g.agent)), WindowJSON(big));
  EXPECT_EQ(ResiliencePeer::previousResponseID(*g.agent), "resp_prev");
  EXPECT_EQ(ResiliencePeer::turns(*g.agent), 4);
}

// ---- the outage wait, on a fake clock ----

// Runs the resilient call on its own thread and moves the fake clock past
// each outage wait once the wait has begun.
struct OutageRun {
  explicit OutageRun(ResilientAgent& g) : g(g), clock(std::make_shared<base::FakeClock>()) {
    // The clock travels inside the context, which is where the resilient call looks for it.
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background(clock));
  }
  ~OutageRun() {
    // The cancel must come before the join: a worker asleep on the fake clock would otherwise not
    // wake and the join would hang. Result may have joined already, hence the joinable check.
    cancel();
    if (worker.joinable()) worker.join();
  }
  void Start() {
    // The thread uses both this object and the agent fixture, so the fixture must be declared
    // first and outlive the run.
    worker = std::thread([this] {
      auto res = g.Run(ctx);
      {
        std::lock_guard lock(mu);
        // The lock covers only the storing of the result. The call itself runs without it, because
        // waiters call Done while holding the recorder's lock, and holding both in the opposite
        // order could deadlock.
        result.emplace(std::move(res));
      }
      // A finished run must wake a waiter that is expecting another wait event, or it would sit
      // until its timeout.
      g.rec.Notify();
    });
  }
  bool Done() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
  // Advances through every wait; stops after maxWaits of them.
  void AdvanceThroughWaits(size_t maxWaits = 40) {
    // seen is both the number of waits already passed and the index of the next one, so no wait is
    // advanced twice.
    for (size_t seen = 0; seen < maxWaits; ++seen) {
      ASSERT_TRUE(g.rec.WaitForMore(kStreamEventOutageWaiting, seen, [this] { return Done(); }))
          << "no wait and no result";
      // The wait above also ends when the run is over, and then there may be no event at index
      // seen to read.
      if (Done()) return;
      const StreamEvent ev = g.rec.OfType(kStreamEventOutageWaiting)[seen];
      // The event is sent before the sleep begins. Advancing at that moment could move the clock
      // before the timer exists, and the sleep would then count from the later time and not end.
      ASSERT_TRUE(clock->WaitForTimers(1, std::chrono::milliseconds(20000)))
          << "the wait armed no timer";
      // The clock moves by exactly the announced wait, so the elapsed seconds in later events are
      // exact sums, such as 30 + 60 = 90.
      clock->Advance(seconds(ev.OutageWaitSeconds));
    }
  }
  base::Result<responses::Response> Result() {
    // The join leaves the thread no longer joinable, so this may be called only once, and only
    // after Start.
    worker.join();
    std::lock_guard lock(mu);
    return *result;
  }

  ResilientAgent& g;
  std::shared_ptr<base::FakeClock> clock;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread worker;
  std::mutex mu;
  std::optional<base::Result<responses::Response>> result;
};

TEST(ResilientOutage, WaitsDoubleToTheCapUntilThirtyMinutesThenGiveUp) {
  ResilientAgent g;
  // The primary, two fallbacks, then one retry after each of nine waits.
  PushDown(g.fake, 12);
  // The observer may be called from the worker thread, so the captures have their own lock.
  std::vector<telemetry::sentry::Event> captures;
  std::mutex capMu;
  telemetry::sentry::CaptureObserver observer([&](const telemetry::sentry::Event& e) {
    // Captures from other scopes are ignored, so the count below concerns only the final
    // exhaustion report.
    auto it = e.tags.find("error_scope");
    if (it == e.tags.end() || it->second != "agent.resilient_run.exhausted") return;
    std::lock_guard lock(capMu);
    captures.push_back(e);
  });

  OutageRun run(g);
  run.Start();
  run.AdvanceThroughWaits();
  auto res = run.Result();

  // The last wait starts at 1650s, still under the 1800s limit, and is not shortened. The total is
  // 30 + 60 + 120 + 240 + 5 * 300 = 1950s, the 32m30s in the message.
  EXPECT_THAT(g.rec.Resilience(),
              ElementsAre("fallback from gpt-5.4", "fallback to claude-sonnet-4-6-1m",
                          "fallback to gemini-3.1-pro", "waiting 30s at 0s", "waiting 60s at 30s",
                          "waiting 120s at 90s", "waiting 240s at 210s", "waiting 300s at 450s",
                          "waiting 300s at 750s", "waiting 300s at 1050s", "waiting 300s at 1350s",
                          "waiting 300s at 1650s"));
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(),
              StartsWith("all models exhausted after 32m30s outage wait: primary error: "));
  EXPECT_THAT(res.error().Message(), HasSubstr("upstream overloaded"));
  EXPECT_EQ(g.fake.Requests().size(), 12u);
  // The first three bodies belong to the primary and the two fallbacks. The nine that remain are
  // the outage retries.
  for (const auto& body : g.fake.Bodies() | std::views::drop(3)) {
    EXPECT_EQ(body.at("model"), "gpt-5.4");
    EXPECT_EQ(body.at("previous_response_id"), "resp_prev")
        << "outage retries repeat the first request";
  }

  std::lock_guard lock(capMu);
  ASSERT_EQ(captures.size(), 1u);
  const auto& cap = captures[0];
  ASSERT_TRUE(cap.exception.has_value());
  // The reported error and the returned one must read the same, so a report can be matched with
  // what the caller saw.
  EXPECT_EQ(cap.exception->Message(), res.error().Message());
  EXPECT_EQ(cap.tags.at("model"), "gpt-5.4");
  EXPECT_EQ(cap.tags.at("used_previous_response_id"), "true");
  EXPECT_EQ(cap.extras.at("fallback_models"), "claude-sonnet-4-6-1m,gemini-3.1-pro");
  // The report holds the real waiting time and the configured limit side by side, and the two
  // differ because the last wait overruns the limit.
  EXPECT_EQ(cap.extras.at("outage_wait"), "32m30s");
  EXPECT_EQ(cap.extras.at("max_outage_wait"), "30m0s");
}

TEST(ResilientOutage, PrimaryRecoveringDuringTheWaitEndsIt) {
  ResilientAgent g;
  // The retries after 30s and 60s use up the last two errors, so the answer arrives after the 120s
  // wait, making six requests in all.
  PushDown(g.fake, 5);  // the primary, two fallbacks, two outage retries
  PushAnswer(g.fake, "resp_recovered");
  OutageRun run(g);
  run.Start();
  run.AdvanceThroughWaits();
  auto res = run.Result();
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->id, "resp_recovered");
  EXPECT_THAT(g.rec.Resilience(),
              ElementsAre("fallback from gpt-5.4", "fallback to claude-sonnet-4-6-1m",
                          "fallback to gemini-3.1-pro", "waiting 30s at 0s", "waiting 60s at 30s",
                          "waiting 120s at 90s", "recovered"));
  EXPECT_EQ(g.fake.Requests().size(), 6u);
}

TEST(ResilientOutage, CancelDuringAWaitReturnsAtOnce) {
  ResilientAgent g;
  // Three errors cover the primary and both fallbacks, so the run is certain to reach its first
  // wait.
  PushDown(g.fake, 3);
  OutageRun run(g);
  run.Start();
  ASSERT_TRUE(g.rec.WaitForMore(kStreamEventOutageWaiting, 0, [&] { return run.Done(); }));
  // Waiting for the timer makes sure the cancel arrives during the sleep and not before it, which
  // would exercise a different check.
  ASSERT_TRUE(run.clock->WaitForTimers(1, std::chrono::milliseconds(20000)));
  const auto t0 = std::chrono::steady_clock::now();
  run.cancel();
  auto res = run.Result();
  // The fake clock never reaches the wait's end, so returning shows the
  // cancel ended it; the cap only bounds a slow wake.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(20));
  ASSERT_FALSE(res.has_value());
  // The caller gets the cancellation itself, not the exhaustion error with the primary's failure
  // inside.
  EXPECT_TRUE(res.error().Is(base::kCanceled)) << res.error().Message();
  // A fourth request would mean that the primary was retried after the cancel.
  EXPECT_EQ(g.fake.Requests().size(), 3u);
  EXPECT_EQ(g.rec.Resilience().back(), "waiting 30s at 0s") << "nothing after the cancel";
}

}  // namespace
}  // namespace vorlan::agent
