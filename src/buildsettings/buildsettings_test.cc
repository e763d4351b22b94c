/*
 * Checks the form of the built-in defaults, then that scoped and plain overrides take effect and
 * give way again to what was there before.
 */
#include "buildsettings/buildsettings.h"

#include <gtest/gtest.h>

#include <cctype>

namespace vorlan::buildsettings {
namespace {

TEST(BuildSettings, DefaultsOverridesAndScopes) {
  EXPECT_TRUE(CodexBaseURL().ends_with("/backend-api/codex"));
  EXPECT_TRUE(OpenAIOAuthTokenURL().ends_with("/oauth/token"));
  const std::string id = OpenAIOAuthClientID();
  ASSERT_EQ(id.size(), 28u);
  // The expected form is three letters, an underscore at index 3 and 24 letters or digits, 28
  // characters in all.
  EXPECT_EQ(id[3], '_');
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 3) continue;
    EXPECT_TRUE(i < 3 ? std::isalpha(static_cast<unsigned char>(id[i]))
                      : std::isalnum(static_cast<unsigned char>(id[i])))
        << "character " << i << " of " << id;
  }
  EXPECT_EQ(FineTunedModelPrefix(), "ft:gpt-5-");
  EXPECT_TRUE(APIBaseURL().starts_with("https://"));

  {
    ScopedSetting outer(Setting::kOpenAIOAuthTokenURL, "http://127.0.0.1:1/oauth/token");
    {
      // The inner scope saves the outer one's value, so the address goes from port 2 back to port
      // 1.
      ScopedSetting inner(Setting::kOpenAIOAuthTokenURL, "http://127.0.0.1:2/oauth/token");
      EXPECT_EQ(OpenAIOAuthTokenURL(), "http://127.0.0.1:2/oauth/token");
    }
    EXPECT_EQ(OpenAIOAuthTokenURL(), "http://127.0.0.1:1/oauth/token");
  }
  // The outer scope found no override, so its end clears the slot and the default shows again.
  EXPECT_EQ(OpenAIOAuthTokenURL(), Default(Setting::kOpenAIOAuthTokenURL));
  Set(Setting::kCodexBaseURL, "x");
  EXPECT_EQ(CodexBaseURL(), "x");
  Reset(Setting::kCodexBaseURL);
  EXPECT_EQ(CodexBaseURL(), Default(Setting::kCodexBaseURL));
}

}  // namespace
}  // namespace vorlan::buildsettings
