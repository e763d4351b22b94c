/*
 * Checks how a session gets its title: cutting text to length, announcing changes on the event
 * bus, protecting a name the user set, and falling back to the prompt. The fixture tests replace
 * the renderer and generator with lambdas, so the title step runs without a model, while the
 * gateway tests wire it to the real side call and a fake server and inspect the request body. A
 * generated title passes from trimmed prompt to rendered instructions to generator to cut title; a
 * failure or blank answer on the way yields the cut prompt. Callbacks and fake replies have to be
 * in place before the call that uses them.
 */
#include "agent/session_title.h"
#include "agent/attached_files.h"
#include "agent/defaults/defaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "agent/agent_test_home.h"
#include "agent/session_controls_testing.h"
#include "prompts/commit_naming.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;

// The limit counts characters after trimming and includes the ellipsis: 70 letters at max 64
// become 63 letters plus the ellipsis, while exactly 64 pass untouched, even with padding around
// them. In the spaced case the first 63 characters are 60 letters and 3 spaces, and the spaces go
// before the ellipsis is added. At max 1 there is no room for both a letter and the ellipsis, so
// the letter wins; zero and negative limits give an empty title.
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
  // 64 characters but 192 bytes, so a limit that counted bytes would wrongly cut this one.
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
    // Text and limit are printed because the table rows carry no names of their own.
    EXPECT_EQ(truncateTitle(c.text, c.max), c.want) << "text=" << c.text << " max=" << c.max;
  }
}

// The titles announced on the bus, in order.
struct TitleLog {
  // Guards both vectors. The listener appends to them under one lock, so entries at the same index
  // belong to the same event.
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
    // Reading the title from inside the listener is the real check: with a non-recursive lock, a
    // setter that published while still holding it would hang here. The read comes before log.mu
    // is taken, so the two locks are not nested.
    remove = bus->Subscribe("titles", [this, a](const base::Context&, const Event& ev) {
      if (ev.Kind != kEventSessionTitleUpdated) return;
      // The title lock is free while listeners run.
      std::string now = a->Titles().SessionTitle();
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

// Setting an equal title again still announces it, and clearing to empty does too, so three calls
// give three entries. The log is read straight after the calls with no wait, which relies on
// listeners having run by the time a setter returns. Matching readBack values show that each
// listener saw its own title already stored, trimmed, and not a later one.
TEST_F(SessionTitleTest, EverySetIsAnnouncedAfterTheLockIsReleased) {
  agent->Titles().SetSessionTitle("  Fix the parser  ");
  agent->Titles().SetSessionTitle("Fix the parser");
  agent->Titles().setSessionTitle("");
  EXPECT_EQ(agent->Titles().SessionTitle(), "");
  std::lock_guard lock(log.mu);
  EXPECT_THAT(log.titles, ElementsAre("Fix the parser", "Fix the parser", ""));
  EXPECT_THAT(log.readBack, ElementsAre("Fix the parser", "Fix the parser", ""));
}

// The title request is slow; the user renames the thread before it
// answers: the user's name stays. A new conversation is named anew.
TEST_F(SessionTitleTest, AGeneratedTitleNeverReplacesTheOneTheUserChose) {
  // Renaming from inside the generator reproduces the race without threads: the user's name
  // arrives after the request began and before its answer is applied. It also needs the title step
  // to call the generator without holding the title lock, since the setter runs within that call.
  agent->Titles().SetGenerator([&](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
    agent->Titles().SetSessionTitle("My own name");
    return std::string("Generated name");
  });
  agent->Titles().applyGeneratedSessionTitle(base::Context::Background(), "fix the parser");
  EXPECT_EQ(agent->Titles().SessionTitle(), "My own name");
  agent->Titles().applyGeneratedSessionTitle(base::Context::Background(), "fix the parser again");
  EXPECT_EQ(agent->Titles().SessionTitle(), "My own name") << "a later title request, such as after a compaction, neither";

  // Clearing the conversation is what ends the user's claim on the title. Without this step the
  // next generated title would be dropped like the two before. The new generator does no renaming,
  // so its answer is free to stand.
  agent->History().ClearConversationPreserveSystem();
  agent->Titles().SetGenerator([&](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
    return std::string("Generated name");
  });
  agent->Titles().applyGeneratedSessionTitle(base::Context::Background(), "a new start");
  EXPECT_EQ(agent->Titles().SessionTitle(), "Generated name");
}

// Each row stops the title step at a different stage. A usable model title is trimmed and cut like
// any other (70 letters become 63 plus the ellipsis), and a render error, request error or blank
// answer gives the prompt treated the same way: 80 letters with padding become 63 plus the
// ellipsis. A blank prompt gives an empty title.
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
    // Both callbacks are installed anew each round because they capture this round's case and its
    // two recording vectors by reference.
    agent->Titles().SetRenderer([&](std::string_view id,
                                           const base::OrderedJson& vars) -> base::Result<std::string> {
      renderedFor.push_back(std::string(id) + ":" + vars.at("userPrompt").get<std::string>());
      if (c.renderFails) return std::unexpected(base::Error("unknown prompt: sessionNaming"));
      // The padding is deliberate: the generator must receive the bare "name it", which proves
      // that rendered instructions are trimmed before use.
      return std::string("  name it  \n");
    });
    agent->Titles().SetGenerator([&](const base::Context&, const std::string& instructions,
                                            const std::string& prompt) -> base::Result<std::string> {
      asked.emplace_back(instructions, prompt);
      return c.generated;
    });
    EXPECT_EQ(agent->Titles().generateSessionTitle(base::Context::Background(), c.prompt), c.want) << c.name;
    const std::string trimmed = base::TrimSpace(c.prompt);
    // A blank prompt ends the step before anything is rendered, so the remaining checks do not
    // apply to it.
    if (trimmed.empty()) {
      EXPECT_TRUE(renderedFor.empty()) << c.name;
      continue;
    }
    EXPECT_THAT(renderedFor, ElementsAre("sessionNaming:" + trimmed)) << c.name;
    if (c.renderFails) {
      // With no instructions to send, the title request is skipped entirely and the prompt is used
      // at once.
      EXPECT_TRUE(asked.empty()) << c.name;
    } else {
      // ASSERT rather than EXPECT, because the next lines index the first element and must not run
      // on an empty vector.
      ASSERT_EQ(asked.size(), 1u) << c.name;
      EXPECT_EQ(asked[0].first, "name it") << c.name;
      EXPECT_EQ(asked[0].second, trimmed) << c.name;
    }
  }
}

// No renderer is set here, so the agent's default one runs, and its output is compared with the
// catalogue entry rendered directly. The entry is rendered with the trimmed prompt, as the title
// step does. The instructions must also mention name_session, the tool the request forces.
TEST_F(SessionTitleTest, TheCatalogueEntryIsTheTitleRequestsInstructions) {
  std::vector<std::pair<std::string, std::string>> asked;
  agent->Titles().SetGenerator([&](const base::Context&, const std::string& instructions,
                                          const std::string& prompt) -> base::Result<std::string> {
    asked.emplace_back(instructions, prompt);
    return std::string("Streaming lexer refactor");
  });
  EXPECT_EQ(agent->Titles().generateSessionTitle(base::Context::Background(), "  refactor the lexer "), "Streaming lexer refactor");
  auto want = prompts::sessionNaming::Render({"refactor the lexer"});
  ASSERT_TRUE(want) << want.error().Message();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, base::TrimSpace(*want));
  EXPECT_THAT(asked[0].first, ::testing::HasSubstr("name_session"));
  EXPECT_EQ(asked[0].second, "refactor the lexer");
}

TEST_F(SessionTitleTest, WithoutATitleModelThePromptNamesTheSession) {
  // A null generator stands for having no title model; the trimmed prompt then becomes the title.
  agent->Titles().SetGenerator(nullptr);
  EXPECT_EQ(agent->Titles().generateSessionTitle(base::Context::Background(), "  refactor the lexer "), "refactor the lexer");
}

// A message's attached files travel after the words; the words name the
// session, and the files only when there are no words.
TEST_F(SessionTitleTest, AttachedFilesNeverNameTheSessionBesideTheWords) {
  struct Case {
    std::string name, text;
    std::vector<std::string> files;
    std::string title;
  };
  agent->Titles().SetGenerator(nullptr);
  for (const Case& c : std::vector<Case>{
           {"words and two files", "compare them", {"/w/a.txt", "/w/b c.txt"}, "compare them"},
           {"files alone", "", {"/w/a.txt", "/w/d/"}, "a.txt, d"},
           {"words alone", "no files", {}, "no files"},
           {"words that end like a list", "see below\n\nAttached files:\n- mine", {"/w/real.txt"},
            "see below\n\nAttached files:\n- mine"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string message = WithAttachedFiles(c.text, c.files);
    const AttachedText got = SplitAttachedFiles(message);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.files, c.files);
    EXPECT_EQ(agent->Titles().generateSessionTitle(base::Context::Background(), message), c.title);
  }
  // Pins the exact layout, since splitting recognises a list only by this form: a blank line, the
  // heading, then one dash line per file with no newline at the end.
  EXPECT_EQ(WithAttachedFiles("hi", {"/a", "/b"}), "hi\n\nAttached files:\n- /a\n- /b");
  // Texts the form did not write are all words.
  for (const std::string message : {"Attached files:", "x\nAttached files:\n- a", "x\n\nAttached files:\n- a\nmore",
                                    "x\n\nAttached files:\n- a\n", "x\n\nAttached files:\n- ", "x\n\nAttached files:\n"}) {
    SCOPED_TRACE(message);
    const AttachedText got = SplitAttachedFiles(message);
    // Each message misses the form somewhere: no entries, a single newline before the heading, a
    // further line after the list, a trailing newline, or an entry with no path. The whole message
    // must come back as words, with nothing cut off.
    EXPECT_EQ(got.text, message);
    EXPECT_TRUE(got.files.empty());
  }
}

// ---- the title request against the gateway ----

struct TitleGateway {
  // Order matters: the fake starts before its base URL is handed to the agent, and the login is
  // written before the configuration is loaded. Complaints reported by the fake become test
  // failures. EXPECT is used because googletest's ASSERT macros return from the function and
  // cannot be used in a constructor.
  TitleGateway() : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-title"})");
    agent = New(home.Workspace(), home.Load(), {WithBaseURL(fake.base_url()), WithSkipMCP(true)});
  }
  // Closes the agent while the fake is still alive; members are destroyed only after this body, in
  // reverse order of declaration, so the agent also goes before the server it talks to.
  ~TitleGateway() {
    if (agent) agent->Close();
  }
  // A completed response whose output is the given items.
  void Answer(nlohmann::json output) {
    fake.PushReply(vorlan::testing::Reply::Json(200, {{"id", "resp_t"},
                                              {"object", "response"},
                                              {"status", "completed"},
                                              {"model", "title"},
                                              {"output", std::move(output)}}));
  }
  // The arguments are passed as text, not as a JSON object, because the Responses API carries them
  // as a string. That lets a test send text that does not parse.
  static nlohmann::json Call(const std::string& name, const std::string& arguments) {
    return {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", name},
            {"arguments", arguments}, {"status", "completed"}};
  }

  FakeHome home;
  vorlan::testing::ResponsesFake fake;
  AgentPtr agent;
};

TEST(SessionTitleRequest, TheRenderedEntryGoesOutWithTheForcedTool) {
  TitleGateway g;
  // The agent's own title step, wired to the request.
  Agent* a = g.agent.get();
  g.agent->Titles().SetGenerator([a](const base::Context& ctx, const std::string& instructions,
                                            const std::string& prompt) {
    return a->Side().GenerateSessionTitle(ctx, instructions, prompt);
  });
  // Queued before the title step runs, so the reply is waiting when the request arrives. The
  // padding inside the title checks that the tool's answer is trimmed.
  g.Answer(nlohmann::json::array({TitleGateway::Call("name_session", R"({"title": "  Streaming lexer refactor "})")}));
  EXPECT_EQ(g.agent->Titles().generateSessionTitle(base::Context::Background(), "  refactor the lexer to stream "), "Streaming lexer refactor");

  auto requests = g.fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].Header("Vorlan-Tags"), ::testing::HasSubstr("feature:session_naming"));
  // A non-const copy: with nlohmann::json, looking up an absent key then yields null, so a field
  // missing from the request fails its comparison.
  nlohmann::json body = g.fake.Bodies()[0];
  EXPECT_EQ(body["model"], "title");
  EXPECT_EQ(body["instructions"], base::TrimSpace(*prompts::sessionNaming::Render({"refactor the lexer to stream"})));
  EXPECT_EQ(body["store"], false);
  ASSERT_EQ(body["input"].size(), 1u);
  EXPECT_EQ(body["input"][0]["role"], "user");
  EXPECT_EQ(body["input"][0]["content"], "refactor the lexer to stream");
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["name"], "name_session");
  EXPECT_EQ(body["tools"][0]["parameters"]["required"], nlohmann::json({"title"}));
  EXPECT_EQ(body["tools"][0]["parameters"]["properties"]["title"]["type"], "string");
  EXPECT_EQ(body["tool_choice"], nlohmann::json({{"type", "function"}, {"name", "name_session"}}));
}

// In the table rows the request succeeds but the extractor finds nothing usable and returns an
// empty string, which the title step treats as no title. Plain text is not accepted even when it
// reads like a title, since only arguments of name_session count.
TEST(SessionTitleRequest, AnswersWithoutATitleFallBackToThePrompt) {
  TitleGateway g;
  Agent* a = g.agent.get();
  g.agent->Titles().SetGenerator([a](const base::Context& ctx, const std::string& instructions,
                                            const std::string& prompt) {
    return a->Side().GenerateSessionTitle(ctx, instructions, prompt);
  });
  const nlohmann::json text = {{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}, {"status", "completed"},
                               {"content", {{{"type", "output_text"}, {"text", "A title"}, {"annotations", nlohmann::json::array()}}}}};
  struct Case {
    const char* name;
    nlohmann::json output;
  } cases[] = {
      {"text only", nlohmann::json::array({text})},
      {"another tool", nlohmann::json::array({TitleGateway::Call("name_branch", R"({"title": "x"})")})},
      {"arguments not JSON", nlohmann::json::array({TitleGateway::Call("name_session", "title: x")})},
      {"no title", nlohmann::json::array({TitleGateway::Call("name_session", R"({"name": "x"})")})},
      {"blank title", nlohmann::json::array({TitleGateway::Call("name_session", R"({"title": "  "})")})},
  };
  for (const auto& c : cases) {
    g.Answer(c.output);
    EXPECT_EQ(g.agent->Titles().generateSessionTitle(base::Context::Background(), "fix the parser"), "fix the parser") << c.name;
  }
  // A failed request reaches the title step as an error instead of an empty title, and ends in the
  // same fallback.
  g.fake.PushError(500, {{"error", {{"message", "boom"}, {"type", "server_error"}}}});
  EXPECT_EQ(g.agent->Titles().generateSessionTitle(base::Context::Background(), "fix the parser"), "fix the parser");

  // Blank instructions are replaced by the fixed short ones.
  g.Answer(nlohmann::json::array({TitleGateway::Call("name_session", R"({"title": "Parser fix"})")}));
  // Calls the side call directly, because the title step would hide an error behind the prompt and
  // would supply its own instructions.
  auto title = g.agent->Side().GenerateSessionTitle(base::Context::Background(), " \n ", "fix the parser");
  ASSERT_TRUE(title) << title.error().Message();
  EXPECT_EQ(*title, "Parser fix");
  // The last body is the one to check, as the fake also keeps those of the earlier requests.
  EXPECT_EQ(g.fake.Bodies().back()["instructions"], kSessionNamingFallbackInstructions);
}

}  // namespace
}  // namespace vorlan::agent
