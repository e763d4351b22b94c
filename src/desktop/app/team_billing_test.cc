// The team's billing usage against a loopback account service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "desktop/app/settings_test_support.h"
#include "http/records.h"
#include "testing/http_server.h"

namespace vorlan::desktop::app {
namespace {

using namespace std::chrono_literals;

// Checks a billing usage call from three sides: the value returned to the caller, the requests
// that reached a loopback HTTP server, and the call result recorded by the shell. The fixture
// writes a config file whose API base URL is that server's, so the server must be running before
// the file is written. Sign-in and team come from environment variables, which the tests set
// before the call that needs them.
class BillingRig : public SettingsRig {
 protected:
  void SetUp() override {
    SettingsRig::SetUp();
    ASSERT_TRUE(account_.Start());
    SettingsWriteFile(ConfigPath(), "[api]\nbase_url = \"" + account_.url() + "\"\n");
  }
  testing::HttpServer account_;
};

// Serves as both the server's reply and the expected value, so a field lost or changed on the way
// breaks the equality. The total is 1000000 + 250000 = 1250000; used tokens are not taken off it.
const nlohmann::json kBillingUsage = {{"tokenBillingEnabled", true},
                               {"standardTokens", 1000000},
                               {"purchasedTokens", 250000},
                               {"totalAvailableTokens", 1250000},
                               {"usedTokens", 4321},
                               {"billingPeriodStartsAt", "2026-12-01T00:00:00Z"},
                               {"billingPeriodResetsAt", "2027-01-01T00:00:00Z"},
                               {"canInference", true},
                               {"cachedAt", "2026-12-16T10:00:00Z"}};

TEST_F(BillingRig, TheTeamsUsagePassesThroughUnchanged) {
  ::setenv("VORLAN_AUTH_TOKEN", "tok-1", 1);
  ::setenv("VORLAN_AUTH_TEAM_ID", " team-1 ", 1);
  // The route has the bare id while the variable holds " team-1 ", so the call succeeds only if
  // the spaces are trimmed before the path is built.
  account_.Route("GET", "/teams/team-1/billing/usage").Always(testing::Reply::Json(200, kBillingUsage));
  auto got = app_->GetTeamBillingUsage();
  ASSERT_TRUE(got) << got.error().Message();
  // The outer check rules out an error, this one an empty answer; only then may **got be read.
  ASSERT_TRUE(*got);
  // Parsing the dump gives plain json, whose comparison ignores key order.
  EXPECT_EQ(nlohmann::json::parse(ToJSON(**got).dump()), kBillingUsage);
  auto reqs = account_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  auto results = CallResultsFor(*shell_, "GetTeamBillingUsage");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"], kBillingUsage);
  EXPECT_FALSE(results[0].contains("error"));
}

TEST_F(BillingRig, AnExpiredTokenIsRefreshedFirst) {
  ::setenv("VORLAN_AUTH_TOKEN", "tok-old", 1);
  ::setenv("VORLAN_AUTH_REFRESH_TOKEN", "refresh-1", 1);
  ::setenv("VORLAN_AUTH_EXPIRY", "2020-01-01T00:00:00Z", 1);
  ::setenv("VORLAN_AUTH_TEAM_ID", "team-1", 1);
  account_.Route("POST", "/auth/cli-refresh")
      .Always(testing::Reply::Json(200, {{"token", "tok-fresh"}, {"refresh_token", "refresh-2"}, {"expires_in", 3600}}));
  account_.Route("GET", "/teams/team-1/billing/usage").Always(testing::Reply::Json(200, kBillingUsage));
  auto got = app_->GetTeamBillingUsage();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  auto reqs = account_.Requests();
  // The refresh must come first and the usage request second, so index 1 is the one that has to
  // carry the new token.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-fresh");
}

TEST_F(BillingRig, NoTeamGivesNothingAndAServiceErrorIsReturned) {
  ::setenv("VORLAN_AUTH_TOKEN", "tok-1", 1);
  auto none = app_->GetTeamBillingUsage();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Without a team the call succeeds with an empty value and sends no request.
  EXPECT_TRUE(account_.Requests().empty());
  auto results = CallResultsFor(*shell_, "GetTeamBillingUsage");
  ASSERT_EQ(results.size(), 1u);
  // Checked before the null test because operator[] on a missing key would insert a null, and that
  // test would then pass anyway.
  EXPECT_TRUE(results[0].contains("result"));
  EXPECT_TRUE(results[0]["result"].is_null());
  EXPECT_FALSE(results[0].contains("error"));

  ::setenv("VORLAN_AUTH_TEAM_ID", "team-1", 1);
  account_.Route("GET", "/teams/team-1/billing/usage")
      .Always(testing::Reply::Json(403, {{"error", "not a member"}}));
  auto denied = app_->GetTeamBillingUsage();
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().Message().find("403"), std::string::npos) << denied.error().Message();
  results = CallResultsFor(*shell_, "GetTeamBillingUsage");
  // Call results pile up over the test, so the denied call is the second entry.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["error"], denied.error().Message());
}

}  // namespace
}  // namespace vorlan::desktop::app
