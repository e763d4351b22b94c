/*
 * Checks redaction by place and by value on small windows, result texts and events built in
 * memory. Several cases are near misses: data that looks secret but stands under another tool or
 * event type has to come back unchanged. SameAs tells an untouched item from a rebuilt one, which
 * comparing text would not. The later tests first add values to a SecretValues, then redact.
 */
#include "agent/events/secret_redaction.h"

#include <gtest/gtest.h>

#include "agent/formatter/formatter.h"
#include "base/json.h"

namespace vorlan::agent {
namespace {

WindowItem FunctionCallItem(const std::string& callID, const std::string& name) {
  base::OrderedJson j = {{"type", "function_call"}, {"call_id", callID}, {"name", name}, {"arguments", "{}"}};
  return WindowItem::Built(j);
}

// Uses the same formatter the redactor writes with, so the input has the layout of its output.
std::string ToolText(const base::Json& result) { return formatter::FormatToolResult("request_secrets", result); }

TEST(SecretRedactionTest, OnlyTheRequestSecretsOutputLosesItsValues) {
  // PIN is one character long: the four-byte minimum of the value search does not apply to a
  // secrets object.
  const base::Json given = {{"success", true}, {"secrets", {{"API_KEY", "sk-live-4242"}, {"PIN", "7"}}}};
  // Same shape and value under read_file; since the call id belongs to another tool, it must pass.
  const base::Json lookalike = {{"secrets", {{"API_KEY", "sk-live-4242"}}}};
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
    // Index 1 is the output of call_s, the one item with something to redact.
    if (i == 1) continue;
    EXPECT_TRUE(out[i].SameAs(window[i])) << i;
  }
  auto item = out[1].Object();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ((*item)["call_id"], "call_s");
  auto output = base::ParseJSON((*item)["output"].get<std::string>());
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, (base::Json{{"success", true}, {"secrets", {{"API_KEY", "[redacted]"}, {"PIN", "[redacted]"}}}}));
  EXPECT_EQ(out[1].JSON().find("sk-live-4242"), std::string::npos);
}

TEST(SecretRedactionTest, ResultTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Texts that parse here come back byte for byte, spacing included; the cut-off one becomes a
  // document that parses.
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
  // Two near misses: the right type with another tool name, and the right name with another event
  // type.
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
    // The data taken over from ev has to be intact although ev was redacted before, which fails if
    // redaction writes into shared data.
    EXPECT_EQ(*e->ToolResultData, given);
  }
}

// A value the user gave is found wherever the model copied it: in a later
// call's arguments, a tool's output, a message, as it is and as JSON (plain
// or Go's escapes) writes it. Items without one stay the same handles.
TEST(SecretRedactionTest, GivenValuesAreRedactedWhereverTheyAppear) {
  SecretValues given;
  given.Add("s3cr3t<&>\"v");
  given.Add("abc");  // too short to look for
  given.Add("tok-123456");
  // The value abc has three bytes, one under the minimum of 4, so it stays.
  EXPECT_EQ(given.Redact("a s3cr3t<&>\"v b tok-123456 c abc"), "a [redacted] b [redacted] c abc");
  EXPECT_EQ(given.Redact(R"({"x": "s3cr3t<&>\"v"})"), R"({"x": "[redacted]"})");
  // Here <, & and > are written as Go escapes, a spelling of its own; the line before escapes the
  // quote alone.
  EXPECT_EQ(given.Redact(R"({"x": "s3cr3t\u003c\u0026\u003e\"v"})"), R"({"x": "[redacted]"})");
  // A value that holds another is taken whole.
  given.Add("tok-123456-long");
  // The longer value was added last, yet has to be tried first; otherwise "[redacted]-long" would
  // remain.
  EXPECT_EQ(given.Redact("tok-123456-long tok-123456"), "[redacted] [redacted]");

  base::Json doc = {{"tok-123456", {"keep", "has tok-123456 inside"}}};
  // One hit is a member name, the other lies inside an array element; "keep" stays.
  EXPECT_TRUE(given.Redact(doc));
  EXPECT_EQ(doc, (base::Json{{"[redacted]", {"keep", "has [redacted] inside"}}}));

  const Window window = {
      FunctionCallItem("call_a", "shell"),
      buildFunctionCallOutputItem("call_a", "nothing here"),
      WindowItem::Built(base::OrderedJson{{"type", "function_call"}, {"call_id", "call_b"}, {"name", "shell"},
                                          {"arguments", R"({"command":"echo tok-123456"})"}}),
      buildFunctionCallOutputItem("call_b", "tok-123456\n"),
  };
  const Window out = redactRequestedSecrets(window, given);
  ASSERT_EQ(out.size(), window.size());
  EXPECT_TRUE(out[0].SameAs(window[0]));
  EXPECT_TRUE(out[1].SameAs(window[1]));
  // Item 2 holds the value inside JSON kept as a string, item 3 in plain text. The call id must
  // survive, or the output would lose its call.
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(out[i].JSON().find("tok-123456"), std::string::npos) << out[i].JSON();
    EXPECT_NE(out[i].JSON().find("[redacted]"), std::string::npos) << out[i].JSON();
    EXPECT_EQ(out[i].CallID(), "call_b");
  }
  // With no values and no request_secrets call, the token stays in the arguments.
  EXPECT_EQ(redactRequestedSecrets(window, SecretValues())[2].JSON(), window[2].JSON());
}

// A short value that also stands outside the strings of a call's arguments
// ("true" beside a flag) is redacted in the strings only: the arguments
// still read as JSON after a reload.
TEST(SecretRedactionTest, ArgumentsStayReadableJSON) {
  SecretValues given;
  // Four bytes, just long enough to be searched for.
  given.Add("true");
  const Window window = {WindowItem::Built(
      base::OrderedJson{{"type", "function_call"}, {"call_id", "call_c"}, {"name", "grep"},
                        {"arguments", R"({"pattern":"is true","use_regex":true,"paths":["true"]})"}})};
  const Window out = redactRequestedSecrets(window, given);
  auto item = base::ParseJSON(out[0].JSON());
  ASSERT_TRUE(item) << out[0].JSON();
  auto args = base::ParseJSON((*item)["arguments"].get<std::string>());
  ASSERT_TRUE(args) << out[0].JSON();
  // The flag use_regex is still a boolean; a flat replace would have written
  // "use_regex":[redacted], which does not parse.
  EXPECT_EQ(*args, (base::Json{{"pattern", "is [redacted]"}, {"use_regex", true}, {"paths", {"[redacted]"}}}));
}

}  // namespace
}  // namespace vorlan::agent
