#include "agent/model/encrypted_retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/model/provider_errors.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {
namespace {

using RetryJson = vorlan::testing::Json;
using vorlan::testing::ResponsesFake;
using vorlan::testing::ResponsesStream;

namespace t = http::transport;

class EncryptedRetryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  // A whole-response call through the real client against the fake.
  ModelCall Call() {
    return [this](const base::Context& ctx, const responses::CreateRequest& r) {
      ++calls_;
      responses::Client client({t::WithBaseURL(fake_.base_url())});
      return client.New(ctx, r);
    };
  }
  void Reject() {
    fake_.PushError(400, {{"error", {{"message", "The encrypted content for item rs_1 could not be verified."},
                                     {"code", "invalid_encrypted_content"},
                                     {"type", "invalid_request_error"}}}});
  }
  void Succeed() {
    fake_.PushReply(vorlan::testing::Reply::Json(
        200, vorlan::testing::ResponseObject("resp_ok", "completed",
                                             RetryJson::array({vorlan::testing::MessageItem("m", "done")}),
                                             vorlan::testing::UsageObject(1, 0, 1, 0))));
  }
  responses::CreateRequest Full() {
    responses::CreateRequest r;
    r.model = "gpt-test";
    r.input = {R"({"role":"user","content":"hi"})",
               R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"E"})",
               R"({"type":"message","role":"assistant","content":[]})"};
    r.include = {"reasoning.encrypted_content", "other.thing"};
    r.reasoning = {"high", "auto"};
    return r;
  }

  ResponsesFake fake_{[](const std::string& v) { ADD_FAILURE() << v; }};
  int calls_ = 0;
};

TEST_F(EncryptedRetryTest, StripsStepByStepUntilTheCallSucceeds) {
  Reject();
  Reject();
  Succeed();
  auto request = Full();
  auto r = retryWithoutReasoningOnInvalidEncryptedContent(base::Context::Background(), Call(), request);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->id, "resp_ok");
  auto bodies = fake_.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["include"], RetryJson::array({"reasoning.encrypted_content", "other.thing"}));
  EXPECT_EQ(bodies[1]["include"], RetryJson::array({"other.thing"}));
  EXPECT_EQ(bodies[1]["input"].size(), 3u);
  EXPECT_EQ(bodies[2]["input"].size(), 2u);
  for (const auto& item : bodies[2]["input"]) EXPECT_NE(item.value("type", ""), "reasoning");
  EXPECT_EQ(bodies[2]["reasoning"], RetryJson({{"effort", "high"}, {"summary", "auto"}}));
  // The caller's request is untouched.
  EXPECT_EQ(request.input.size(), 3u);
  EXPECT_EQ(request.include.size(), 2u);
}

TEST_F(EncryptedRetryTest, OnlyStepsThatChangeSomethingAreCalled) {
  struct Case {
    const char* name;
    responses::CreateRequest request;
    int want_calls;
  };
  responses::CreateRequest effort_only;
  effort_only.model = "m";
  effort_only.reasoning.effort = "low";
  responses::CreateRequest nothing;
  nothing.model = "m";
  std::vector<Case> cases = {{"effort only", effort_only, 2}, {"nothing to strip", nothing, 1},
                             {"everything, all rejected", Full(), 4}};
  for (auto& c : cases) {
    calls_ = 0;
    for (int i = 0; i < c.want_calls; ++i) Reject();
    auto r = retryWithoutReasoningOnInvalidEncryptedContent(base::Context::Background(), Call(), c.request);
    EXPECT_FALSE(r) << c.name;
    EXPECT_EQ(calls_, c.want_calls) << c.name;
    if (!r) {
      EXPECT_TRUE(isInvalidEncryptedContentError(r.error())) << c.name;
    }
  }
  EXPECT_EQ(fake_.Bodies().back().count("reasoning"), 0u);
}

TEST_F(EncryptedRetryTest, OtherErrorsAndCancellationReturnAtOnce) {
  Reject();
  fake_.PushError(429, {{"error", {{"message", "rate limited"}, {"code", "rate_limit_exceeded"}}}});
  auto r = retryWithoutReasoningOnInvalidEncryptedContent(base::Context::Background(), Call(), Full());
  ASSERT_FALSE(r);
  EXPECT_EQ(responses::AsAPIError(r.error())->status_code, 429);
  EXPECT_EQ(calls_, 2);

  calls_ = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ModelCall cancelled_call = [&](const base::Context&, const responses::CreateRequest&)
      -> base::Result<responses::Response> {
    ++calls_;
    cancel();
    return base::Fail("invalid_encrypted_content");
  };
  auto c = retryWithoutReasoningOnInvalidEncryptedContent(ctx, cancelled_call, Full());
  EXPECT_FALSE(c);
  EXPECT_EQ(calls_, 1);
}

TEST(ResponseInputItemTypeTest, ReadsTheTypeMember) {
  EXPECT_EQ(responseInputItemType(R"({"type":"reasoning"})"), "reasoning");
  EXPECT_EQ(responseInputItemType(R"({"role":"user"})"), "");
  EXPECT_EQ(responseInputItemType("not json"), "");
}

}  // namespace
}  // namespace vorlan::agent
