/*
 * Pins how agent output lines decode into messages, how user content is written back to the wire,
 * and which failure kinds match each other. The decode test reads one fixture line per case,
 * reduces each result to a short text through outcome, then looks into selected results field by
 * field. Fixture lines, expected texts and decoded results share one index, so a line added in the
 * middle shifts all the later checks. The other two tests build their values in code and need no
 * fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "claudeagentsdk/errors.h"
#include "claudeagentsdk/messages.h"

namespace vorlan::claudeagentsdk {
namespace {

using base::Json;

// One entry per line, without its newline. A file that cannot be opened gives an empty vector,
// which the size check in FixtureLines then reports.
std::vector<std::string> fixtureLines() {
  std::ifstream in(std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/decode_lines.jsonl");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The decoded kind, or the failure's text.
std::string outcome(const base::Result<MessagePtr>& got) {
  // The failure case comes first because the code below dereferences both the result and the
  // pointer inside it.
  if (!got) return "error: " + got.error().Message();
  const Message& m = **got;
  // The task messages inherit MessageType() from SystemMessage and would all read "system", so the
  // casts are what tell them apart from a plain system message.
  if (dynamic_cast<const TaskStartedMessage*>(&m)) return "TaskStartedMessage";
  if (dynamic_cast<const TaskProgressMessage*>(&m)) return "TaskProgressMessage";
  if (dynamic_cast<const TaskNotificationMessage*>(&m)) return "TaskNotificationMessage";
  // An unknown message returns its wire type, so the prefix shows that it fell through to the
  // catch-all: "keep_alive" becomes "UnknownMessage keep_alive".
  if (dynamic_cast<const UnknownMessage*>(&m)) return "UnknownMessage " + m.MessageType();
  return m.MessageType();
}

TEST(DecodeTest, FixtureLines) {
  // Entry i is the outcome of fixture line i + 1. The last entry shows how a quoted line is
  // shortened: 100 characters, here "{" and 99 x, then three dots.
  const std::vector<std::string> want = {
      "user",
      "user",
      "error: invalid content field in user message",
      "error: missing required field in user message: 'content'",
      "error: invalid content block in user message: text block missing 'text'",
      "assistant",
      "error: missing required field in assistant message: 'model'",
      "error: invalid content block in assistant message: content block must be an object",
      "error: invalid content block in assistant message: content block missing 'type'",
      "error: invalid content block in assistant message: tool_use block missing 'input'",
      "system",
      "error: missing required field in system message: 'subtype'",
      "TaskStartedMessage",
      "error: missing required field in system message: 'uuid'",
      "TaskProgressMessage",
      "error: missing required field in system message: 'usage'",
      "TaskNotificationMessage",
      "error: missing required field in task usage: 'tool_uses'",
      "error: missing required field in system message: 'output_file'",
      "result",
      "error: missing required field in result message: 'is_error'",
      "error: missing required field in result message: 'duration_ms'",
      "error: missing required field in result message: 'session_id'",
      "stream_event",
      "error: missing required field in stream_event message: 'event'",
      "rate_limit_event",
      "error: missing required field in rate_limit_event message: 'status'",
      "UnknownMessage keep_alive",
      "error: message missing 'type' field",
      "error: message missing 'type' field",
      "error: invalid message data type (expected map, got <nil>)",
      "error: Failed to decode JSON: {" + std::string(99, 'x') + "...",
  };
  const auto lines = fixtureLines();
  // Fatal on purpose: the loop indexes want by the number of lines, and the checks below reach up
  // to got[31].
  ASSERT_EQ(lines.size(), want.size());
  std::vector<base::Result<MessagePtr>> got;
  for (size_t i = 0; i < lines.size(); ++i) {
    got.push_back(parseQueryJSON(lines[i]));
    // Not fatal, so one run reports every line that differs, with its 1-based number and at most
    // its first 120 characters.
    EXPECT_EQ(outcome(got.back()), want[i]) << "line " << i + 1 << ": " << lines[i].substr(0, 120);
  }

  auto user = std::dynamic_pointer_cast<const UserMessage>(*got[0]);
  EXPECT_EQ(user->Content.Kind, "text");
  EXPECT_EQ(user->UUID, "u1");
  EXPECT_FALSE(user->ParentToolUseID.has_value());
  auto blocks = std::dynamic_pointer_cast<const UserMessage>(*got[1]);
  auto result_block = std::dynamic_pointer_cast<const ToolResultBlock>(blocks->Content.Blocks.at(0));
  // IsError is optional, so this comparison fails for an absent value as well as for false.
  EXPECT_EQ(result_block->IsError, true);
  EXPECT_EQ(blocks->ToolUseResult, Json({{"a", 1}}));

  auto asst = std::dynamic_pointer_cast<const AssistantMessage>(*got[5]);
  ASSERT_EQ(asst->Content.size(), 4u);
  // A block type without a struct of its own does not fail the message. It arrives as
  // UnknownContentBlock, which returns the wire type and keeps the block's fields in Raw.
  EXPECT_EQ(asst->Content[3]->ContentBlockType(), "server_tool_use");
  EXPECT_EQ(std::dynamic_pointer_cast<const UnknownContentBlock>(asst->Content[3])->Raw["x"], 1);
  EXPECT_EQ(asst->MessageID, "msg_1");
  EXPECT_EQ(asst->Error, "rate_limit");

  auto progress = std::dynamic_pointer_cast<const TaskProgressMessage>(*got[14]);
  EXPECT_EQ(progress->Usage.ToolUses, 2);
  // A task message still carries the subtype in its SystemMessage part.
  EXPECT_EQ(progress->Subtype, "task_progress");
  auto note = std::dynamic_pointer_cast<const TaskNotificationMessage>(*got[16]);
  // Usage may be missing from a notification, while a progress message holds it by value.
  EXPECT_FALSE(note->Usage.has_value());
  const SDKFailure* usage_fail = AsSDKFailure(got[17].error());
  ASSERT_NE(usage_fail, nullptr);
  // Data holds the usage object that lacked 'tool_uses', not the whole line.
  EXPECT_EQ(usage_fail->Data, Json({{"total_tokens", 1}, {"duration_ms", 2}}));

  auto result = std::dynamic_pointer_cast<const ResultMessage>(*got[19]);
  EXPECT_EQ(result->DurationMS, 12);
  EXPECT_EQ(result->TotalCostUSD, 0.25);
  EXPECT_EQ(result->StructuredOutput, Json::array({1}));

  auto rate = std::dynamic_pointer_cast<const RateLimitEvent>(*got[25]);
  EXPECT_EQ(rate->RateLimitInfo.ResetsAt, 1700000000);
  EXPECT_EQ(rate->RateLimitInfo.Utilization, 0.5);

  auto unknown = std::dynamic_pointer_cast<const UnknownMessage>(*got[27]);
  // Raw has to equal the complete line, so nothing of an unknown message is lost.
  EXPECT_EQ(unknown->Raw, Json::parse(lines[27]));

  EXPECT_TRUE(IsKind(got[2].error(), ErrorKind::kMessageParseError));
  EXPECT_TRUE(IsKind(got[31].error(), ErrorKind::kCLIJSONDecodeError));
  // A null payload leaves no object to attach, so Data stays absent.
  EXPECT_FALSE(AsSDKFailure(got[30].error())->Data.has_value());
}

TEST(UserContentToWireTest, TextBlocksAndFailures) {
  UserContent text;
  text.Text = "hello";
  // Kind is left at its default, "text", which gives a bare JSON string rather than an array of
  // blocks.
  EXPECT_EQ(userContentToWire(text).value(), Json("hello"));
  UserContent blocks;
  blocks.Kind = "blocks";
  // Input stays at its default empty object, and the expected wire form for that is null.
  auto tu = std::make_shared<ToolUseBlock>();
  tu->ID = "1";
  tu->Name = "Bash";
  auto tr = std::make_shared<ToolResultBlock>();
  tr->ToolUseID = "1";
  auto unknown = std::make_shared<UnknownContentBlock>();
  unknown->Type = "image";
  blocks.Blocks = {tu, tr, unknown};
  EXPECT_EQ(userContentToWire(blocks).value(),
            Json::parse(R"([{"type":"tool_use","id":"1","name":"Bash","input":null},
                            {"type":"tool_result","tool_use_id":"1","content":null},{"type":"image"}])"));
  // A null block pointer has to come back as an error that names it "<nil>", even though the
  // blocks before it are fine.
  blocks.Blocks.push_back(nullptr);
  EXPECT_EQ(userContentToWire(blocks).error().Message(), "unsupported user content block type <nil>");
  UserContent odd;
  odd.Kind = "image";
  EXPECT_EQ(userContentToWire(odd).error().Message(), R"(unsupported user content kind "image")");

  // Two substitutions are pinned here: an empty session id becomes "default", and an empty
  // tool_use_result object is written as null.
  auto env = clientMessageEnvelope("", text, "p1", Json::object());
  EXPECT_EQ(env.value(), Json::parse(R"({"type":"user","session_id":"default",
      "message":{"role":"user","content":"hello"},"parent_tool_use_id":"p1","tool_use_result":null})"));
}

TEST(ErrorKindTest, MatchComparesKindsOnly) {
  struct Case {
    base::Error err;
    ErrorKind kind;
    // Every kind that must match err; the loop takes each kind not listed here as one that must
    // not.
    std::vector<ErrorKind> matches;
  };
  const std::vector<Case> cases = {
      {CLINotFoundError("Claude Code not found", "claude"), ErrorKind::kCLINotFoundError,
       {ErrorKind::kCLINotFoundError, ErrorKind::kCLIConnectionError, ErrorKind::kClaudeSDKError}},
      {CLIConnectionError("x"), ErrorKind::kCLIConnectionError,
       {ErrorKind::kCLIConnectionError, ErrorKind::kClaudeSDKError}},
      {ProcessError("m", 1, ""), ErrorKind::kProcessError, {ErrorKind::kProcessError, ErrorKind::kClaudeSDKError}},
      {MessageParseError("m", std::nullopt), ErrorKind::kMessageParseError,
       {ErrorKind::kMessageParseError, ErrorKind::kClaudeSDKError}},
  };
  // Kept by hand: a new ErrorKind is only tested against the cases once it is added here.
  const std::vector<ErrorKind> all = {ErrorKind::kClaudeSDKError,    ErrorKind::kCLIConnectionError,
                                      ErrorKind::kCLINotFoundError,  ErrorKind::kProcessError,
                                      ErrorKind::kCLIJSONDecodeError, ErrorKind::kMessageParseError};
  // Four errors against six kinds make 24 checks, so unwanted matches are caught too, such as a
  // plain connection error matching kCLINotFoundError.
  for (const auto& c : cases) {
    for (ErrorKind k : all) {
      bool want = std::find(c.matches.begin(), c.matches.end(), k) != c.matches.end();
      EXPECT_EQ(IsKind(c.err, k), want) << c.err.Message() << " vs " << static_cast<int>(k);
    }
  }
  // The text is more than the message: the exit code is appended, and an empty stderr adds
  // nothing.
  EXPECT_EQ(ProcessError("m", 1, "").Message(), "m (exit code: 1)");
  EXPECT_EQ(CLINotFoundError("Claude Code not found", "claude").Message(), "Claude Code not found: claude");
  // An error without an SDKFailure detail does not match even the root kind.
  EXPECT_FALSE(IsKind(base::Error("plain"), ErrorKind::kClaudeSDKError));
}

}  // namespace
}  // namespace vorlan::claudeagentsdk
