/*
 * Checks the three naming calls at both ends: the request each one sends and the name it returns.
 * NamingGateway starts a fake Responses server and points an agent at it; a test queues an answer
 * or an error, makes the call through Side(), then reads what the fake recorded, in call order. A
 * reply has to be queued before the call that consumes it. The extractor and sanitiser tests at
 * the end need no server and call the functions directly; there git itself also judges the
 * sanitised names.
 */
#include "agent/side_naming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "checkpoint/git.h"
#include "context/context.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {
namespace {

using ::testing::HasSubstr;
using NamingJson = nlohmann::json;

// A fake server with an agent wired to it. Members are destroyed in reverse order, so the agent
// goes before the server and the home it was built from.
struct NamingGateway {
  explicit NamingGateway(std::vector<Option> extra = {})
      : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-naming"})");
    std::vector<Option> options{WithBaseURL(fake.base_url()), WithSkipMCP(true)};
    options.insert(options.end(), extra.begin(), extra.end());
    agent = New(home.Workspace(), home.Load(), std::move(options));
  }
  ~NamingGateway() {
    if (agent) agent->Close();
  }
  void Answer(NamingJson output) {
    fake.PushReply(vorlan::testing::Reply::Json(
        200, {{"id", "resp_n"}, {"object", "response"}, {"status", "completed"}, {"model", "title"}, {"output", std::move(output)}}));
  }
  // The arguments are passed as text, the way a function call carries them, so a test can also
  // hand over something that is not JSON.
  static NamingJson Call(const std::string& name, const std::string& arguments) {
    return {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", name},
            {"arguments", arguments}, {"status", "completed"}};
  }

  FakeHome home;
  vorlan::testing::ResponsesFake fake;
  AgentPtr agent;
};

// The tool JSON a request should carry, spelled out here and not taken from sideNamingToolJSON, so
// a change in the schema shows up as a mismatch. Key order plays no part in the comparison.
NamingJson ToolOf(const char* name, const char* description, const char* member, const char* memberDescription) {
  return {{"type", "function"},
          {"name", name},
          {"description", description},
          {"parameters",
           {{"type", "object"},
            {"properties", {{member, {{"type", "string"}, {"description", memberDescription}}}}},
            {"required", {member}},
            {"additionalProperties", false}}},
          {"strict", true}};
}

// The calls run in the order title, summary, branch, and the indexes 0, 1 and 2 below rely on it.
// Blanks are planted in the arguments: "  Name it.  " must arrive as "Name it.", the blank summary
// instructions must give way to the fallback text, and the task must be trimmed and prefixed with
// "Task: ".
TEST(SideNaming, EachCallSendsOneForcedStrictTool) {
  NamingGateway g;
  const base::Context ctx = base::Context::Background();
  g.Answer(NamingJson::array({NamingGateway::Call("name_session", R"({"title": " Lexer refactor "})")}));
  auto title = g.agent->Side().GenerateSessionTitle(ctx, "  Name it.  ", "refactor the lexer");
  g.Answer(NamingJson::array({NamingGateway::Call("summarize_tool_calls", R"({"summary": "Read and patched the lexer"})")}));
  auto summary = g.agent->Side().GenerateToolBlockSummary(ctx, " ", "read lexer.c; patched lexer.c");
  // Sanitised on return: "/" becomes a hyphen, the two spaces become one hyphen, "!" is dropped
  // and capitals are lowered.
  g.Answer(NamingJson::array({NamingGateway::Call("name_branch", R"({"branch": "Fix/Login  Redirect!"})")}));
  auto branch = g.agent->Side().GenerateBranchName(ctx, "  fix the login redirect  ");
  ASSERT_TRUE(title && summary && branch);
  EXPECT_EQ(*title, "Lexer refactor");
  EXPECT_EQ(*summary, "Read and patched the lexer");
  EXPECT_EQ(*branch, "fix-login-redirect");

  auto requests = g.fake.Requests();
  auto bodies = g.fake.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  struct Want {
    NamingJson tool;
    std::string instructions, input;
  } want[] = {
      {ToolOf("name_session", "Return a concise, user-facing title for this session.", "title",
              "Concise session title between 3 and 8 words, in sentence case."),
       "Name it.", "refactor the lexer"},
      {ToolOf("summarize_tool_calls", "Return a concise summary of the tool calls.", "summary",
              "A 6-7 word summary of what the tool calls accomplished, in sentence case."),
       "Summarize these tool calls in exactly 6-7 words.", "read lexer.c; patched lexer.c"},
      {ToolOf("name_branch", "Return a concise git branch name for this task.", "branch",
              "Short kebab-case branch name (2–5 words, lowercase letters, numbers and hyphens only, max 50 chars)."),
       std::string(kBranchNameInstructions), "Task: fix the login redirect"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const NamingJson& body = bodies[i];
    EXPECT_EQ(body["model"], "title") << i;
    EXPECT_EQ(body["store"], false) << i;
    EXPECT_EQ(body["instructions"], want[i].instructions) << i;
    ASSERT_EQ(body["input"].size(), 1u) << i;
    EXPECT_EQ(body["input"][0]["role"], "user") << i;
    EXPECT_EQ(body["input"][0]["content"], want[i].input) << i;
    EXPECT_EQ(body["tools"], NamingJson::array({want[i].tool})) << i;
    EXPECT_EQ(body["tool_choice"], NamingJson({{"type", "function"}, {"name", want[i].tool["name"]}})) << i;
    EXPECT_FALSE(body.value("stream", false)) << i;
  }
  EXPECT_THAT(requests[0].Header("Vorlan-Tags"), HasSubstr("feature:session_naming"));
  EXPECT_THAT(requests[1].Header("Vorlan-Tags"), HasSubstr("feature:tool_block_summary"));
  EXPECT_EQ(requests[2].Header("Vorlan-Tags"), "");
  // Both sides default to "", so this also holds when neither request names a tier; it fails only
  // if the branch call differs from the title call.
  EXPECT_EQ(bodies[2].value("service_tier", ""), bodies[0].value("service_tier", ""));

  // The branch instructions byte for byte (en dash in "2–5", em dash before "plain").
  const std::string instructions =
      "You are a git branch name generator. Given a task description, produce a short, descriptive branch name.\n\n"
      "Rules:\n- Use only lowercase letters, numbers, and hyphens\n"
      "- No spaces, slashes, underscores, or special characters\n"
      "- 2–5 words joined with hyphens (e.g. \"fix-login-redirect\", \"add-user-avatar\", \"refactor-api-client\")\n"
      "- Do NOT include prefixes like \"feature/\", \"fix/\", \"chore/\" — plain kebab-case only\n"
      "- Capture the core intent; omit filler words (the, a, an, to, for, etc.)\n- Maximum 50 characters";
  // Counted in bytes: the en dash and the em dash take three each in UTF-8, so the text has 503
  // characters.
  EXPECT_EQ(instructions.size(), 507u);
  EXPECT_EQ(bodies[2]["instructions"].get<std::string>(), instructions);
}

// The calls a block summary reads may quote a secret the user gave: the
// summary model is sent them redacted, and a summary that still names the
// value (it is written into the session) comes back redacted.
TEST(SideNaming, ToolBlockSummariesNeverCarryAGivenSecret) {
  auto given = std::make_shared<SecretValues>();
  given->Add("sk-given-5150");
  NamingGateway g({WithGivenSecrets(given)});
  // The canned answer names the value although the request no longer does, so the redaction of the
  // answer is tested apart from that of the input.
  g.Answer(NamingJson::array(
      {NamingGateway::Call("summarize_tool_calls", R"({"summary": "Deployed with key sk-given-5150"})")}));
  auto summary = g.agent->Side().GenerateToolBlockSummary(base::Context::Background(), "x",
                                                   "shell: echo deploying with sk-given-5150");
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(*summary, "Deployed with key [redacted]");
  auto bodies = g.fake.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["input"][0]["content"], "shell: echo deploying with [redacted]");
}

// Three outcomes are told apart: a blank input succeeds with "" and sends nothing, a failed branch
// call still succeeds with a name made from the task, and a failed title call returns an error.
TEST(SideNaming, BlankInputsSendNothingAndFailuresFallBack) {
  NamingGateway g;
  const base::Context ctx = base::Context::Background();
  // An error would come out as "?", so comparing with "" proves success with an empty name.
  EXPECT_EQ(g.agent->Side().GenerateSessionTitle(ctx, "x", " \n\t").value_or("?"), "");
  EXPECT_EQ(g.agent->Side().GenerateToolBlockSummary(ctx, "x", "").value_or("?"), "");
  EXPECT_EQ(g.agent->Side().GenerateBranchName(ctx, "   ").value_or("?"), "");
  EXPECT_TRUE(g.fake.Requests().empty());

  g.fake.PushError(500, {{"error", {{"message", "boom"}, {"type", "server_error"}}}});
  auto branch = g.agent->Side().GenerateBranchName(ctx, "Refactor the API client");
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch, "refactor-the-api-client");
  g.fake.PushError(500, {{"error", {{"message", "boom"}, {"type", "server_error"}}}});
  auto title = g.agent->Side().GenerateSessionTitle(ctx, "", "fix it");
  ASSERT_FALSE(title);
  // An answer whose name sanitises to nothing is no answer.
  g.Answer(NamingJson::array({NamingGateway::Call("name_branch", R"({"branch": "!!!"})")}));
  // "!!!" leaves no usable call, so the task text is sanitised instead, just as after the failed
  // request above.
  EXPECT_EQ(g.agent->Side().GenerateBranchName(ctx, "Add user avatar").value_or("?"), "add-user-avatar");
}

// The branch call sends no feature tag, yet its user and service tier must match those of the
// title call. The user is set with blanks around it, so "user-3" in the bodies also shows that it
// is trimmed.
TEST(SideNaming, TheBranchCallSetsUserAndTierByHand) {
  auto app = context::NewContext();
  app->WithCurrentUser(context::CurrentUser{" user-3 ", "", "", ""});
  NamingGateway g({WithAppContext(app)});
  g.Answer(NamingJson::array({NamingGateway::Call("name_branch", R"({"branch": "add-avatar"})")}));
  ASSERT_EQ(g.agent->Side().GenerateBranchName(base::Context::Background(), "add an avatar").value_or("?"), "add-avatar");
  g.Answer(NamingJson::array({NamingGateway::Call("name_session", R"({"title": "Avatar"})")}));
  ASSERT_TRUE(g.agent->Side().GenerateSessionTitle(base::Context::Background(), "", "add an avatar"));
  auto bodies = g.fake.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["user"], "user-3");
  EXPECT_EQ(bodies[0]["service_tier"], "priority");
  EXPECT_EQ(g.fake.Requests()[0].Header("Vorlan-Tags"), "");
  // The title call gets the same fields from request tracking.
  EXPECT_EQ(bodies[1]["user"], "user-3");
  EXPECT_EQ(bodies[1]["service_tier"], "priority");
}

TEST(SideNaming, ExtractorsTakeTheFirstUsableCall) {
  auto response = [](std::vector<NamingJson> items) {
    responses::Response r;
    for (auto& item : items) r.output.push_back(*responses::ParseOutputItem(item.dump()));
    return r;
  };
  const NamingJson message = {{"type", "message"}, {"role", "assistant"}, {"content", NamingJson::array()}};
  EXPECT_EQ(extractSessionTitleFromToolCall(response({NamingGateway::Call("name_session", R"({"title": "  "})"),
                                                      NamingGateway::Call("name_session", R"({"title": " Second "})")})),
            "Second");
  // Passed over in turn: a message, arguments that are not JSON, and a title that is a number and
  // not a string.
  EXPECT_EQ(extractSessionTitleFromToolCall(response({message, NamingGateway::Call(" name_session ", "not json"),
                                                      NamingGateway::Call("name_session", R"({"title": 3})"),
                                                      NamingGateway::Call("name_session", R"({"title": "Third"})")})),
            "Third");
  // The member is the right one, but the call belongs to another tool.
  EXPECT_EQ(extractSessionTitleFromToolCall(response({NamingGateway::Call("name_branch", R"({"title": "x"})")})), "");
  EXPECT_EQ(extractToolBlockSummaryFromToolCall(
                response({NamingGateway::Call("summarize_tool_calls", R"({"summary": " Ran the tests "})")})),
            "Ran the tests");
  // "--" is not blank, but it sanitises to "", so the second call supplies the name.
  EXPECT_EQ(extractBranchNameFromToolCall(response({NamingGateway::Call("name_branch", R"({"branch": "--"})"),
                                                    NamingGateway::Call("name_branch", R"({"branch": "Add User"})")})),
            "add-user");
}

TEST(SanitizeBranchName, Table) {
  // The first 50 bytes end with the hyphen after "hotel", at index 49. The cut goes before that
  // hyphen and leaves 49 bytes.
  const std::string seventy = "alpha-bravo-charlie-delta-echo-foxtrot-golf-hotel-india-juliet-kilo-li";
  ASSERT_EQ(seventy.size(), 70u);
  // "é" is two bytes in UTF-8, so thirtyE is 60 bytes and a cut at 50 falls between characters.
  // The leading "a" shifts oddE by one, which puts the limit in the middle of an "é"; the cut
  // moves back to 49, leaving "a" and 24 letters.
  std::string thirtyE, oddE;
  for (int i = 0; i < 30; ++i) thirtyE += "é";
  oddE = "a" + thirtyE;
  // In "a!b - c" the "!" vanishes without acting as a separator, while the run " - " becomes one
  // hyphen. The last input is written in two pieces because the "b" of "byte" is a hexadecimal
  // digit and would otherwise be read as part of the escape; the byte 0xff is not valid UTF-8 and
  // is dropped.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Fix/Login  Redirect!", "fix-login-redirect"},
      {"--Add__User--", "add-user"},
      {"Ünïcode café", "ünïcode-café"},
      {"a!b - c", "ab-c"},
      {"Ver 2 ٣", "ver-2-٣"},  // an Arabic-Indic digit is a decimal digit
      {"½ x", "x"},            // a number that is no decimal digit is dropped
      {"  ", ""},
      {seventy, "alpha-bravo-charlie-delta-echo-foxtrot-golf-hotel"},
      {std::string(60, 'x'), std::string(50, 'x')},
      {thirtyE, thirtyE.substr(0, 50)},
      {oddE, oddE.substr(0, 49)},  // never inside a character
      {"bad\xff" "byte", "badbyte"},
  };
  for (const auto& c : cases) {
    const std::string got = sanitizeBranchName(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), 50u) << c.in;
    // An empty result is right for the blank row but is no branch name, so git is asked only about
    // the others.
    if (got.empty()) continue;
    EXPECT_TRUE(checkpoint::RunGit("/", {{"check-ref-format", "--branch", got}, std::nullopt, {}})) << got;
  }
}

}  // namespace
}  // namespace vorlan::agent
