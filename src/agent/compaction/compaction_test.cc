/*
 * Checks progress parsing and merging, input trimming, the retry loop, the summary requests and
 * whole compactions. The plain tests call the functions directly; the CompactionFakeTest ones talk
 * over HTTP to a local server, whose replies are queued with Push before the call and whose
 * received requests are examined after it. Where two requests run at once their arrival order is
 * not fixed, so the IsLong and IsShort predicates tie each reply to its request. Whole compactions
 * meet replies that finish, fail or hang, and where nothing may change, the returned window is
 * checked against the one passed in.
 */
#include "agent/compaction/compaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/compaction/compacted_window.h"
#include "agent/window/tool_pairing.h"
#include "agent/window/window_items_testing.h"
#include "base/clock.h"
#include "base/context.h"
#include "context/context.h"
#include "context/request_tags.h"
#include "prompts/prompts.h"
#include "testing/http_server.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vorlan::testing::Gate;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;
using vorlan::testing::Request;
using vorlan::testing::ResponsesStream;
using vorlan::testing::SseStream;
using vorlan::testing::StreamOutcome;
using Clock = std::chrono::steady_clock;

// Must stay word for word the instructions in compaction.cc. IsLong and IsShort look for them in
// the request body, so a change of wording there alone would leave both requests without a
// matching reply.
constexpr std::string_view kLongInstruction =
    "Summarize the following conversation context. Use images as context where provided.";
constexpr std::string_view kShortInstruction = "Generate a brief status summary of the conversation.";

// Progress lines a sink saw, from any thread.
struct ProgressLog {
  std::mutex mu;
  // Holds each event the sink is given; Lines() picks out the progress ones. Tests that read it
  // directly do so after the reporting calls have returned, so they take no lock.
  std::vector<StreamEvent> events;

  // The returned sink points back at this log, so the log must outlive any merger or call that
  // uses it.
  CompactionProgressSink Sink() {
    return [this](const StreamEvent& e) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(e);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Type == kStreamEventCompactionProgress) out.push_back(e.CompactionProgress);
    }
    return out;
  }
};

StreamEvent Progress(std::string text) {
  StreamEvent e;
  e.Type = kStreamEventCompactionProgress;
  e.CompactionProgress = std::move(text);
  return e;
}

// A summary reply: optional reasoning, then the text in two deltas.
// With a gate, nothing of the stream is written before it opens.
SseStream SummaryStream(std::string_view id, std::string_view text, bool reasoning = false,
                        const Gate* gate = nullptr) {
  ResponsesStream s{std::string(id)};
  s.Created();
  // Output indexes follow the order in the stream: with reasoning, the reasoning item is 0 and the
  // message is 1; without it, the message is 0.
  int index = 0;
  if (reasoning) s.Reasoning(index++, std::string(id) + "_rs", {"think", "ing"});
  const std::string t(text);
  // "LONG" goes out as the deltas "LO" and "NG", so a reply brings more than one text delta for
  // the same message.
  const size_t half = t.size() / 2;
  s.Message(index, std::string(id) + "_msg", {t.substr(0, half), t.substr(half)});
  s.Completed();
  if (gate == nullptr) return s.ToStream();
  SseStream gated;
  for (auto& chunk : s.Chunks()) gated.Chunk(std::move(chunk), *gate);
  return gated;
}

// Searches the raw JSON text. That works for the two instructions because they contain no
// character that JSON has to escape.
bool BodyHas(const Request& r, std::string_view text) {
  return r.body.find(text) != std::string::npos;
}
vorlan::testing::RequestPredicate IsShort() {
  return [](const Request& r) { return BodyHas(r, kShortInstruction); };
}
vorlan::testing::RequestPredicate IsLong() {
  return [](const Request& r) { return BodyHas(r, kLongInstruction); };
}

Reply RateLimited() {
  return Reply::Json(429, {{"error", {{"message", "slow down"}, {"type", "rate_limit_error"}}}});
}

class CompactionFakeTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test goes on without a started
  // server. The base URL ends in /v1, and the client adds the rest of the path that Route()
  // answers.
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    client = std::make_shared<ResponsesClient>(http::transport::RequestOptions{
        http::transport::WithBaseURL(server.url() + "/v1"), http::transport::WithAPIKey("test-key")});
  }
  vorlan::testing::HttpRoute Route() { return server.Route("POST", "/v1/responses"); }
  std::vector<nlohmann::json> Bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.Requests()) out.push_back(r.JsonBody().value_or(nullptr));
    return out;
  }

  HttpServer server;
  std::shared_ptr<ResponsesClient> client;
};

// ---- phases and merged progress ----

TEST(ExtractCompactionPhase, Table) {
  // The rows walk through the fallbacks in order. In "a) b (c" the last "(" follows the last ")",
  // so the pair is rejected; the text after the colon then loses its first word "a)" and leaves "b
  // (c". With "x (a) (b)" the last pair counts. Without parentheses or a colon the text is
  // returned whole, which covers the empty string too.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"Compacting context: short summary (retry 2...)", "retry 2..."},
      {"Compacting context: long summary (waiting for model...)", "waiting for model..."},
      {"Compacting context: long summary", "summary"},
      {"Compacting context: writing...", "writing..."},
      // The last "(" comes after the last ")": not a parenthesised phase.
      {"Compacting context: a) b (c", "b (c"},
      {"Compacting context: x (a) (b)", "b"},
      {"no colon here", "no colon here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractCompactionPhase(c.text), c.want) << c.text;
}

// Each report must produce one line, even if the text does not change: writing after two thinking
// reports repeats "2 tokens". In the third row the retry pushes thinking aside, so the waiting
// report is shown, and the next thinking report continues at 2 because the count was not reset.
TEST(CompactionProgressMerger, PhaseRules) {
  struct Case {
    std::string name;
    std::vector<std::string> reports;
    std::vector<std::string> want;
  } cases[] = {
      {"waiting, thinking, thinking, writing",
       {"Compacting context: long summary (waiting for model...)",
        "Compacting context: long summary (thinking)", "Compacting context: short summary (thinking)",
        "Compacting context: long summary (writing...)"},
       {"Compacting context: waiting for model...", "Compacting context: thinking... 1 tokens",
        "Compacting context: thinking... 2 tokens", "Compacting context: thinking... 2 tokens"}},
      {"writing holds against a later waiting",
       {"Compacting context: long summary (writing...)",
        "Compacting context: short summary (waiting for model...)"},
       {"Compacting context: writing...", "Compacting context: writing..."}},
      {"a retry replaces thinking, a waiting report replaces the retry, thinking keeps its count",
       {"Compacting context: long summary (thinking)", "Compacting context: short summary (retry 2...)",
        "Compacting context: short summary (waiting for model...)",
        "Compacting context: long summary (thinking)"},
       {"Compacting context: thinking... 1 tokens", "Compacting context: retry 2...",
        "Compacting context: waiting for model...", "Compacting context: thinking... 2 tokens"}},
      {"a rate-limit report is shown as given, then writing takes over",
       {"Compacting context: long summary (rate limited, retry in 3s...)",
        "Compacting context: long summary (writing...)"},
       {"Compacting context: rate limited, retry in 3s...", "Compacting context: writing..."}},
  };
  for (const auto& c : cases) {
    // A new merger for each row, since the phase and the count carry over from one report to the
    // next.
    ProgressLog log;
    CompactionProgressMerger merger(log.Sink());
    for (const auto& r : c.reports) merger.Handle(Progress(r));
    EXPECT_EQ(log.Lines(), c.want) << c.name;
  }
}

TEST(CompactionProgressMerger, ThinkingCountIsShortenedFromOneThousand) {
  struct Case {
    int reports;
    std::string want;
  } cases[] = {{999, "999"}, {1000, "1.0k"}, {1234, "1.2k"}, {1500, "1.5k"}, {12345, "12.3k"}};
  for (const auto& c : cases) {
    ProgressLog log;
    CompactionProgressMerger merger(log.Sink());
    for (int i = 0; i < c.reports; ++i) merger.Handle(Progress("Compacting context: long summary (thinking)"));
    EXPECT_EQ(log.Lines().back(), "Compacting context: thinking... " + c.want + " tokens");
  }
}

// An event of another type must reach the sink unchanged and without being turned into a progress
// line.
TEST(CompactionProgressMerger, OtherEventsPassThroughAndNoSinkIsFine) {
  ProgressLog log;
  CompactionProgressMerger merger(log.Sink());
  StreamEvent other;
  other.Type = kStreamEventTextDelta;
  other.TextDelta = "x";
  merger.Handle(other);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].Type, kStreamEventTextDelta);
  EXPECT_EQ(log.events[0].TextDelta, "x");

  // Calling an empty std::function throws, so getting through these two calls shows that both
  // paths of Handle check the sink first.
  CompactionProgressMerger silent(nullptr);
  silent.Handle(other);
  silent.Handle(Progress("Compacting context: long summary (thinking)"));
}

// Reports from two tasks at once: every one is counted, and the lines reach
// the sink one at a time in the order the count grew.
TEST(CompactionProgressMerger, ReportsFromTwoTasksAreCountedInOrder) {
  std::vector<std::string> lines;  // touched only inside the sink
  // Counts the sink calls in progress. fetch_add returns the value before the addition, so
  // anything but 0 means that another thread is inside the sink at the same moment.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  CompactionProgressMerger merger([&](const StreamEvent& e) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    lines.push_back(e.CompactionProgress);
    inside.fetch_sub(1);
  });
  // Two threads with 2,000 reports each must give 4,000 lines. A lost update of the count or an
  // interleaved sink call would show in the number of lines or in their text.
  constexpr int kEach = 2000;
  auto run = [&](std::string label) {
    for (int i = 0; i < kEach; ++i) merger.Handle(Progress("Compacting context: " + label + " (thinking)"));
  };
  std::thread a(run, "long summary");
  std::thread b(run, "short summary");
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kEach));
  EXPECT_EQ(lines.front(), "Compacting context: thinking... 1 tokens");
  // Index 998 is the 999th line. Since the count grows by one with each line, it must read 999,
  // the last value before the short form; the final 4,000 reads 4.0k.
  EXPECT_EQ(lines[998], "Compacting context: thinking... 999 tokens");
  EXPECT_EQ(lines.back(), "Compacting context: thinking... 4.0k tokens");
}

// ---- fitting the input ----

TEST(TrimInputToFit, DropsOldestConversationItemsFirst) {
  // Two head messages of 10 tokens each, then ten items of 10.
  std::vector<std::string> specs = {"sys/10", "user/10"};
  for (int i = 0; i < 10; ++i) specs.push_back(i % 2 == 0 ? "user/10" : "asst/10");
  auto w = testing::FromSpecs(specs);
  // Supplies the scripted sizes from the specs, where "/10" stands for 10 tokens, so the totals
  // below can be worked out by hand: 12 items make 120.
  testing::ScriptedCounter counter(w);
  const Window& input = w.window;

  // The budget is 85% of the size, cut to a whole number. Size 142 gives 120, which the input just
  // fits. Size 100 gives 85, so the total goes 120, 110, 100, 90, 80 and six conversation items
  // stay. Ten tokens of instructions raise 120 to 130, which costs one item. Size 10 gives 8, out
  // of reach, so the loop stops at the last item.
  struct Case {
    std::string name;
    int size;
    std::string instructions;
    size_t wantKept;  // conversation items left, the newest ones
  } cases[] = {
      {"no size: unchanged", 0, "", 10},
      {"negative size: unchanged", -5, "", 10},
      {"fits 85% as it is", 142, "", 10},    // budget 120 = 120 tokens
      {"three over: three dropped", 100, "", 6},  // budget 85: 20 + 60 fits
      {"instructions count too", 142, "0123456789", 9},  // 10 + 120 > 120
      {"never below one item", 10, "", 1},
  };
  for (const auto& c : cases) {
    Window out = trimInputToFit(input, c.instructions, &counter, c.size, 2);
    ASSERT_EQ(out.size(), c.wantKept + 2) << c.name;
    EXPECT_TRUE(out[0].SameAs(input[0])) << c.name;
    EXPECT_TRUE(out[1].SameAs(input[1])) << c.name;
    // The survivors must be the newest items in their old order. With six of them, out[2] has to
    // be input[6], as the input has 12 items.
    for (size_t i = 0; i < c.wantKept; ++i) {
      EXPECT_TRUE(out[2 + i].SameAs(input[input.size() - c.wantKept + i])) << c.name << " item " << i;
    }
  }
  testing::Frozen(input).Check(w.window);
}

TEST(TrimInputToFit, WithoutTokenizerCountsBytes) {
  Window input{WindowItem::Built({{"role", "system"}, {"content", "s"}}),
               WindowItem::Built({{"role", "user"}, {"content", "u"}})};
  // A different letter for each item keeps the four texts distinct while their lengths, and so
  // their estimates, are equal.
  for (int i = 0; i < 4; ++i) {
    input.push_back(WindowItem::Built({{"role", "user"}, {"content", std::string(396, 'a' + i)}}));
  }
  // Each long item is 400+ bytes, about 100 tokens; a budget of 255 leaves two.
  Window out = trimInputToFit(input, "", nullptr, 300, 2);
  // The four long items and the two short heads come to roughly 440 tokens. Dropping one leaves
  // about 330 and dropping a second about 230, which is under 255, so the items at 4 and 5 remain.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[2].SameAs(input[4]));
  EXPECT_TRUE(out[3].SameAs(input[5]));
}

// ---- one streamed summary call ----

TEST_F(CompactionFakeTest, StreamingCallReportsPhasesAndReturnsTheResponse) {
  Route().Push(Reply::Stream(SummaryStream("resp_a", "done text", /*reasoning=*/true)));
  ProgressLog log;
  responses::CreateRequest req;
  req.model = "m";
  // Each input element is the JSON text of one item, the same form in which Summarize passes
  // WindowItem::JSON().
  req.input = {R"({"role":"user","content":"hi"})"};
  RateLimitConfig rl;
  rl.MaxRetries = 3;
  auto res = runStreamingCompactionCall(base::Context::Background(), {}, rl, log.Sink(), *client, req,
                                        "long summary");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->id, "resp_a");
  EXPECT_EQ(res->OutputText(), "done text");
  // No merger sits in between here, so the log shows the labelled lines exactly as
  // runStreamingCompactionCall sends them, including the "long summary" label that merging would
  // strip.
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "Compacting context: long summary (waiting for model...)");
  EXPECT_THAT(lines, ::testing::Contains("Compacting context: long summary (thinking)"));
  EXPECT_EQ(lines.back(), "Compacting context: long summary (writing...)");
  for (const auto& l : lines) EXPECT_THAT(l, StartsWith("Compacting context: long summary ("));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(CompactionFakeTest, RateLimitsAreRetriedUpToMaxRetries) {
  // As many refusals as there are attempts. A fourth request would find no queued reply, and the
  // request count below checks that none was made.
  for (int i = 0; i < 3; ++i) Route().Push(RateLimited());
  ProgressLog log;
  RateLimitConfig rl{3, 10ms, 1s, 0, 0};
  responses::CreateRequest req;
  req.model = "m";
  auto res = runStreamingCompactionCall(base::Context::Background(), {}, rl, log.Sink(), *client, req,
                                        "short summary");
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), StartsWith("rate limit exceeded after 3 retries: "));
  EXPECT_THAT(res.error().Message(), HasSubstr("429"));
  EXPECT_EQ(server.Requests().size(), 3u);
  // Three attempts, but two waits: the last refusal ends the loop before the backoff notice. The
  // 10ms setting still reads as "1s", because the notice shows at least one second.
  EXPECT_THAT(log.Lines(), ElementsAre("Compacting context: short summary (waiting for model...)",
                                       "Compacting context: short summary (rate limited, retry in 1s...)",
                                       "Compacting context: short summary (retry 2...)",
                                       "Compacting context: short summary (rate limited, retry in 1s...)",
                                       "Compacting context: short summary (retry 3...)"));
}

TEST_F(CompactionFakeTest, ExhaustedRetriesOfAServerErrorNameIt) {
  // A server error takes the same retry path as a 429, but the final message must not call it a
  // rate limit. The sink is null here, so the call also runs without any reporting.
  for (int i = 0; i < 3; ++i) {
    Route().Push(Reply::Json(500, {{"error", {{"message", "bad day"}, {"type", "server_error"}}}}));
  }
  RateLimitConfig rl{3, 10ms, 1s, 0, 0};
  responses::CreateRequest req;
  req.model = "m";
  auto res = runStreamingCompactionCall(base::Context::Background(), {}, rl, nullptr, *client, req, "long summary");
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), StartsWith("model call failed after 3 attempts: "));
  EXPECT_THAT(res.error().Message(), HasSubstr("500"));
  EXPECT_THAT(res.error().Message(), Not(HasSubstr("rate limit exceeded")));
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(CompactionFakeTest, RateLimitThenSuccess) {
  // Replies without a predicate are used in the order they were pushed, so the first attempt is
  // refused and the second one gets the stream.
  Route().Push(RateLimited());
  Route().Push(Reply::Stream(SummaryStream("resp_b", "second time")));
  RateLimitConfig rl{3, 10ms, 1s, 0, 0};
  responses::CreateRequest req;
  req.model = "m";
  auto res = runStreamingCompactionCall(base::Context::Background(), {}, rl, nullptr, *client, req, "long summary");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->OutputText(), "second time");
  EXPECT_EQ(server.Requests().size(), 2u);
}

// With no attempts allowed the loop body is not entered: no request, no "waiting for model..."
// line, and no stored error, which selects the message without a cause.
TEST_F(CompactionFakeTest, ZeroRetriesSendsNothing) {
  RateLimitConfig rl{0, 10ms, 1s, 0, 0};
  responses::CreateRequest req;
  req.model = "m";
  ProgressLog log;
  auto res = runStreamingCompactionCall(base::Context::Background(), {}, rl, log.Sink(), *client, req, "long summary");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "rate limit exceeded after 0 retries");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CompactionFakeTest, OtherErrorsReturnAtOnce) {
  Route().Push(Reply::Json(400, {{"error", {{"message", "bad input here"}, {"type", "invalid_request_error"}}}}));
  // Would be served to a second attempt. If a 400 were retried, the call would succeed and two
  // requests would be counted.
  Route().Push(Reply::Stream(SummaryStream("resp_c", "never")));
  RateLimitConfig rl{5, 10ms, 1s, 0, 0};
  responses::CreateRequest req;
  req.model = "m";
  auto res = runStreamingCompactionCall(base::Context::Background(), {}, rl, nullptr, *client, req, "long summary");
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), HasSubstr("bad input here"));
  EXPECT_THAT(res.error().Message(), Not(HasSubstr("rate limit exceeded")));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(CompactionFakeTest, CancelDuringBackoffReturnsAtOnce) {
  Route().Push(RateLimited());
  Route().Push(Reply::Stream(SummaryStream("resp_d", "never")));
  // The backoff sleeps on the context's clock, so a fake one keeps the hour-long delay pending
  // without slowing the test down.
  auto fake = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(fake));
  // A long wait on a clock that never moves: only the cancel can end it.
  RateLimitConfig rl{3, 1h, 2h, 0, 0};
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  CompactionProgressSink sink = [&](const StreamEvent& e) {
    // The backoff notice is sent just before the sleep, which makes it the signal that the call is
    // about to wait. Other lines, such as the first waiting report, are passed over.
    if (e.CompactionProgress.find("rate limited") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mu);
    waiting = true;
    cv.notify_all();
  };
  responses::CreateRequest req;
  req.model = "m";
  // Empty until the call thread stores its result; it is read after the join, so it needs no lock.
  std::optional<base::Result<responses::Response>> res;
  std::thread call([&, ctx = ctx] {
    res = runStreamingCompactionCall(ctx, {}, rl, sink, *client, req, "long summary");
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return waiting; }));
  }
  // The backoff's timer is armed once the wait has begun.
  ASSERT_TRUE(fake->WaitForTimers(1, 5000ms));
  // Taken from the real steady clock, since the fake one stands still for the whole test.
  const auto cancelledAt = Clock::now();
  cancel();
  call.join();
  // The fake clock never reaches the backoff's end, so returning at all shows
  // the cancel ended the wait; the cap only bounds a slow wake.
  EXPECT_LT(Clock::now() - cancelledAt, 20s);
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(*res);
  // The error of the interrupted sleep comes back directly, not wrapped in the message about
  // exhausted retries, so callers can still recognise the cancellation.
  EXPECT_TRUE(res->error().Is(base::kCanceled)) << res->error().Message();
  EXPECT_EQ(server.Requests().size(), 1u);
}

// ---- the two summary requests ----

Window SmallConversation() {
  // A tool call and its output share the id c1 and sit between two user messages, so the input
  // holds a complete pair as well as plain text.
  return {WindowItem::Built({{"role", "user"}, {"content", "please fix the parser"}}),
          testing::ItemFromSpec("asst", 1), testing::ItemFromSpec("call:c1", 2),
          testing::ItemFromSpec("out:c1", 3), WindowItem::Built({{"role", "user"}, {"content", "and the lexer"}})};
}

SummaryRequestParams RequestParams(std::shared_ptr<ResponsesClient> client, ProgressLog* log) {
  SummaryRequestParams p;
  p.model = "summary-model";
  p.client = std::move(client);
  auto app = context::NewContext();
  context::CurrentUser user;
  // Padded with spaces so that the body check for "user-7" also proves the trimming in Summarize.
  user.ID = "  user-7  ";
  app->WithCurrentUser(user);
  p.appContext = app;
  p.priority = true;
  p.requestOptions = context::WithVorlanTags({}, {"feature:compaction"});
  // Two attempts at most, with short waits, so that a retried failure would not hold up the test.
  p.rateLimits = RateLimitConfig{2, 10ms, 1s, 0, 0};
  // Without a log the sink stays empty, which is the case of a caller that wants no progress. A
  // log that is given must outlive the returned parameters.
  if (log != nullptr) p.progressSink = log->Sink();
  return p;
}

TEST_F(CompactionFakeTest, SummaryRequestBodies) {
  Route().Push(Reply::Stream(SummaryStream("resp_l", "LONG")), IsLong());
  Route().Push(Reply::Stream(SummaryStream("resp_s", "SHORT")), IsShort());
  const Window items = SmallConversation();
  const auto params = RequestParams(client, nullptr);

  // The two calls run one after the other, so request 0 is the long one and request 1 the short
  // one. The prompt and instruction arrays below rely on that order.
  auto longText = summarizeMessages(base::Context::Background(), items, params);
  ASSERT_TRUE(longText) << longText.error().Message();
  EXPECT_EQ(*longText, "LONG");
  auto shortText = summarizeMessagesShort(base::Context::Background(), items, "fix the parser", R"([{"t":"x"}])",
                                          params);
  ASSERT_TRUE(shortText) << shortText.error().Message();
  EXPECT_EQ(*shortText, "SHORT");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  base::OrderedJson goal = {{"originalGoal", "fix the parser"}, {"todoStatus", R"([{"t":"x"}])"}};
  const std::string promptTexts[] = {*prompts::Render("contextSummary"), *prompts::Render("contextSummaryShort", goal)};
  const std::string_view instructions[] = {kLongInstruction, kShortInstruction};
  Window filtered = filterSummaryMessages(items);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(requests[i].Header("Vorlan-Tags"), HasSubstr("feature:compaction"));
    auto body = requests[i].JsonBody();
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["model"], "summary-model");
    EXPECT_EQ((*body)["store"], false);
    EXPECT_EQ((*body)["stream"], true);
    EXPECT_EQ((*body)["service_tier"], "priority");
    EXPECT_EQ((*body)["user"], "user-7");
    for (const char* absent : {"instructions", "tools", "reasoning", "previous_response_id"}) {
      EXPECT_FALSE(body->contains(absent)) << absent;
    }
    const auto& input = (*body)["input"];
    // The parameters leave the context window size at 0, which turns trimming off, so each
    // filtered item must arrive behind the two head messages.
    ASSERT_EQ(input.size(), 2 + filtered.size());
    EXPECT_EQ(input[0], nlohmann::json({{"role", "system"}, {"content", promptTexts[i]}}));
    EXPECT_EQ(input[1], nlohmann::json({{"role", "user"}, {"content", std::string(instructions[i])}}));
    for (size_t k = 0; k < filtered.size(); ++k) {
      EXPECT_EQ(input[2 + k], nlohmann::json::parse(filtered[k].JSON())) << k;
    }
  }
  EXPECT_THAT(promptTexts[1], HasSubstr("fix the parser"));
  EXPECT_THAT(promptTexts[1], HasSubstr(R"([{"t":"x"}])"));
}

TEST_F(CompactionFakeTest, SummaryWithoutPriorityOrUserLeavesThemOut) {
  Route().Push(Reply::Stream(SummaryStream("resp_l", "LONG")));
  auto params = RequestParams(client, nullptr);
  params.priority = false;
  // Without an app context the user ID is empty, and the field must then be absent from the body
  // rather than sent blank.
  params.appContext = nullptr;
  ASSERT_TRUE(summarizeMessages(base::Context::Background(), SmallConversation(), params));
  auto body = server.Requests().at(0).JsonBody();
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->contains("service_tier"));
  EXPECT_FALSE(body->contains("user"));
}

TEST_F(CompactionFakeTest, SummaryTextJoinsEveryOutputTextPart) {
  ResponsesStream s("resp_j");
  s.Created();
  // The refusal between the two text parts must not end up in the summary. The trailing spaces in
  // "one " and "two " are part of the text, as nothing is inserted between the parts.
  nlohmann::ordered_json msg = {{"type", "message"},
                                {"id", "m1"},
                                {"role", "assistant"},
                                {"status", "completed"},
                                {"content",
                                 {{{"type", "output_text"}, {"text", "one "}},
                                  {{"type", "refusal"}, {"refusal", "no"}},
                                  {{"type", "output_text"}, {"text", "two "}}}}};
  s.Added(0, msg).Done(0, msg);
  // A second message at output index 1 shows that the text is collected across items, not just
  // across the parts of the first one.
  s.Done(1, vorlan::testing::MessageItem("m2", "three"));
  s.Completed();
  Route().Push(Reply::Stream(s.ToStream()));
  auto text = summarizeMessages(base::Context::Background(), SmallConversation(), RequestParams(client, nullptr));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "one two three");
}

TEST_F(CompactionFakeTest, SummaryFailures) {
  const auto params = RequestParams(client, nullptr);
  // An empty input is refused before the request kind matters, so both functions give the same
  // message without a prefix, and the server must see nothing.
  auto none = summarizeMessages(base::Context::Background(), {}, params);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no messages to summarize");
  auto noneShort = summarizeMessagesShort(base::Context::Background(), {}, "", "", params);
  ASSERT_FALSE(noneShort);
  EXPECT_EQ(noneShort.error().Message(), "no messages to summarize");
  EXPECT_TRUE(server.Requests().empty());

  // One refusal for each of the two calls below. A 400 is not retried, so each call uses exactly
  // one of them, and the prefixes then tell the long failure from the short one.
  Route().Push(Reply::Json(400, {{"error", {{"message", "nope"}}}}));
  Route().Push(Reply::Json(400, {{"error", {{"message", "nope"}}}}));
  auto failed = summarizeMessages(base::Context::Background(), SmallConversation(), params);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("summarization API call failed: "));
  auto failedShort = summarizeMessagesShort(base::Context::Background(), SmallConversation(), "", "", params);
  ASSERT_FALSE(failedShort);
  EXPECT_THAT(failedShort.error().Message(), StartsWith("short summarization API call failed: "));
}

// ---- whole compactions ----

// 40 items of about 250 tokens each (bytes / 4): past 80% of 10,000. Item 2
// is the notice of an earlier compaction, which the long summary's input
// folds into a carry-forward message; a tool call and its output sit in the
// middle.
Window FortyItems() {
  Window w;
  for (int i = 0; i < 40; ++i) {
    // The number at the front makes each text unique. With 960 letters after it and the JSON
    // around it, an item comes to about 1,000 bytes, or 250 tokens at four bytes each.
    const std::string text = "message " + std::to_string(i) + " " + std::string(960, 'a' + i % 26);
    if (i == 2) {
      // Nothing is preserved in this earlier compaction, so its notice is the first item of the
      // window it returns.
      Window earlier = buildCompactedWindow("goal: ship the parser", {}, {testing::ItemFromSpec("user", 0)}, "");
      w.push_back(earlier.at(0));
    } else if (i == 20) {
      // Items 20 and 21 share the id call_20. A split that separated them would break the pairing
      // that the window test validates at its end.
      w.push_back(WindowItem::Built(
          {{"type", "function_call"}, {"call_id", "call_20"}, {"name", "read"}, {"arguments", text}}));
    } else if (i == 21) {
      w.push_back(WindowItem::Built({{"type", "function_call_output"}, {"call_id", "call_20"}, {"output", text}}));
    } else if (i % 2 == 1) {
      // Apart from the three special items, odd numbers are user messages and even ones assistant
      // messages, so the conversation starts with the assistant.
      w.push_back(WindowItem::Built({{"role", "user"}, {"content", text}}));
    } else {
      w.push_back(WindowItem::Built({{"type", "message"},
                                     {"role", "assistant"},
                                     {"content", {{{"type", "output_text"}, {"text", text}}}}}));
    }
  }
  return w;
}

// A prefix of the same conversation, for windows below the trigger: 20 items are about 5,000
// tokens and 24 about 6,000. n must not exceed 40.
Window FirstItems(size_t n) {
  Window all = FortyItems();
  return Window(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

CompactionParams FortyItemParams(std::shared_ptr<ResponsesClient> client, ProgressLog* log) {
  CompactionParams p;
  p.model = "summary-model";
  p.client = std::move(client);
  // Together with the threshold of 0.8 this puts the trigger at 8,000 tokens, which the 40 items
  // exceed and the shorter prefixes do not. No tokenizer is set, so sizes are bytes divided by
  // four.
  p.contextWindowSize = 10000;
  p.threshold = 0.8;
  p.targetFraction = 0.65;
  p.todoStatus = R"([{"content":"parser","status":"in_progress"}])";
  p.preservedCount = 2;
  p.originalPrompt = "ship the parser";
  p.requestOptions = context::WithVorlanTags({}, {"feature:compaction"});
  p.rateLimits = RateLimitConfig{3, 10ms, 1s, 0, 0};
  if (log != nullptr) p.progressSink = log->Sink();
  return p;
}

TEST_F(CompactionFakeTest, TwoSummariesRunSideBySideAndRebuildTheWindow) {
  // Neither summary is answered before both requests are in, so one run
  // after the other would never see the second request.
  Gate answers;
  Route().Push(Reply::Stream(SummaryStream("resp_long", "## Goal\n- ship it", true, &answers)), IsLong());
  Route().Push(Reply::Stream(SummaryStream("resp_short", "## Next steps\n- test", false, &answers)), IsShort());

  const Window window = FortyItems();
  const testing::Frozen frozen(window);
  // Guards the setup: if the items ever came out smaller, compactContext would return the window
  // untouched and the later checks would fail for a misleading reason.
  ASSERT_GE(estimateTokens(window, nullptr), 8000);
  ProgressLog log;
  const auto params = FortyItemParams(client, &log);

  CompactionResult res;
  // compactContext blocks until both summaries are in, and those wait for the gate, so it needs a
  // thread of its own while this one opens the gate.
  std::thread run([&] { res = compactContext(base::Context::Background(), window, params); });
  // Kept in a variable instead of being asserted on the spot: the gate must be opened and the
  // thread joined even if the second request did not arrive.
  const bool overlapped = server.WaitForRequests(2, 30s);
  answers.Open();
  run.join();
  EXPECT_TRUE(overlapped) << "the summaries did not overlap";

  ASSERT_TRUE(res.compacted);
  EXPECT_EQ(res.summary, "## Next steps\n- test");
  frozen.Check(window);

  // The bodies.
  const int split = std::max(findSplitIndex(window, static_cast<int>(0.65 * estimateTokens(window, nullptr)),
                                            nullptr),
                             2);
  const Window older(window.begin(), window.begin() + split);
  const Window kept(window.begin() + split, window.end());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    // The two requests race to the server, so their position says nothing; the instruction in the
    // body tells which one it is.
    const bool isLong = BodyHas(r, kLongInstruction);
    SCOPED_TRACE(isLong ? "long" : "short");
    EXPECT_THAT(r.Header("Vorlan-Tags"), HasSubstr("feature:compaction"));
    auto body = r.JsonBody();
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["store"], false);
    const auto& input = (*body)["input"];
    base::OrderedJson goal = {{"originalGoal", params.originalPrompt}, {"todoStatus", params.todoStatus}};
    EXPECT_EQ(input[0]["content"],
              isLong ? *prompts::Render("contextSummary") : *prompts::Render("contextSummaryShort", goal));
    EXPECT_EQ(input[1]["content"], std::string(isLong ? kLongInstruction : kShortInstruction));
    Window filtered = filterSummaryMessages(isLong ? older : kept);
    // Equal counts also show that nothing was trimmed away: the summary budget here is 85% of
    // 10,000, or 8,500 tokens.
    ASSERT_EQ(input.size(), 2 + filtered.size());
    for (size_t k = 0; k < filtered.size(); ++k) EXPECT_EQ(input[2 + k], nlohmann::json::parse(filtered[k].JSON()));
    if (isLong) {
      // The preserved items are summarised too, and the earlier notice is
      // carried forward.
      EXPECT_EQ(input[2], nlohmann::json::parse(window[0].JSON()));
      EXPECT_EQ(input[3], nlohmann::json::parse(window[1].JSON()));
      EXPECT_THAT(input[4]["content"].dump(), HasSubstr(std::string(kCompactionCarryForwardMarker)));
    }
  }

  // The window: preserved, notice, acknowledgement, kept..., internal summary.
  const Window& out = res.window;
  ASSERT_GE(out.size(), 4 + kept.size());
  EXPECT_TRUE(out[0].SameAs(window[0]));
  EXPECT_TRUE(out[1].SameAs(window[1]));
  EXPECT_THAT(messageContentFromItem(out[2]), StartsWith(std::string(kCompactionNoticeMarker)));
  EXPECT_THAT(messageContentFromItem(out[2]), HasSubstr("ship it"));
  EXPECT_EQ(messageContentFromItem(out[3]), std::string(kCompactionAcknowledgement));
  size_t internal = 0;
  // The search starts behind the two preserved items, the notice and the acknowledgement, so a
  // result of 0 can only mean that no internal summary was found.
  for (size_t i = 4; i < out.size(); ++i) {
    if (messageContentFromItem(out[i]).starts_with(kCompactionSummaryInternalMarker)) internal = i;
  }
  ASSERT_GT(internal, 0u) << testing::Describe(out);
  EXPECT_THAT(messageContentFromItem(out[internal]), HasSubstr("- test"));
  EXPECT_EQ(out.size(), 4 + kept.size() + 1);
  EXPECT_TRUE(validateWindowToolPairing(out));
  const Window preserved(window.begin(), window.begin() + 2);
  // Builds the expected window with the same helpers from the known reply texts. This checks that
  // compactContext gives them the right parts in the right places; the item checks above cover the
  // layout itself.
  const Window want = injectEndOfWindowSummary(
      buildCompactedWindow("## Goal\n- ship it", preserved, kept, params.todoStatus), res.summary,
      params.todoStatus);
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i].JSON(), want[i].JSON()) << i;

  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Compacting context: analyzing window...");
  // While the gate is closed both tasks can report nothing but waiting, so the first merged line
  // is certain even though the threads race.
  EXPECT_EQ(lines[1], "Compacting context: waiting for model...");
  EXPECT_THAT(lines, ::testing::Contains(StartsWith("Compacting context: thinking... ")));
  EXPECT_EQ(lines.back(), "Compacting context: rebuilding window...");
}

TEST_F(CompactionFakeTest, ShortFailureCancelsTheLongStreamAndKeepsTheWindow) {
  // The long stream starts and then stays silent; the short request fails.
  ResponsesStream started("resp_long");
  started.Created();
  SseStream longStream = started.ToStream();
  // One chunk is written and the stream then stays open, so the long task sits in the middle of
  // reading when the short one fails.
  longStream.HangAfter(1);
  Route().Push(Reply::Stream(longStream), IsLong());
  // The delay gives the long request time to open its stream before the failure cancels it.
  Route().Push(Reply::Json(400, {{"error", {{"message", "short request rejected"}}}}).WithDelay(300ms), IsShort());

  const Window window = FortyItems();
  const testing::Frozen frozen(window);
  ProgressLog log;
  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  CompactionResult res = compactContext(base::Context::Background(), window, FortyItemParams(client, &log));
  const auto took = Clock::now() - start;
  const std::string stderrText = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(res.compacted);
  EXPECT_EQ(res.summary, "");
  frozen.Check(res.window);
  // The long stream never ends on its own, so returning at all shows it was
  // not waited for; the bound only leaves room for a loaded machine.
  EXPECT_LT(took, 30s);
  // The server side must see the client leave, which shows that the transfer itself was broken off
  // and not merely ignored.
  auto outcome = longStream.WaitDone(200ms);
  ASSERT_TRUE(outcome.has_value()) << "the long stream is still open";
  EXPECT_EQ(*outcome, StreamOutcome::kClientGone);
  // The log has to name the short request. The long one fails as well once it is cancelled, but
  // FirstFailure keeps the error that came first.
  EXPECT_THAT(stderrText, HasSubstr("compaction summarization failed: short summarization API call failed: "));
  EXPECT_THAT(stderrText, HasSubstr("short request rejected"));
  auto lines = log.Lines();
  EXPECT_EQ(lines.front(), "Compacting context: analyzing window...");
  EXPECT_THAT(lines, Not(::testing::Contains("Compacting context: rebuilding window...")));
}

TEST_F(CompactionFakeTest, CallerCancelKeepsTheWindow) {
  SseStream hangA, hangB;
  // Neither stream sends anything at all, so the caller's cancel is the one thing that can end the
  // two calls.
  hangA.HangAfter(0);
  hangB.HangAfter(0);
  Route().Push(Reply::Stream(hangA), IsLong());
  Route().Push(Reply::Stream(hangB), IsShort());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const Window window = FortyItems();
  std::optional<CompactionResult> res;
  ::testing::internal::CaptureStderr();
  std::thread run([&, ctx = ctx] { res = compactContext(ctx, window, FortyItemParams(client, nullptr)); });
  // Cancelling earlier could stop a task before it has sent its request, and the test would then
  // not cover calls in flight.
  ASSERT_TRUE(server.WaitForRequests(2, 5s));
  cancel();
  run.join();
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->compacted);
  testing::Frozen(window).Check(res->window);
  // Just the common prefix is compared, since either task may be the first to record its
  // cancellation.
  EXPECT_THAT(stderrText, HasSubstr("compaction summarization failed: "));
}

TEST_F(CompactionFakeTest, NothingIsSentWithoutTriggerOrUsableSplit) {
  // Each row stops at a different check. 20 items are about 5,000 tokens, below 8,000. A threshold
  // of 0 passes the trigger, but with three items the split would have to lie above 0 and below 1.
  // With 38 of 40 items preserved, the split is at least 38 and would have to be below 38.
  struct Case {
    std::string name;
    Window window;
    double threshold;
    int preserved;
  } cases[] = {
      {"below 80%", FirstItems(20), 0.8, 2},
      {"forced, but only three items", testing::W({"user", "asst", "user"}), 0.0, 0},
      {"forced, preserved items leave too few", FortyItems(), 0.0, 38},
  };
  for (const auto& c : cases) {
    ProgressLog log;
    auto params = FortyItemParams(client, &log);
    params.threshold = c.threshold;
    params.preservedCount = c.preserved;
    CompactionResult res = compactContext(base::Context::Background(), c.window, params);
    EXPECT_FALSE(res.compacted) << c.name;
    testing::Frozen(c.window).Check(res.window);
    // Even the "analyzing window..." line must be missing, because it is sent after the trigger
    // and the split have been accepted.
    EXPECT_TRUE(log.events.empty()) << c.name;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CompactionFakeTest, OverheadCountsTowardsTheTrigger) {
  Route().Push(Reply::Stream(SummaryStream("resp_long", "long")), IsLong());
  Route().Push(Reply::Stream(SummaryStream("resp_short", "short")), IsShort());
  Window window = FirstItems(24);  // about 6,000 tokens
  auto params = FortyItemParams(client, nullptr);
  ASSERT_LT(estimateTokens(window, nullptr), 8000);
  // Fills the gap to exactly 8,000. The trigger compares with "less than", so reaching the limit
  // is enough, while the window alone would be left as it is.
  params.overheadTokens = 8000 - estimateTokens(window, nullptr);
  CompactionResult res = compactContext(base::Context::Background(), window, params);
  EXPECT_TRUE(res.compacted);
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace vorlan::agent
