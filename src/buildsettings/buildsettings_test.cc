#include "buildsettings/buildsettings.h"

#include <gtest/gtest.h>

namespace vorlan::buildsettings {
namespace {

TEST(BuildSettings, DefaultsOverridesAndScopes) {
  EXPECT_TRUE(CodexBaseURL().ends_with("/backend-api/codex"));
  EXPECT_TRUE(OpenAIOAuthTokenURL().ends_with("/oauth/token"));
  const std::string id = OpenAIOAuthClientID();
  ASSERT_EQ(id.size(), 28u);
  EXPECT_EQ(id[3], '_');
  EXPECT_EQ(FineTunedModelPrefix(), "ft:gpt-5-");

  {
    ScopedSetting outer(Setting::kOpenAIOAuthTokenURL, "http://127.0.0.1:1/oauth/token");
    {
      ScopedSetting inner(Setting::kOpenAIOAuthTokenURL, "http://127.0.0.1:2/oauth/token");
      EXPECT_EQ(OpenAIOAuthTokenURL(), "http://127.0.0.1:2/oauth/token");
    }
    EXPECT_EQ(OpenAIOAuthTokenURL(), "http://127.0.0.1:1/oauth/token");
  }
  EXPECT_EQ(OpenAIOAuthTokenURL(), Default(Setting::kOpenAIOAuthTokenURL));
  Set(Setting::kCodexBaseURL, "x");
  EXPECT_EQ(CodexBaseURL(), "x");
  Reset(Setting::kCodexBaseURL);
  EXPECT_EQ(CodexBaseURL(), Default(Setting::kCodexBaseURL));
}

}  // namespace
}  // namespace vorlan::buildsettings
