/*
 * Checks the redaction on a window, on bare result texts and on stream events. Each test sets real
 * secrets beside near misses, such as another tool's output or another event type, and expects the
 * near misses to come through untouched.
 */
#include "agent/secret_redaction.h"

#include <gtest/gtest.h>

#include "agent/formatter/formatter.h"
#include "base/json.h"

namespace vorlan::agent {
namespace {

// A call item with empty arguments, since the redaction looks at the name and the call id.
WindowItem FunctionCallItem(const std::string& callID, const std::string& name) {
  base::OrderedJson j = {{"type", "function_call"}, {"call_id", callID}, {"name", name}, {"arguments", "{}"}};
  return WindowItem::Built(j);
}

std::string ToolText(const base::Json& result) { return formatter::FormatToolResult("request_secrets", result); }

TEST(SecretRedactionTest, OnlyTheRequestSecretsOutputLosesItsValues) {
  const base::Json given = {{"success", true}, {"secrets", {{"API_KEY", "sk-live-4242"}, {"PIN", "7"}}}};
  // Has the same shape and value as the real result but answers read_file, so it must keep its
  // secret.
  const base::Json lookalike = {{"secrets", {{"API_KEY", "sk-live-4242"}}}};
  // Answers a request_secrets call but holds no "secrets" object, so its item should come back as
  // the same handle.
  const base::Json rejected = {{"status", "rejected"}, {"success", false}, {"message", "Secret request was cancelled"}};
  const Window window = {
      FunctionCallItem("call_s", "request_secrets"),
      buildFunctionCallOutputItem("call_s", ToolText(given)),
      FunctionCallItem("call_r", "read_file"),
      buildFunctionCallOutputItem("call_r", base::DumpJSON(lookalike)),
      FunctionCallItem("call_c", "request_secrets"),
      buildFunctionCallOutputItem("call_c", ToolText(rejected)),
  };
  const Window out = redactRequestedSecrets(window);
  ASSERT_EQ(out.size(), window.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // Index 1 is the one output that is rebuilt.
    if (i == 1) continue;
    EXPECT_TRUE(out[i].SameAs(window[i])) << i;
  }
  auto item = out[1].Object();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ((*item)["call_id"], "call_s");
  auto output = base::ParseJSON((*item)["output"].get<std::string>());
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, (base::Json{{"success", true}, {"secrets", {{"API_KEY", "[redacted]"}, {"PIN", "[redacted]"}}}}));
  // Searches the raw item, so a value left in any field would be found, not just one in the
  // output.
  EXPECT_EQ(out[1].JSON().find("sk-live-4242"), std::string::npos);
}

TEST(SecretRedactionTest, ResultTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The second text breaks off inside a value, which makes it unreadable as JSON; the other two
  // parse and pass unchanged.
  const std::vector<Case> cases = {
      {"an error passes", R"({"error": "secret request failed: x"})", R"({"error": "secret request failed: x"})"},
      {"unreadable text is replaced whole", "{\"secrets\": {\"K\": \"abc", R"({"secrets": "[redacted]"})"},
      {"secrets that are not an object pass", R"({"secrets": "none"})", R"({"secrets": "none"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactSecretsResultText(c.text), c.want) << c.name;
}

TEST(SecretRedactionTest, TheToolsResultEventIsRedactedOthersAreNot) {
  const base::Json given = {{"success", true}, {"secrets", {{"TOKEN", "t0ken-value"}}}};
  StreamEvent ev;
  ev.Type = kStreamEventToolResult;
  ev.ToolName = "request_secrets";
  ev.ToolResult = ToolText(given);
  ev.ToolResultData = Share(given);
  // Copied before the redaction, so the final check on the data also catches a redaction of ev
  // that wrote through to data the copies share.
  StreamEvent other = ev;
  other.ToolName = "read_file";
  StreamEvent start = ev;
  start.Type = kStreamEventToolCallStart;

  redactRequestedSecrets(ev);
  EXPECT_EQ(ev.ToolResult.find("t0ken-value"), std::string::npos) << ev.ToolResult;
  EXPECT_NE(ev.ToolResult.find("[redacted]"), std::string::npos) << ev.ToolResult;
  EXPECT_EQ(*ev.ToolResultData, (base::Json{{"success", true}, {"secrets", {{"TOKEN", "[redacted]"}}}}));

  for (StreamEvent* e : {&other, &start}) {
    const std::string before = e->ToolResult;
    redactRequestedSecrets(*e);
    EXPECT_EQ(e->ToolResult, before);
    EXPECT_EQ(*e->ToolResultData, given);
  }
}

}  // namespace
}  // namespace vorlan::agent
