/*
 * Checks the model tables and how a Tokenizer behaves with and without an encoding. The tests
 * change state shared by the whole process: the HOME variable, a build setting and the encoding
 * loader. Scoped objects put back the first two, and the loader test reinstalls the previous
 * loader by hand before its last checks. Tests that look up copilot- ids need a ScopedHome first,
 * or a model cache in the real home could change their windows.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "buildsettings/buildsettings.h"
#include "testing/temp_dir.h"
#include "tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::tokenizer {
namespace {

// Points VorlanHome at a fresh folder for one test.
class ScopedHome {
 public:
  ScopedHome() {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
    std::filesystem::create_directories(dir_ + "/.vorlan");
  }
  ~ScopedHome() { ::setenv("HOME", old_.c_str(), 1); }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next lookup. Opening it again truncates, so a second Write replaces the first.
  void Write(const std::string& name, const std::string& body) const {
    std::ofstream(dir_ + "/.vorlan/" + name) << body;
  }

 private:
  // Must stay declared before dir_, which is initialized from it.
  vorlan::testing::TempDir tmp_{"home"};
  const std::string dir_ = tmp_.Str();
  std::string old_;
};

TEST(Tables, LookUps) {
  ScopedHome home;  // no cached Copilot models
  // Some rows show a zero in the table at work. claude-opus-secret-1m has no prompt of its own and
  // takes 200000 from claude; anthropic-opus-4-6-1m has no window and no shorter key to fall back
  // on, so it gets 128000. Gpt-5.4-1m-x matches gpt-5, gpt-5.4 and gpt-5.4-1m, and the longest
  // wins.
  struct Case {
    std::string model, encoding;
    std::size_t window, prompt;
  } cases[] = {
      {"gemini-3-pro", "", 1000000, 900000},
      {"kimi-k2-instruct", "", 131072, 128000},
      {"o3", "", 128000, 128000},
      {"GPT-5.4", "o200k_base", 400000, 272000},
      {"gpt-5.4", "o200k_base", 400000, 272000},
      {"Gpt-5.4-1m-x", "o200k_base", 922000, 1050000},
      {"gpt-5.5", "o200k_base", 922000, 1050000},
      {"gpt-5.3-codex-spark", "o200k_base", 128000, 128000},
      {"claude-sonnet-4-5-1m", "p50k_base", 1000000, 200000},
      {"claude-opus-secret-1m", "p50k_base", 1000000, 200000},
      {"anthropic-opus-4-6-1m", "p50k_base", 128000, 200000},
      {"copilot-gpt-4.1", "o200k_base", 1047576, 1000000},
      {"copilot-mystery-9", "", 128000, 128000},
      {"copilot-claude-sonnet-4-5", "p50k_base", 200000, 200000},
      {"ft:gpt-5-mini:acme::abc", "o200k_base", 400000, 272000},
      {"vexil-bastion-2", "o200k_base", 262144, 200000},
      {"", "", 128000, 128000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(EncodingForModel(c.model), c.encoding);
    EXPECT_EQ(GetContextWindowSize(c.model), c.window);
    EXPECT_EQ(GetMaxPromptLength(c.model), c.prompt);
    auto t = Tokenizer::New(c.model);
    // Holds only if the installed loader can supply each encoding the table names, since a failed
    // load also ends in the fallback.
    EXPECT_EQ(t->UseFallback(), c.encoding.empty());
    EXPECT_EQ(t->EncodingName(),
              c.encoding.empty() ? std::string(kFallbackEncodingName) : c.encoding);
    EXPECT_EQ(t->Model(), c.model);
  }
}

TEST(Tables, FineTunedPrefixIsASetting) {
  // The table holds a placeholder key that is resolved on each lookup, so the new prefix works at
  // once and the former one stops matching.
  buildsettings::ScopedSetting s(buildsettings::Setting::kFineTunedModelPrefix, "ft:custom-");
  EXPECT_EQ(EncodingForModel("ft:custom-1"), "o200k_base");
  EXPECT_EQ(GetContextWindowSize("ft:custom-1"), 400000u);
  EXPECT_EQ(EncodingForModel("ft:gpt-5-x"), "");
}

TEST(Tables, FallbackCountsBytesOverFour) {
  for (const char* model : {"gemini-3", "kimi-k2", "o3"}) {
    auto t = Tokenizer::New(model);
    ASSERT_TRUE(t->UseFallback()) << model;
    EXPECT_EQ(t->CountTokens(""), 0u);
    // One to three bytes are raised to 1, and four to seven divide down to 1; the next step comes
    // at eight bytes.
    for (int n = 1; n <= 7; ++n)
      EXPECT_EQ(t->CountTokens(std::string(n, 'x')), 1u) << model << " " << n;
    EXPECT_EQ(t->CountTokens("12345678"), 2u);
    EXPECT_EQ(t->CountTokens("\xC3\xA9\xC3\xA9"), 1u) << "bytes, not characters";
    EXPECT_TRUE(t->Encode("abc").empty());
  }
}

TEST(Tables, CopilotCacheGivesTheWindowFirst) {
  ScopedHome home;
  EXPECT_EQ(GetContextWindowSize("copilot-gpt-4.1"), 1047576u) << "no cache file";
  // The first entry has no capabilities and is skipped, the second matches despite its capitals
  // and gives 64000, and the third is never reached.
  home.Write("auth.copilot_models.json",
             R"([{"id":"gpt-4.1","name":"no limits"},
                 {"id":"GPT-4.1","name":"GPT 4.1","capabilities":{"limits":{"max_context_window_tokens":64000}}},
                 {"id":"gpt-4.1","capabilities":{"limits":{"max_context_window_tokens":5}}}])");
  EXPECT_EQ(GetContextWindowSize("copilot-gpt-4.1"), 64000u);
  EXPECT_EQ(GetContextWindowSize("COPILOT-GPT-4.1"), 64000u);
  EXPECT_EQ(GetMaxPromptLength("copilot-gpt-4.1"), 1000000u)
      << "the prompt table has no cache step";
  // The entry now has limits but no window, so the search stops there and the table's
  // copilot-gpt-4.1 row answers.
  home.Write("auth.copilot_models.json",
             R"([{"id":"gpt-4.1","capabilities":{"limits":{"max_output_tokens":9}}}])");
  EXPECT_EQ(GetContextWindowSize("copilot-gpt-4.1"), 1047576u) << "limits without a window";
  home.Write("auth.copilot_models.json", "not json");
  EXPECT_EQ(GetContextWindowSize("copilot-gpt-4.1"), 1047576u)
      << "an unreadable cache counts as empty";
  // No table row matches this id, so 7000 can come only from the cache; without it LookUps expects
  // 128000.
  home.Write(
      "auth.copilot_models.json",
      R"([{"id":"mystery-9","capabilities":{"limits":{"max_context_window_tokens":7000}}}])");
  EXPECT_EQ(GetContextWindowSize("copilot-mystery-9"), 7000u);
}

TEST(Tables, IsOpenAIModel) {
  for (const char* yes :
       {"gpt-4o", "GPT-5.4", "codex-mini", "vexil", "ft:gpt-4o:x", "o1-preview", "o3", "o4-mini"}) {
    EXPECT_TRUE(IsOpenAIModel(yes)) << yes;
  }
  // A bare gpt lacks the hyphen that the prefix needs.
  for (const char* no : {"claude-opus-4-7", "gemini-3", "gpt", "copilot-gpt-4.1", ""})
    EXPECT_FALSE(IsOpenAIModel(no)) << no;
}

TEST(Loader, ReplaceableAndNeverFails) {
  // The loader in place is kept so that it can be put back below; a failed ASSERT in between would
  // return early and leave the replacement installed.
  auto previous = SetEncodingLoader(nullptr);
  EXPECT_TRUE(Tokenizer::New("gpt-5.4")->UseFallback()) << "no loader";
  SetEncodingLoader([](std::string_view) { return nullptr; });
  auto t = Tokenizer::New("gpt-5.4");
  EXPECT_TRUE(t->UseFallback()) << "failing load";
  EXPECT_EQ(t->EncodingName(), kFallbackEncodingName);
  // Eleven bytes divided by four give 2, the same as the real encoding gives below, so UseFallback
  // is what tells the two cases apart.
  EXPECT_EQ(t->CountTokens("hello world"), 2u);
  SetEncodingLoader(previous);
  // The loader is consulted only in New, so a new tokenizer is needed to see the restored one.
  t = Tokenizer::New("gpt-5.4");
  EXPECT_FALSE(t->UseFallback());
  EXPECT_EQ(t->CountTokens("hello world"), 2u);
  // The marker is encoded as ordinary text, so it takes several tokens and not one special id.
  EXPECT_EQ(t->CountTokens("<|endoftext|>"), t->Encode("<|endoftext|>").size());
  EXPECT_GT(t->CountTokens("<|endoftext|>"), 1u);
}

}  // namespace
}  // namespace vorlan::tokenizer
