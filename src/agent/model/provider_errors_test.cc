/*
 * Checks that provider errors are cleaned, formatted, classified and split as callers rely on,
 * mostly by exact text. API errors are built from a status and a JSON body, while bare base::Error
 * values cover the paths that have text alone. The split test takes formatted output apart again,
 * so a change to the stack header or its line breaks shows up in several tests at once. The tests
 * share no mutable state and need no order.
 */
#include "agent/model/provider_errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/model/process_stream.h"
#include "base/context.h"

namespace vorlan::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The status line is put together from the code, so API(429, body) carries "429 Too Many
// Requests", the text the formatting test expects after the URL.
base::Error API(int status, std::string body, std::string url = "https://gw.test/v1/responses") {
  http::transport::Response reply;
  reply.status_code = status;
  reply.status = std::to_string(status) + " " + std::string(http::transport::StatusText(status));
  reply.headers.Set("Content-Type", "application/json");
  return responses::NewAPIError("POST", url, reply, std::move(body)).AsError();
}

// Three prefixes stand before the provider's own words, and cleaning has to take off all three.
const char* kProxySentence =
    "litellm.RateLimitError: RateLimitError: OpenAIException - You exceeded your current quota.";

TEST(LiteLLMCleaningTest, Messages) {
  EXPECT_EQ(cleanLiteLLMMessage(kProxySentence).text, "You exceeded your current quota.");
  EXPECT_TRUE(cleanLiteLLMMessage(kProxySentence).cleaned);
  auto plain = cleanLiteLLMMessage("  plain provider text ");
  // Text without a proxy prefix is still trimmed although cleaned stays false, so a changed text
  // does not mean a cleaned one.
  EXPECT_FALSE(plain.cleaned);
  EXPECT_EQ(plain.text, "plain provider text");
  // A prefix with nothing behind it does not count as cleaned, since no message would be left.
  EXPECT_FALSE(cleanLiteLLMMessage("litellm.X: ").cleaned);
  // The inner pair of braces must not end the object early: the JSON runs to the second closing
  // brace, and " post" lands in neither part.
  auto split = splitJSONMessage("pre {\"a\":{}} post");
  EXPECT_TRUE(split.found);
  EXPECT_EQ(split.prefix, "pre ");
  EXPECT_EQ(split.json, "{\"a\":{}}");
  EXPECT_FALSE(splitJSONMessage("} {").found);
}

TEST(LiteLLMCleaningTest, PrefixedStringsReadAlike) {
  std::string json = std::string(R"({"message":")") + kProxySentence + R"("})";
  // The text before the JSON is joined to the sentence by one colon, whether or not it already
  // ended in one.
  EXPECT_EQ(cleanLiteLLMErrorFromString("upstream failed " + json).text,
            "upstream failed: You exceeded your current quota.");
  EXPECT_EQ(cleanLiteLLMErrorFromString("upstream failed: " + json).text,
            "upstream failed: You exceeded your current quota.");
  EXPECT_EQ(cleanLiteLLMErrorFromString(json).text, "You exceeded your current quota.");
  EXPECT_FALSE(cleanLiteLLMErrorFromString("no braces").cleaned);
}

TEST(FormatOpenAIErrorTest, ProxyRateLimitBecomesTheProviderSentenceWithTheCallersStack) {
  // The useful sentence sits between the proxy's prefixes and its notes on fallbacks; both sides
  // must go.
  std::string body = std::string(R"({"error":{"message":"litellm.RateLimitError: RateLimitError: )") +
                     R"(OpenAIException - Rate limit reached for gpt-x. No fallback model group found )" +
                     R"(for original model_group=gpt-x. Fallbacks=[]"}})";
  auto err = formatOpenAIError(API(429, body));
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message(), StartsWith("POST \"https://gw.test/v1/responses\": 429 Too Many Requests\n"
                                         "Rate limit reached for gpt-x.\nStack trace:\n  "));
  // The first frame is this test, the caller of the formatting function.
  std::string frames = err->Message().substr(err->Message().find("Stack trace:\n") + 13);
  EXPECT_THAT(frames.substr(0, frames.find('\n')), HasSubstr("TestBody"));
  EXPECT_THAT(err->Message(), Not(HasSubstr("fallback")));
}

TEST(FormatOpenAIErrorTest, BodyAppendedOnlyWhenTheTextLacksIt) {
  auto has_body = API(400, R"({"error":{"message":"bad"}})");
  // The API error's own message already holds the body, so only the stack is added.
  auto formatted = formatOpenAIError(has_body);
  EXPECT_THAT(formatted->Message(), StartsWith(has_body.Message() + "\nStack trace:\n"));
  EXPECT_THAT(formatted->Message(), Not(HasSubstr("response body:")));
  EXPECT_TRUE(responses::AsAPIError(*formatted));  // still wraps the API error

  // A wrapper whose text does not hold the body.
  base::Error wrapped = base::Error::Wrapped("call failed", has_body);
  // The wrapper says just "call failed", so the body is fetched from the wrapped API error. What
  // gets added is the inner error object, without the outer "error" key.
  auto appended = formatOpenAIError(wrapped);
  EXPECT_THAT(appended->Message(),
              StartsWith("call failed\nresponse body: {\"message\":\"bad\"}\nStack trace:\n"));
}

TEST(FormatOpenAIErrorTest, CancellationIsUntouchedAndRequestIDsAppend) {
  base::Error canceled("model call", base::kCanceled);
  auto same = formatOpenAIError(canceled);
  EXPECT_TRUE(same->SameAs(canceled));
  EXPECT_FALSE(formatOpenAIError(std::nullopt));

  base::Error e("boom");
  // An id of blanks counts as no id and hands the error back; a real id is trimmed before it is
  // added, as the next check shows.
  EXPECT_TRUE(appendVorlanRequestIDToError(e, "   ")->SameAs(e));
  EXPECT_EQ(appendVorlanRequestIDToError(e, " req-1 ")->Message(), "boom\nvorlan-request-id: req-1");
  auto both = formatOpenAIErrorWithRequestID(e, "req-2");
  EXPECT_THAT(both->Message(), StartsWith("boom\nStack trace:\n"));
  EXPECT_THAT(both->Message(), HasSubstr("\nvorlan-request-id: req-2"));
  EXPECT_TRUE(both->Is(e));
}

// Each row states the answer of all four detectors, so a phrase that starts to match too widely
// fails in another detector's row. A 404 counts as expired whatever its text says, while the words
// about a previous response need a 400 beside them.
TEST(DetectorsTest, Table) {
  struct Case {
    const char* name;
    base::Error err;
    bool expired, unsupported, anthropic, encrypted;
  } cases[] = {
      {"any 404", API(404, R"({"error":{"message":"model gone"}})"), true, false, false, false},
      {"400 previous response not found", API(400, R"({"error":{"message":"Previous response abc not found"}})"),
       true, false, false, false},
      {"text with 400", base::Error("status 400: previous response x not found"), true, false, false, false},
      {"text without status", base::Error("previous response x not found"), false, false, false, false},
      {"unsupported in body", API(400, R"({"error":{"message":"Unsupported parameter: 'previous_response_id'"}})"),
       false, true, false, false},
      {"anthropic pairing", base::Error("tool_result block without corresponding tool_use"), false, false, true,
       false},
      {"anthropic pairing in a stream error's raw",
       streamError("response failed", R"({"m":"tool_result has no corresponding `tool_use`"})").AsError(), false,
       false, true, false},
      {"encrypted code", base::Error("Invalid_Encrypted_Content"), false, false, false, true},
      {"encrypted in body", API(400, R"({"error":{"message":"The encrypted content could not be decrypted"}})"),
       false, false, false, true},
      {"encrypted unsupported", base::Error("encrypted content is not supported with this model"), false, false,
       false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPreviousResponseStateExpiredError(c.err), c.expired) << c.name;
    EXPECT_EQ(isUnsupportedPreviousResponseIDError(c.err), c.unsupported) << c.name;
    EXPECT_EQ(isAnthropicToolUseResultMismatchError(c.err), c.anthropic) << c.name;
    EXPECT_EQ(isInvalidEncryptedContentError(c.err), c.encrypted) << c.name;
  }
  EXPECT_FALSE(isPreviousResponseStateExpiredError(std::nullopt));
}

TEST(DetectorsTest, CallIDsFromTextAndRawBody) {
  // The quotes and the full stop belong to the sentence, so the id must come out as call_7 alone.
  auto in_text = missingToolOutputCallID(base::Error("No tool output found for function call 'call_7'."));
  EXPECT_TRUE(in_text.found);
  EXPECT_EQ(in_text.call_id, "call_7");
  // The outer text has no id, so the search must go on into the wrapped API error's body.
  auto in_body = missingToolOutputCallID(
      base::Error::Wrapped("request failed", API(400, R"({"error":{"message":"No tool output found for )"
                                                     R"(custom tool call 'ct_9'."}})")));
  EXPECT_TRUE(in_body.found);
  EXPECT_EQ(in_body.call_id, "ct_9");
  auto call = missingToolCallForOutputCallID(
      base::Error("No tool call found for function call output with call_id call_3."));
  EXPECT_EQ(call.call_id, "call_3");
  EXPECT_TRUE(isStatefulToolReplayMismatchError(base::Error("no tool output found for function call c1")));
  EXPECT_FALSE(isStatefulToolReplayMismatchError(base::Error("something else")));
}

// The stack ends in a newline and the request id brings its own, so cutting the block out would
// leave an empty line; the expected message has a single break there.
TEST(SplitCallerStackTest, TheBlockComesOutAndTheRestStays) {
  const std::string stack = "Stack trace:\n  f()\n    a.cc:1\n  g()\n    b.cc:2\n";
  struct {
    const char* what;
    std::string text;
    std::string message;
    std::string stack;
  } cases[] = {
      {"no block", "POST \"u\": 400 Bad Request", "POST \"u\": 400 Bad Request", ""},
      {"block last", "400 Bad Request\n" + stack, "400 Bad Request", stack},
      {"request id after the block", "400 Bad Request\n" + stack + "\nvorlan-request-id: r1",
       "400 Bad Request\nvorlan-request-id: r1", stack},
      {"the words inside a line are not a block", "said Stack trace:\n  x", "said Stack trace:\n  x", ""},
  };
  for (const auto& c : cases) {
    StackSplit got = splitCallerStack(c.text);
    EXPECT_EQ(got.message, c.message) << c.what;
    EXPECT_EQ(got.stack, c.stack) << c.what;
  }
  // What formatOpenAIError writes splits back into its parts.
  auto formatted = formatOpenAIError(base::Error("boom"));
  ASSERT_TRUE(formatted);
  StackSplit got = splitCallerStack(formatted->Message());
  // The newline before the block goes with it, so the message is not "boom\n".
  EXPECT_EQ(got.message, "boom");
  EXPECT_THAT(got.stack, HasSubstr("provider_errors_test.cc"));
}

TEST(CaptureCallerStackTest, FramesAreBoundedAndNameTheCaller) {
  std::string stack = captureCallerStack(0);
  ASSERT_THAT(stack, StartsWith("Stack trace:\n  "));
  // The header with its newline is 13 characters long, so the first function line begins at 13.
  std::string first = stack.substr(13, stack.find('\n', 13) - 13);
  EXPECT_THAT(first, HasSubstr("TestBody"));
  size_t frames = 0;
  // Function lines are indented by two spaces and file lines by four. The search finds both, so
  // the deeper ones are left out of the count: f() with a.cc:1 and g() with b.cc:2 make 2 frames.
  // Stepping at by one moves past the newline just found; without it the loop would not end.
  for (size_t at = 0; (at = stack.find("\n  ", at)) != std::string::npos; ++at) {
    if (stack.compare(at, 5, "\n    ") != 0) ++frames;
  }
  EXPECT_LE(frames, 20u);
  EXPECT_THAT(stack, Not(HasSubstr("libc.so")));
  EXPECT_THAT(stack, Not(HasSubstr("captureCallerStack")));
}

}  // namespace
}  // namespace vorlan::agent
