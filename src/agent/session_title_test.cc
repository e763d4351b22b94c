#include "agent/session_title.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "agent/session_controls_testing.h"
#include "prompts/commit_naming.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;

TEST(TruncateTitle, Table) {
  const std::string seventy(70, 'a');
  const std::string sixtyFour(64, 'b');
  // Spaces at positions 60..62 fall inside the first 63 characters.
  const std::string spaced = std::string(60, 'c') + "   " + std::string(10, 'd');
  // 70 two-byte characters: cut by characters, never inside one.
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\xc3\xa9";  // é
  std::string accents63;
  for (int i = 0; i < 63; ++i) accents63 += "\xc3\xa9";
  std::string cjk64;
  for (int i = 0; i < 64; ++i) cjk64 += "\xe6\x97\xa5";  // 日

  struct Case {
    std::string text;
    int max;
    std::string want;
  } cases[] = {
      {seventy, 64, std::string(63, 'a') + "\u2026"},
      {sixtyFour, 64, sixtyFour},
      {"  " + sixtyFour + "  ", 64, sixtyFour},
      {spaced, 64, std::string(60, 'c') + "\u2026"},
      {"word", 1, "w"},
      {"\xc3\xa9t\xc3\xa9", 1, "\xc3\xa9"},
      {accents, 64, accents63 + "\u2026"},
      {cjk64, 64, cjk64},
      {"ab", 2, "ab"},
      {"abc", 2, "a\u2026"},
      {"   ", 64, ""},
      {"", 64, ""},
      {"title", 0, ""},
      {"title", -3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateTitle(c.text, c.max), c.want) << "text=" << c.text << " max=" << c.max;
  }
}

// The titles announced on the bus, in order.
struct TitleLog {
  std::mutex mu;
  std::vector<std::string> titles;
  std::vector<std::string> readBack;  // the agent's title read inside the listener
};

class SessionTitleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_shared<EventBus>();
    agent = New(home.Workspace(), home.Load(), {WithSkipMCP(true), WithEventBus(bus)});
    Agent* a = agent.get();
    remove = bus->Subscribe("titles", [this, a](const base::Context&, const Event& ev) {
      if (ev.Kind != kEventSessionTitleUpdated) return;
      // The title lock is free while listeners run.
      std::string now = a->SessionTitle();
      std::lock_guard lock(log.mu);
      log.titles.push_back(ev.SessionTitleUpdated().Title);
      log.readBack.push_back(now);
    });
  }

  FakeHome home;
  std::shared_ptr<EventBus> bus;
  AgentPtr agent;
  RemoveFunc remove;
  TitleLog log;
};

TEST_F(SessionTitleTest, EverySetIsAnnouncedAfterTheLockIsReleased) {
  agent->SetSessionTitle("  Fix the parser  ");
  agent->SetSessionTitle("Fix the parser");
  agent->setSessionTitle("");
  EXPECT_EQ(agent->SessionTitle(), "");
  std::lock_guard lock(log.mu);
  EXPECT_THAT(log.titles, ElementsAre("Fix the parser", "Fix the parser", ""));
  EXPECT_THAT(log.readBack, ElementsAre("Fix the parser", "Fix the parser", ""));
}

TEST_F(SessionTitleTest, GenerationUsesTheModelTitleElseThePrompt) {
  const std::string longPrompt = "  " + std::string(80, 'p') + "  ";
  const std::string promptTitle = std::string(63, 'p') + "\u2026";
  struct Case {
    const char* name;
    bool renderFails;
    base::Result<std::string> generated;
    std::string prompt;
    std::string want;
  } cases[] = {
      {"model title, cut", false, std::string(70, 't'), "fix it", std::string(63, 't') + "\u2026"},
      {"model title", false, std::string("  Fix the parser  "), "fix it", "Fix the parser"},
      {"render error", true, std::string("unused"), longPrompt, promptTitle},
      {"request error", false, std::unexpected(base::Error("status 500")), longPrompt, promptTitle},
      {"blank title", false, std::string(" \n "), longPrompt, promptTitle},
      {"blank prompt", false, std::string("unused"), "   ", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> renderedFor;
    std::vector<std::pair<std::string, std::string>> asked;
    SC::sessionTitleRenderer(*agent) = [&](std::string_view id,
                                           const base::OrderedJson& vars) -> base::Result<std::string> {
      renderedFor.push_back(std::string(id) + ":" + vars.at("userPrompt").get<std::string>());
      if (c.renderFails) return std::unexpected(base::Error("unknown prompt: sessionNaming"));
      return std::string("  name it  \n");
    };
    SC::sessionTitleGenerator(*agent) = [&](const base::Context&, const std::string& instructions,
                                            const std::string& prompt) -> base::Result<std::string> {
      asked.emplace_back(instructions, prompt);
      return c.generated;
    };
    EXPECT_EQ(SC::generateSessionTitle(*agent, c.prompt), c.want) << c.name;
    const std::string trimmed = base::TrimSpace(c.prompt);
    if (trimmed.empty()) {
      EXPECT_TRUE(renderedFor.empty()) << c.name;
      continue;
    }
    EXPECT_THAT(renderedFor, ElementsAre("sessionNaming:" + trimmed)) << c.name;
    if (c.renderFails) {
      EXPECT_TRUE(asked.empty()) << c.name;
    } else {
      ASSERT_EQ(asked.size(), 1u) << c.name;
      EXPECT_EQ(asked[0].first, "name it") << c.name;
      EXPECT_EQ(asked[0].second, trimmed) << c.name;
    }
  }
}

TEST_F(SessionTitleTest, TheCatalogueEntryIsTheTitleRequestsInstructions) {
  std::vector<std::pair<std::string, std::string>> asked;
  SC::sessionTitleGenerator(*agent) = [&](const base::Context&, const std::string& instructions,
                                          const std::string& prompt) -> base::Result<std::string> {
    asked.emplace_back(instructions, prompt);
    return std::string("Streaming lexer refactor");
  };
  EXPECT_EQ(SC::generateSessionTitle(*agent, "  refactor the lexer "), "Streaming lexer refactor");
  auto want = prompts::sessionNaming::Render({"refactor the lexer"});
  ASSERT_TRUE(want) << want.error().Message();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, base::TrimSpace(*want));
  EXPECT_THAT(asked[0].first, ::testing::HasSubstr("name_session"));
  EXPECT_EQ(asked[0].second, "refactor the lexer");
}

TEST_F(SessionTitleTest, WithoutATitleModelThePromptNamesTheSession) {
  EXPECT_EQ(SC::generateSessionTitle(*agent, "  refactor the lexer "), "refactor the lexer");
}

}  // namespace
}  // namespace vorlan::agent
