// request_secrets against a recording hook: the argument checks, what the
// hook is handed, the keys that reach the result, and the log lines of a
// request, which name keys and never values.
#include "tools/requestsecrets/requestsecrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlan::tools::requestsecrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs each faulty argument set against a tool whose hook counts its calls, then tries valid
// arguments on a tool that has no hook.
TEST(SecretRequestChecks, BadArgumentsNeverReachTheHook) {
  struct Case {
    const char* name;
    Json args;
    std::string error;
  };
  // The first and last rows fail while decoding. The two blank rows decode well and fail after
  // trimming.
  const std::vector<Case> cases = {
      {"no keys", Json{{"message", "m"}}, "invalid arguments: missing required args: secret_keys"},
      {"blank message", Json{{"message", "  "}, {"secret_keys", {"A"}}}, "message cannot be empty"},
      {"blank keys", Json{{"message", "m"}, {"secret_keys", {" ", "", "\t"}}},
       "at least one non-empty secret key is required"},
      {"keys not a list", Json{{"message", "m"}, {"secret_keys", "A"}}, "invalid arguments: "},
  };
  auto tool = New();
  int asked = 0;
  tool->SetCallbacks({[&](const base::Context&, const std::string&, const std::vector<std::string>&,
                          const std::string&) -> base::Result<Result> {
    ++asked;
    return Result{};
  }});
  for (const auto& c : cases) {
    auto out = tool->Exec(kToolName, c.args);
    ASSERT_FALSE(out) << c.name;
    // Matching the start is enough for the last row, which gives just the prefix because the rest
    // of the text comes from the decoder.
    EXPECT_THAT(out.error().Message(), ::testing::StartsWith(c.error)) << c.name;
  }
  EXPECT_EQ(asked, 0);
  // The arguments are valid here, so the error can come only from the hook check that follows the
  // argument checks.
  auto bare = New()->Exec(kToolName, Json{{"message", "m"}, {"secret_keys", {"A"}}});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "request secrets callback not configured");
}

TEST(SecretRequestAnswers, OnlyRequestedKeysAndNoValueInTheLog) {
  auto tool = New();
  std::string gotMessage, gotID;
  std::vector<std::string> gotKeys;
  tool->SetCallbacks({[&](const base::Context&, const std::string& message, const std::vector<std::string>& keys,
                          const std::string& id) -> base::Result<Result> {
    gotMessage = message;
    gotKeys = keys;
    gotID = id;
    // Three keys for a request of two, and one of the two missing.
    return Result{{{"API_KEY", "value-of-the-api-key"}, {"EXTRA", "value-nobody-asked"}, {"OTHER", "x"}}, false};
  }});
  ::testing::internal::CaptureStderr();
  // The padding around the message and API_KEY and the empty name are there to be removed; the
  // expected values below hold the trimmed forms.
  auto out = tool->ExecWithMetadata(
      kToolName, Json{{"message", "  needed for the demo \n"}, {"secret_keys", {" API_KEY ", "", "DB_PASSWORD"}}},
      {"call_s"});
  // Ends the capture before the first assertion, since a failing ASSERT_TRUE returns from the test
  // at once.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(gotMessage, "needed for the demo");
  EXPECT_EQ(gotKeys, (std::vector<std::string>{"API_KEY", "DB_PASSWORD"}));
  EXPECT_EQ(gotID, "call_s");
  // The whole object is compared: EXTRA and OTHER must be gone, and the unanswered DB_PASSWORD
  // must have no entry, not even a null one.
  EXPECT_EQ(*out, (Json{{"success", true}, {"secrets", {{"API_KEY", "value-of-the-api-key"}}}}));
  // Shows that the log was really captured. Without this line the two negative checks would also
  // pass on an empty string.
  EXPECT_THAT(log, HasSubstr("API_KEY"));
  EXPECT_THAT(log, Not(HasSubstr("value-of")));
  EXPECT_THAT(log, Not(HasSubstr("value-nobody")));
}

TEST(SecretRequestAnswers, CancelAndHookFailure) {
  auto tool = New();
  // The hook reads this flag by reference, so one tool can show both outcomes in turn.
  bool cancel = true;
  tool->SetCallbacks({[&](const base::Context&, const std::string&, const std::vector<std::string>&,
                          const std::string&) -> base::Result<Result> {
    // The cancelled answer still carries a value for K, and the exact comparison below shows that
    // it does not reach the result.
    if (cancel) return Result{{{"K", "v"}}, true};
    return base::Fail("bus closed");
  }});
  auto cancelled = tool->Exec(kToolName, Json{{"message", "m"}, {"secret_keys", {"K"}}});
  // Cancellation must arrive as a successful call with a rejected status, unlike the hook failure
  // further down.
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (Json{{"status", "rejected"}, {"success", false}, {"message", "Secret request was cancelled"}}));
  cancel = false;
  auto failed = tool->Exec(kToolName, Json{{"message", "m"}, {"secret_keys", {"K"}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "secret request failed: bus closed");
  EXPECT_EQ(tool->Definitions().at(0).parameters["additionalProperties"], false);
}

}  // namespace
}  // namespace vorlan::tools::requestsecrets
