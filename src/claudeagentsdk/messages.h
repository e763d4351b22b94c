// The message model of the agent's stream-JSON output and the decoding of
// one output line into one message. Optional fields are absent unless the
// line carries them with the right JSON type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::claudeagentsdk {

// Blocks are held through pointers to this base, so readers cast to the concrete struct.
// ContentBlockType is the wire name and KindName the struct's name; they tell different things for
// an unknown block, whose wire name varies.
struct ContentBlock {
  virtual ~ContentBlock() = default;
  virtual std::string ContentBlockType() const = 0;
  // The fixed kind name ("TextBlock", ...), for failure texts.
  virtual std::string_view KindName() const = 0;
};
using ContentBlockPtr = std::shared_ptr<const ContentBlock>;

// A wire block without "text" fails to decode, so an empty Text in a decoded block is not a sign
// of a missing field.
struct TextBlock final : ContentBlock {
  std::string Text;
  std::string ContentBlockType() const override { return "text"; }
  std::string_view KindName() const override { return "TextBlock"; }
};

struct ThinkingBlock final : ContentBlock {
  std::string Thinking;
  std::string Signature;
  std::string ContentBlockType() const override { return "thinking"; }
  std::string_view KindName() const override { return "ThinkingBlock"; }
};

// ID is what a later ToolResultBlock names in its ToolUseID. Decoding insists on "input" being
// there.
struct ToolUseBlock final : ContentBlock {
  std::string ID;
  std::string Name;
  base::Json Input = base::Json::object();
  std::string ContentBlockType() const override { return "tool_use"; }
  std::string_view KindName() const override { return "ToolUseBlock"; }
};

struct ToolResultBlock final : ContentBlock {
  std::string ToolUseID;
  base::Json Content;  // any JSON value; null when none
  // Absent is distinct from false: the line may not say whether the tool failed.
  std::optional<bool> IsError;
  std::string ContentBlockType() const override { return "tool_result"; }
  std::string_view KindName() const override { return "ToolResultBlock"; }
};

// Catches block types that have no struct here, so that they do not fail the whole message. For a
// "server_tool_use" block with "x": 1, Type is "server_tool_use" and Raw["x"] is 1.
struct UnknownContentBlock final : ContentBlock {
  std::string Type;
  base::Json Raw = base::Json::object();
  std::string ContentBlockType() const override { return Type; }
  std::string_view KindName() const override { return "UnknownContentBlock"; }
};

// The kind's wire name, "text" or "blocks"; other values print as given.
struct UserContent {
  // Selects the field that counts: Text for "text", Blocks for "blocks". userContentToWire rejects
  // any other value with an error that quotes it.
  std::string Kind = "text";
  std::string Text;
  // Entries should not be null; userContentToWire reports a null one as an error.
  std::vector<ContentBlockPtr> Blocks;
};

// MessageType gives the wire type, which is not enough to choose a cast: all the task messages
// answer "system".
struct Message {
  virtual ~Message() = default;
  virtual std::string MessageType() const = 0;
};
using MessagePtr = std::shared_ptr<const Message>;

struct UserMessage final : Message {
  UserContent Content;
  std::optional<std::string> UUID;
  std::optional<std::string> ParentToolUseID;
  // Any JSON value, such as {"a": 1}; absent when the line has none.
  std::optional<base::Json> ToolUseResult;
  std::string MessageType() const override { return "user"; }
};

// Model is a plain string because a line without "model" is a decode failure; the optional fields
// may be missing.
struct AssistantMessage final : Message {
  std::vector<ContentBlockPtr> Content;
  std::string Model;
  std::optional<std::string> ParentToolUseID;
  // An error name carried by the message itself, for example "rate_limit". The line still decodes
  // successfully, so callers have to look here as well as at the Result.
  std::optional<std::string> Error;
  std::optional<base::Json> Usage;
  std::optional<std::string> MessageID;
  std::optional<std::string> StopReason;
  std::optional<std::string> SessionID;
  std::optional<std::string> UUID;
  std::string MessageType() const override { return "assistant"; }
};

// Left open for the task messages, which derive from it. A cast to SystemMessage succeeds for
// those too, so code that tells them apart must try the derived types first.
struct SystemMessage : Message {
  std::string Subtype;
  base::Json Data = base::Json::object();
  std::string MessageType() const override { return "system"; }
};

// The zeros are only defaults for a record built by hand: a usage object without "tool_uses" is a
// decode failure, not a count of 0.
struct TaskUsage {
  int64_t TotalTokens = 0;
  int64_t ToolUses = 0;
  int64_t DurationMS = 0;
};

// Also a SystemMessage, so Subtype and Data are available beside the fields below.
struct TaskStartedMessage final : SystemMessage {
  std::string TaskID;
  std::string Description;
  std::string UUID;
  std::string SessionID;
  std::optional<std::string> ToolUseID;
  std::optional<std::string> TaskType;
};

struct TaskProgressMessage final : SystemMessage {
  std::string TaskID;
  std::string Description;
  // Held by value: a progress message always has its counters, unlike a notification.
  TaskUsage Usage;
  std::string UUID;
  std::string SessionID;
  std::optional<std::string> ToolUseID;
  std::optional<std::string> LastToolName;
};

struct TaskNotificationMessage final : SystemMessage {
  std::string TaskID;
  std::string Status;
  std::string OutputFile;
  std::string Summary;
  std::string UUID;
  std::string SessionID;
  std::optional<std::string> ToolUseID;
  // Absent when the notification has no usage, which is different from counters of zero.
  std::optional<TaskUsage> Usage;
};

// A line lacking "is_error", "duration_ms" or "session_id" fails to decode, so the defaults of
// those fields never stand in for missing data in a decoded message.
struct ResultMessage final : Message {
  std::string Subtype;
  int64_t DurationMS = 0;
  int64_t DurationAPIMS = 0;
  bool IsError = false;
  int64_t NumTurns = 0;
  std::string SessionID;
  std::optional<std::string> StopReason;
  // Absent means no cost was given, which must not be read as a cost of 0.
  std::optional<double> TotalCostUSD;
  std::optional<base::Json> Usage;
  std::optional<std::string> Result;
  // Unlike the optional fields, this one cannot tell a missing value from an explicit null.
  base::Json StructuredOutput;  // null when missing
  std::optional<base::Json> ModelUsage;
  // An absent list and an empty list are different states.
  std::optional<std::vector<base::Json>> PermissionDenials;
  std::optional<std::string> UUID;
  std::string MessageType() const override { return "result"; }
};

struct StreamEvent final : Message {
  std::string UUID;
  std::string SessionID;
  // Required on the wire; a line without "event" is a decode failure.
  base::Json Event = base::Json::object();
  std::optional<std::string> ParentToolUseID;
  std::string MessageType() const override { return "stream_event"; }
};

// Status is the required part; the optional fields show what else the line supplied.
struct RateLimitInfo {
  std::string Status;
  std::optional<int64_t> ResetsAt;
  std::optional<std::string> RateLimitType;
  std::optional<double> Utilization;
  std::optional<std::string> OverageStatus;
  std::optional<int64_t> OverageResetsAt;
  std::optional<std::string> OverageDisabledReason;
  base::Json Raw = base::Json::object();
};

struct RateLimitEvent final : Message {
  // The type is qualified because the member has the same name and hides it inside this struct.
  claudeagentsdk::RateLimitInfo RateLimitInfo;
  std::string UUID;
  std::string SessionID;
  std::string MessageType() const override { return "rate_limit_event"; }
};

// A line whose type has no struct here is a success, not an error. Raw keeps the complete decoded
// line, so callers can still read its fields.
struct UnknownMessage final : Message {
  std::string Type;
  base::Json Raw = base::Json::object();
  std::string MessageType() const override { return Type; }
};

// One output line to one message; CLIJSONDecodeError for a line that is not
// a JSON object, MessageParseError for one that does not fit its type.
base::Result<MessagePtr> parseQueryJSON(std::string_view line);
// An already decoded line; nullopt stands for the JSON null.
base::Result<MessagePtr> parseQueryPayload(const std::optional<base::Json>& data);
// The caller gets either the complete list or one error, never the blocks that decoded before a
// bad one.
base::Result<std::vector<ContentBlockPtr>> parseQueryContentBlocks(const base::Json& blocks);

// User content in the agent's input form: a JSON string or an array.
base::Result<base::Json> userContentToWire(const UserContent& content);
// Wraps the content as a "user" message. An empty session_id is sent as "default", and the content
// takes the form userContentToWire gives it.
base::Result<base::Json> clientMessageEnvelope(const std::string& session_id, const UserContent& content,
                                               const std::optional<std::string>& parent_tool_use_id,
                                               const std::optional<base::Json>& tool_use_result);

}  // namespace vorlan::claudeagentsdk
