/*
 * Tests the Copilot route against real files in a temporary home. The fixture points HOME at a
 * fresh folder, and Write puts each file in its .vorlan directory, where the loaders look. Since
 * files are read on every call, a test can rewrite one and call again to check the next case.
 */
#include "copilot/copilot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "buildsettings/buildsettings.h"
#include "testing/temp_dir.h"

namespace vorlan::copilot {
namespace {

// Swaps HOME for the length of one test. The environment belongs to the whole process, so TearDown
// puts the former value back for the tests that follow.
class CopilotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
    std::filesystem::create_directories(dir_ + "/.vorlan");
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }
  void Write(const std::string& name, const std::string& body) {
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next load; opening it truncates, so a second Write replaces the first.
    std::ofstream(dir_ + "/.vorlan/" + name) << body;
  }

  // Must stay declared before dir_, which is initialized from it.
  vorlan::testing::TempDir tmp_{"copilot"};
  const std::string dir_ = tmp_.Str();
  std::string old_home_;
};

// Applies each option to a config of its own, so the result shows what every option does and in
// which order. One shared config would hide headers that a later option replaces.
std::vector<std::string> DescribeAll(const http::transport::RequestOptions& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) {
    http::transport::RequestConfig c;
    o(c);
    std::string d;
    if (!c.base_url.empty()) d += "base_url=" + c.base_url;
    for (const auto& [k, v] : c.headers.All()) d += k + "=" + v;
    out.push_back(d);
  }
  return out;
}

TEST_F(CopilotTest, RequestOptions) {
  const auto ctx = base::Context::Background();
  EXPECT_EQ(RequestOptionsForCopilot(ctx, "").error().Message(),
            "no Copilot tokens found; run 'vor login-with-copilot'");
  // A file with a blank access token gives the same error as no file at all.
  Write("auth.copilot.json", R"({"access_token":"  "})");
  EXPECT_EQ(RequestOptionsForCopilot(ctx, "").error().Message(),
            "no Copilot tokens found; run 'vor login-with-copilot'");

  Write("auth.copilot.json", R"({"access_token":" gho_access ","copilot_token":"  "})");
  auto opts = RequestOptionsForCopilot(ctx, " https://gw.example/v1/// ");
  ASSERT_TRUE(opts.has_value()) << opts.error().Message();
  EXPECT_EQ(DescribeAll(*opts), (std::vector<std::string>{"Authorization=Bearer ",
                                                          "base_url=https://gw.example/v1/copilot",
                                                          "Authorization=Bearer gho_access"}));
  // Applied together, the options leave a single Authorization value: the last option has replaced
  // the empty bearer seen in the list above.
  http::transport::RequestConfig applied;
  http::transport::ApplyRequestOptions(applied, *opts);
  EXPECT_EQ(applied.headers.Values("Authorization"), std::vector<std::string>{"Bearer gho_access"});

  Write(
      "auth.copilot.json",
      R"({"access_token":"gho_access","copilot_token":" tid=abc ","copilot_token_expires_at":1})");
  // Stays in force until the end of the test. Its trailing slash checks that the default gateway
  // is normalized like a given one.
  buildsettings::ScopedSetting gw(buildsettings::Setting::kCopilotDefaultGateway,
                                  "https://default.example/");
  opts = RequestOptionsForCopilot(ctx, "  ");
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(
      DescribeAll(*opts),
      (std::vector<std::string>{"Authorization=Bearer ", "base_url=https://default.example/copilot",
                                "Authorization=Bearer tid=abc"}))
      << "an expired Copilot token is not checked";

  Write("auth.copilot.json", "{");
  EXPECT_FALSE(RequestOptionsForCopilot(ctx, "").has_value()) << "a broken file is its parse error";
}

TEST_F(CopilotTest, TokensAndModelFiles) {
  // Two levels to check: the load succeeded, and the optional inside it is empty.
  auto none = LoadTokens();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto no_models = LoadCachedModels();
  ASSERT_TRUE(no_models.has_value());
  EXPECT_TRUE(no_models->empty());

  // Empty texts and a zero expiry leave their keys out; the next value sets all five to check the
  // key order.
  CopilotTokens t{"a", "", "", "", 0};
  EXPECT_EQ(MarshalTokens(t), R"({"access_token":"a"})");
  t = {"a", "bearer", "read:user", "tid", 42};
  EXPECT_EQ(
      MarshalTokens(t),
      R"({"access_token":"a","token_type":"bearer","scope":"read:user","copilot_token":"tid","copilot_token_expires_at":42})");

  // The first model has every field; the other three each leave out one more level: no
  // capabilities, capabilities without limits, and limits without a context window.
  Write("auth.copilot_models.json", R"([
    {"id":"gpt-4.1","name":"GPT-4.1","model_picker_enabled":true,"billing":{"is_premium":true,"multiplier":0.5},
     "capabilities":{"limits":{"max_context_window_tokens":128000,"max_output_tokens":16384,"max_prompt_tokens":111616}}},
    {"id":"bare"},
    {"id":"caps-only","capabilities":{}},
    {"id":"no-window","capabilities":{"limits":{"max_output_tokens":5}}}])");
  auto models = LoadCachedModels();
  ASSERT_TRUE(models.has_value()) << models.error().Message();
  ASSERT_EQ(models->size(), 4u);
  const CopilotModel& m = (*models)[0];
  EXPECT_EQ(m.ID, "gpt-4.1");
  EXPECT_EQ(m.Name, "GPT-4.1");
  EXPECT_TRUE(m.ModelPickerEnabled);
  ASSERT_TRUE(m.Billing.has_value());
  EXPECT_TRUE(m.Billing->IsPremium);
  EXPECT_EQ(m.Billing->Multiplier, 0.5);
  ASSERT_TRUE(m.Capabilities && m.Capabilities->Limits);
  EXPECT_EQ(m.Capabilities->Limits->MaxContextWindowTokens, 128000);
  EXPECT_EQ(m.Capabilities->Limits->MaxOutputTokens, 16384);
  EXPECT_EQ(m.Capabilities->Limits->MaxPromptTokens, 111616);
  EXPECT_FALSE((*models)[1].Capabilities.has_value());
  // The empty object was present, so Capabilities can be dereferenced here.
  EXPECT_FALSE((*models)[2].Capabilities->Limits.has_value());
  EXPECT_EQ((*models)[3].Capabilities->Limits->MaxContextWindowTokens, 0);

  // A missing key is accepted, but a number where a text belongs fails the load.
  Write("auth.copilot_models.json", R"([{"id":5}])");
  EXPECT_FALSE(LoadCachedModels().has_value());
}

TEST(Models, CopilotDirect) {
  for (const char* yes : {"copilot-gpt-4.1", " COPILOT-claude ", "Copilot-x"})
    EXPECT_TRUE(IsCopilotDirectModel(yes)) << yes;
  // Near misses: no hyphen, another vendor's id, the prefix not at the start, and an empty id.
  for (const char* no : {"copilot", "gpt-4.1", "my-copilot-x", ""})
    EXPECT_FALSE(IsCopilotDirectModel(no)) << no;
}

}  // namespace
}  // namespace vorlan::copilot
