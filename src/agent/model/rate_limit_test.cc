/*
 * Pins the waits between attempts and the verdict on each kind of error. Backoff tests switch
 * jitter off where an exact delay is wanted and sample many draws where the range matters. The
 * classifier tests build their errors with two helpers, one for plain text and one for API errors
 * with chosen fields. Near misses stand beside the hits, so widening a phrase tends to break a
 * row.
 */
#include "agent/model/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "responses/responses.h"

namespace vorlan::agent {
namespace {

using std::chrono::seconds;

// Returns an optional so that table rows can hold std::nullopt beside it. With no API error
// inside, the verdict rests on the words.
std::optional<base::Error> Text(const std::string& text) { return base::Error(text); }

// Status, type and code are separate so that a row can test one of them. The default "nope"
// matches no classifier phrase. The message goes into raw_json unescaped, so it must hold no
// quotes or backslashes.
std::optional<base::Error> RateLimitAPIError(int status, std::string type, std::string code, std::string message = "nope") {
  responses::APIError api;
  api.status_code = status;
  api.type = std::move(type);
  api.code = std::move(code);
  api.message = std::move(message);
  api.request_method = "POST";
  api.request_url = "http://127.0.0.1:1/v1/responses";
  api.raw_json = R"({"message":")" + api.message + R"("})";
  return api.AsError();
}

// ---- backoff ----

TEST(Backoff, AttemptsBelowOneCountAsOne) {
  // Equal jitter bounds leave no span, so the wait is exactly 2 s and not 2.2 s.
  RateLimitConfig exact{5, seconds(2), seconds(60), 0.1, 0.1};
  for (int64_t a : {0, -1, -100}) EXPECT_EQ(calculateBackoff(exact, a), calculateBackoff(exact, 1)) << a;
  EXPECT_EQ(calculateBackoff(exact, 1), seconds(2));
}

TEST(Backoff, ResilientDelaysBeforeJitter) {
  RateLimitConfig c = ResilientRateLimitConfig();
  // The preset must be compared before the next line clears its jitter.
  EXPECT_EQ(c, (RateLimitConfig{10, seconds(3), seconds(120), 0, 0.3}));
  c.JitterMin = c.JitterMax = 0;
  // Attempt 7 would be 3 s times 64, or 192 s, and is the first to hit the 120 s cap.
  const int64_t want[] = {3, 6, 12, 24, 48, 96, 120, 120, 120};
  for (int64_t a = 1; a <= 9; ++a) EXPECT_EQ(calculateBackoff(c, a), seconds(want[a - 1])) << a;
  // The doubling runs out of bits long before an attempt counter would.
  EXPECT_EQ(calculateBackoff(c, 65), base::Duration::zero());
  // The cap lowers a delay but does not raise one, so zero stays zero.
  EXPECT_EQ(calculateBackoff(c, 1000), base::Duration::zero());
}

TEST(Backoff, OrdinaryJitterStaysWithinAQuarter) {
  const RateLimitConfig c;
  EXPECT_EQ(c, (RateLimitConfig{5, seconds(2), seconds(60), 0, 0.25}));
  // Attempts 1 to 4 give 2, 4, 8 and 16 s, all below the 60 s cap, so d needs no capping here.
  for (int64_t a = 1; a <= 4; ++a) {
    const base::Duration d = seconds(2) * (1 << (a - 1));
    // lo starts above and hi below the allowed range, so the first draw replaces both.
    base::Duration lo = d * 2, hi = base::Duration::zero();
    for (int i = 0; i < 2000; ++i) {
      base::Duration got = calculateBackoff(c, a);
      ASSERT_GE(got, d) << a;
      // The bound is strict because the draw stays below 1: attempt 1 waits from 2 s up to, but
      // not including, 2.5 s.
      ASSERT_LT(got, d + d / 4) << a;
      lo = std::min(lo, got);
      hi = std::max(hi, got);
    }
    // The draws spread over the range rather than sitting at one point.
    EXPECT_LT(lo, d + d / 20) << a;
    // The two limits mark the lowest and highest fifth of the 25% range. The chance that 2000 even
    // draws all miss one of them is 0.8 to the power 2000, which is practically nil.
    EXPECT_GT(hi, d + d / 5) << a;
  }
}

// Agents of one process retry from their own tasks at once; the shared
// generator must hold up (the sanitizer build checks the lock).
TEST(Backoff, JitterFromSeveralThreadsAtOnce) {
  const RateLimitConfig c;
  std::vector<std::thread> threads;
  std::atomic<int> outOfRange{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        base::Duration got = calculateBackoff(c, 2);
        // Attempt 2 waits 4 s plus less than a quarter of that.
        if (got < seconds(4) || got >= seconds(5)) ++outOfRange;
      }
    });
  }
  // The threads use c and outOfRange by reference, so they must end before the count is read and
  // before either leaves scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(outOfRange.load(), 0);
}

TEST(Backoff, NoJitterWhenTheBoundsDoNotSpan) {
  // The span is 0.2 - 0.5, below zero, so attempt 3 waits 2 s times 4 and JitterMin is not
  // applied.
  RateLimitConfig reversed{5, seconds(2), seconds(60), 0.5, 0.2};
  EXPECT_EQ(calculateBackoff(reversed, 3), seconds(8));
}

// ---- classifiers ----

TEST(RateLimitClassifier, Table) {
  // The rows for type and code use status 400, which is not retried by itself, so the field has to
  // decide. The first malformed-answer row contains "EOF", a retry phrase, and shows that the
  // refusal comes first.
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    bool retry;
  };
  const Case cases[] = {
      {"no error", std::nullopt, false},
      {"malformed answer beats eof", Text("failed to parse response: unexpected EOF"), false},
      {"deserialize", Text("Failed to deserialize API response"), false},
      {"upstream deserialize", Text("upstream error: failed to deserialize body: 429"), false},
      {"connection reset",
       Text(R"(Post "http://127.0.0.1:1/v1/responses": read tcp 127.0.0.1:5->127.0.0.1:1: connection reset by peer)"),
       true},
      {"status 429", RateLimitAPIError(429, "", ""), true},
      {"status 503", RateLimitAPIError(503, "", ""), true},
      {"status 529", RateLimitAPIError(529, "", ""), true},
      {"server_error type", RateLimitAPIError(400, "server_error", ""), true},
      {"server_error code", RateLimitAPIError(400, "", "server_error"), true},
      {"rate_limit_exceeded code", RateLimitAPIError(400, "", "rate_limit_exceeded"), true},
      {"wrapped api error", base::Error("stream", *RateLimitAPIError(502, "", "")), true},
      {"plain 400", RateLimitAPIError(400, "invalid_request_error", "", "bad input"), false},
      {"401", RateLimitAPIError(401, "authentication_error", "", "who are you"), false},
      {"quoted type fragment", Text(R"(stream failed: {"type":"server_error","message":"x"})"), true},
      {"quoted code fragment", Text(R"(stream failed: {"code":"server_error"})"), true},
      {"fragment with a space", Text(R"({"type": "server_error"})"), false},
      {"cut-off stream", Text("upstream stream ended before response.completed"), true},
      {"overloaded", Text("Anthropic is Overloaded"), true},
      {"bare eof", Text("read body: EOF"), true},
      {"name resolution", Text("dial tcp: lookup gw: Temporary failure in name resolution"), true},
      {"unrelated", Text("the model refused"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRateLimitError(c.err), c.retry) << c.name;
}

TEST(BadToolCallClassifier, PhrasesAndTheMissingCallExclusion) {
  struct Case {
    const char* text;
    bool bad;
  };
  const Case cases[] = {
      {"failed to parse tool call arguments: x", true},
      {"invalid tool call arguments", true},
      {"BadRequestError: tool schema", true},
      {"BadRequestError: something else", false},
      {"400 Bad Request: invalid tool call", true},
      {"bad request: invalid tool", false},
      {"malformed tool call", true},
      {"invalid character 'x' looking for beginning of object key string", true},
      {"invalid character 'x' after object key:value pair", true},
      {"Expecting ',' delimiter: line 1 column 9 in arguments", true},
      {"Expecting ',' delimiter: line 1", false},
      {"prompt is too long", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isBadToolCallError(Text(c.text)), c.bad) << c.text;
  EXPECT_FALSE(isBadToolCallError(std::nullopt));
  // An output without its call is a history problem, even when the text
  // talks about tool call arguments.
  EXPECT_FALSE(isBadToolCallError(
      Text("No tool call found for function call output with call_id call_42 (tool call arguments)")));
}

TEST(PromptTooLongClassifier, PhrasesAndLimit) {
  EXPECT_TRUE(isPromptTooLongError(Text("prompt is too long: 210000 tokens > 200000 maximum")));
  EXPECT_TRUE(isPromptTooLongError(Text("error code: context_length_exceeded")));
  EXPECT_TRUE(isPromptTooLongError(Text("This model's Maximum Context Length is 128000 tokens")));
  EXPECT_FALSE(isPromptTooLongError(Text("rate limit")));
  EXPECT_FALSE(isPromptTooLongError(std::nullopt));

  // Of the two numbers, the one before "maximum" is the limit, not the 210000 tokens sent.
  EXPECT_EQ(extractTokenLimitFromError(Text("prompt is too long: 210000 tokens > 200000 maximum")), 200000);
  EXPECT_EQ(extractTokenLimitFromError(Text("0 maximum")), 0);
  EXPECT_EQ(extractTokenLimitFromError(Text("200000 Maximum")), 0);  // case kept
  // Twenty digits exceed int64_t, whose largest value has nineteen, so the conversion fails and 0
  // comes back.
  EXPECT_EQ(extractTokenLimitFromError(Text("99999999999999999999 maximum")), 0);
  EXPECT_EQ(extractTokenLimitFromError(Text("no number here")), 0);
  EXPECT_EQ(extractTokenLimitFromError(std::nullopt), 0);
}

TEST(RecoverableClassifier, Table) {
  auto [expired, cancel] = base::WithTimeout(base::Context::Background(), base::Duration::zero());
  cancel();
  // Cancellation and the 403 also appear wrapped, so the verdict must not depend on the outermost
  // error. The last two rows show the default, which is to allow the retry.
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    bool recoverable;
  };
  const Case cases[] = {
      {"no error", std::nullopt, false},
      {"cancelled", base::kCanceled, false},
      {"wrapped cancel", base::Error("run", base::kCanceled), false},
      {"wrapped deadline", base::Error::Wrapped("model call: context deadline exceeded", base::kDeadlineExceeded),
       false},
      {"401", RateLimitAPIError(401, "", ""), false},
      {"403 wrapped", base::Error("stream", *RateLimitAPIError(403, "", "")), false},
      {"invalid api key", Text("Invalid API key provided"), false},
      {"authentication", Text("Authentication required"), false},
      {"server error", RateLimitAPIError(500, "", ""), true},
      {"other", Text("tool crashed"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(isRecoverableAgentLoopError(c.err), c.recoverable) << c.name;
}

}  // namespace
}  // namespace vorlan::agent
