// Decoding of the agent's output lines. Lines are hostile: every field is
// checked for its JSON kind before it is read, and numbers given as strings
// count as missing.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/gostr.h"
#include "claudeagentsdk/errors.h"
#include "claudeagentsdk/messages.h"
#include "claudeagentsdk/protocol/protocol.h"

namespace vorlan::claudeagentsdk {

namespace {

using base::Json;

// Returns a pointer into o, so it must not outlive that object. Null means that o is no object or
// lacks the key; a key holding JSON null gives a valid pointer, and callers still have to check
// its kind.
const Json* field(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// An absent key, a null and a value of another kind all come back empty, so {"model":5} reads like
// a message without a model. An empty string is a value and is returned as such.
std::optional<std::string> optString(const Json& o, const char* key) {
  const Json* v = field(o, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Returns a copy, which is why callers may move from the result without touching the decoded line.
std::optional<Json> optObject(const Json& o, const char* key) {
  const Json* v = field(o, key);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return *v;
}

// A JSON number cut toward zero, saturating at the integer's range.
std::optional<int64_t> toInt(const Json& v) {
  if (v.is_number_integer()) {
    // The library keeps non-negative integers as unsigned, so values above the signed range do
    // reach this branch. 18446744073709551615 becomes 9223372036854775807 here instead of wrapping
    // to -1.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  if (!v.is_number_float()) return std::nullopt;
  // Truncation drops the fraction: 1.9 becomes 1 and -1.9 becomes -1.
  double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return std::nullopt;
  // The range must be checked before the cast, since converting an out-of-range double to an
  // integer is undefined. The largest int64 has no exact double and rounds up to 2^63, so the
  // comparison has to include equality.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// For numbers a message can do without: an unusable value is dropped and does not fail the
// message.
std::optional<int64_t> optionalQueryInt64(const Json& o, const char* key) {
  const Json* v = field(o, key);
  return v ? toInt(*v) : std::nullopt;
}

// A value of the wrong kind is reported like an absent one. The context is the whole phrase in the
// error, as in "missing required field in task usage: 'tool_uses'", while missing() appends the
// word "message" itself.
base::Result<int64_t> requiredQueryInt(const Json& o, const char* key, std::string_view context) {
  const Json* v = field(o, key);
  if (v != nullptr) {
    if (auto n = toInt(*v)) return *n;
  }
  return base::Fail(MessageParseError(fmt::format("missing required field in {}: '{}'", context, key), o));
}

// The data attached to the error is what the caller passes, usually the whole line, even when the
// absent key belongs to a nested object.
base::Error missing(std::string_view kind, std::string_view key, const Json& data) {
  return MessageParseError(fmt::format("missing required field in {} message: '{}'", kind, key), data);
}

// Accepts an empty string; presence and kind are all that is checked.
base::Result<std::string> requireString(const Json& o, const char* key, std::string_view kind) {
  if (auto s = optString(o, key)) return *s;
  return base::Fail(missing(kind, key, o));
}

// All three counters are needed, and the first bad one ends the parse. The error then carries the
// usage object, not the line around it.
base::Result<TaskUsage> parseQueryTaskUsage(const Json& usage) {
  TaskUsage u;
  auto total = requiredQueryInt(usage, "total_tokens", "task usage");
  if (!total) return base::Fail(total.error());
  auto tools = requiredQueryInt(usage, "tool_uses", "task usage");
  if (!tools) return base::Fail(tools.error());
  auto duration = requiredQueryInt(usage, "duration_ms", "task usage");
  if (!duration) return base::Fail(duration.error());
  u.TotalTokens = *total;
  u.ToolUses = *tools;
  u.DurationMS = *duration;
  return u;
}

base::Result<TaskUsage> parseQueryTaskUsageField(const Json& o, std::string_view kind) {
  auto usage = optObject(o, "usage");
  if (!usage) return base::Fail(missing(kind, "usage", o));
  return parseQueryTaskUsage(*usage);
}

// Tolerates the absence of usage but not a broken one: no key or {"usage":5} gives an empty
// optional, whereas {"usage":{}} fails because total_tokens is missing.
base::Result<std::optional<TaskUsage>> optionalQueryTaskUsageField(const Json& o) {
  auto usage = optObject(o, "usage");
  if (!usage) return std::optional<TaskUsage>();
  auto u = parseQueryTaskUsage(*usage);
  if (!u) return base::Fail(u.error());
  return std::optional<TaskUsage>(*u);
}

// Carries the values shared by the three task subtypes, so that their checks are written once and
// run before any message is built.
struct TaskCommon {
  std::string task_id, description, uuid, session_id;
};

base::Result<TaskCommon> requiredQueryTaskCommon(const Json& o) {
  TaskCommon c;
  auto id = requireString(o, "task_id", "system");
  if (!id) return base::Fail(id.error());
  c.task_id = *id;
  // Description is the one lenient field here: without it the task gets an empty text, while a
  // missing id fails the message.
  c.description = optString(o, "description").value_or("");
  auto uuid = requireString(o, "uuid", "system");
  if (!uuid) return base::Fail(uuid.error());
  c.uuid = *uuid;
  auto session = requireString(o, "session_id", "system");
  if (!session) return base::Fail(session.error());
  c.session_id = *session;
  return c;
}

// Content may be a plain string or an array of blocks, and Kind records which of the two was
// filled. A null content is present but fits neither, so it ends as an invalid field and not as a
// missing one.
base::Result<MessagePtr> parseQueryUserMessage(const Json& o) {
  auto m = std::make_shared<UserMessage>();
  auto message = optObject(o, "message");
  if (!message) return base::Fail(missing("user", "message", o));
  const Json* content = field(*message, "content");
  if (content == nullptr) return base::Fail(missing("user", "content", o));
  if (content->is_string()) {
    m->Content.Kind = "text";
    m->Content.Text = content->get<std::string>();
  } else if (content->is_array()) {
    auto blocks = parseQueryContentBlocks(*content);
    if (!blocks) {
      // Block errors are bare text without data, so they are wrapped here to become a parse error
      // that holds the full line.
      return base::Fail(
          MessageParseError(fmt::format("invalid content block in user message: {}", blocks.error().Message()), o));
    }
    m->Content.Kind = "blocks";
    m->Content.Blocks = std::move(*blocks);
  } else {
    return base::Fail(MessageParseError("invalid content field in user message", o));
  }
  m->UUID = optString(o, "uuid");
  m->ParentToolUseID = optString(o, "parent_tool_use_id");
  // A result that is not an object is dropped without failing the message.
  m->ToolUseResult = optObject(o, "tool_use_result");
  return MessagePtr(m);
}

// Reads from two levels: model, usage, id and stop_reason sit inside "message", the rest beside
// it. Mixing up the levels would go unnoticed for the optional fields, as they would simply stay
// empty.
base::Result<MessagePtr> parseQueryAssistantMessage(const Json& o) {
  auto m = std::make_shared<AssistantMessage>();
  auto message = optObject(o, "message");
  if (!message) return base::Fail(missing("assistant", "message", o));
  const Json* content = field(*message, "content");
  // Unlike a user message, an assistant message must have an array here; a plain string is treated
  // as missing content.
  if (content == nullptr || !content->is_array()) return base::Fail(missing("assistant", "content", o));
  auto model = optString(*message, "model");
  if (!model) return base::Fail(missing("assistant", "model", o));
  auto blocks = parseQueryContentBlocks(*content);
  if (!blocks) {
    return base::Fail(
        MessageParseError(fmt::format("invalid content block in assistant message: {}", blocks.error().Message()), o));
  }
  m->Content = std::move(*blocks);
  m->Model = *model;
  m->Error = optString(o, "error");
  m->ParentToolUseID = optString(o, "parent_tool_use_id");
  m->SessionID = optString(o, "session_id");
  m->UUID = optString(o, "uuid");
  m->Usage = optObject(*message, "usage");
  m->MessageID = optString(*message, "id");
  m->StopReason = optString(*message, "stop_reason");
  return MessagePtr(m);
}

base::Result<MessagePtr> parseQuerySystemMessage(const Json& o) {
  auto subtype = requireString(o, "subtype", "system");
  if (!subtype) return base::Fail(subtype.error());
  // Takes the base class by reference, so the specialised task messages get the subtype and a full
  // copy of the line too. Code that handles just SystemMessage can therefore still read
  // everything.
  auto fill = [&](SystemMessage& s) {
    s.Subtype = *subtype;
    s.Data = o;
  };
  // The three task subtypes are strict about their ids. Any other subtype skips these checks and
  // becomes a plain SystemMessage further down.
  if (*subtype == "task_started" || *subtype == "task_progress" || *subtype == "task_notification") {
    auto common = requiredQueryTaskCommon(o);
    if (!common) return base::Fail(common.error());
    if (*subtype == "task_started") {
      auto m = std::make_shared<TaskStartedMessage>();
      fill(*m);
      m->TaskID = common->task_id;
      m->Description = common->description;
      m->UUID = common->uuid;
      m->SessionID = common->session_id;
      m->ToolUseID = optString(o, "tool_use_id");
      m->TaskType = optString(o, "task_type");
      return MessagePtr(m);
    }
    if (*subtype == "task_progress") {
      // A progress report without valid usage is an error, in contrast to a notification, where
      // usage may be absent.
      auto usage = parseQueryTaskUsageField(o, "system");
      if (!usage) return base::Fail(usage.error());
      auto m = std::make_shared<TaskProgressMessage>();
      fill(*m);
      m->TaskID = common->task_id;
      m->Description = common->description;
      m->Usage = *usage;
      m->UUID = common->uuid;
      m->SessionID = common->session_id;
      m->ToolUseID = optString(o, "tool_use_id");
      m->LastToolName = optString(o, "last_tool_name");
      return MessagePtr(m);
    }
    auto m = std::make_shared<TaskNotificationMessage>();
    fill(*m);
    // Each key is paired with the member it fills, so one loop checks and stores all three. A
    // failure midway leaves m partly filled, but it is discarded with the return.
    for (auto [key, dst] : {std::pair{"status", &m->Status}, std::pair{"output_file", &m->OutputFile},
                            std::pair{"summary", &m->Summary}}) {
      auto v = requireString(o, key, "system");
      if (!v) return base::Fail(v.error());
      *dst = *v;
    }
    auto usage = optionalQueryTaskUsageField(o);
    if (!usage) return base::Fail(usage.error());
    m->TaskID = common->task_id;
    m->UUID = common->uuid;
    m->SessionID = common->session_id;
    m->Usage = *usage;
    m->ToolUseID = optString(o, "tool_use_id");
    return MessagePtr(m);
  }
  auto m = std::make_shared<SystemMessage>();
  fill(*m);
  return MessagePtr(m);
}

// Fields are checked in order, so the error names the first one that is missing even if several
// are. The optional ones follow and can't fail the message.
base::Result<MessagePtr> parseQueryResultMessage(const Json& o) {
  auto m = std::make_shared<ResultMessage>();
  auto subtype = requireString(o, "subtype", "result");
  if (!subtype) return base::Fail(subtype.error());
  m->Subtype = *subtype;
  auto duration = requiredQueryInt(o, "duration_ms", "result message");
  if (!duration) return base::Fail(duration.error());
  m->DurationMS = *duration;
  auto api = requiredQueryInt(o, "duration_api_ms", "result message");
  if (!api) return base::Fail(api.error());
  m->DurationAPIMS = *api;
  const Json* is_error = field(o, "is_error");
  // No conversion from numbers takes place: an is_error of 0 or 1 is rejected as missing.
  if (is_error == nullptr || !is_error->is_boolean()) return base::Fail(missing("result", "is_error", o));
  m->IsError = is_error->get<bool>();
  auto turns = requiredQueryInt(o, "num_turns", "result message");
  if (!turns) return base::Fail(turns.error());
  m->NumTurns = *turns;
  auto session = requireString(o, "session_id", "result");
  if (!session) return base::Fail(session.error());
  m->SessionID = *session;
  m->StopReason = optString(o, "stop_reason");
  // Integers are accepted as well as fractions, so a cost of 0 is stored as 0.0 and stays distinct
  // from an unreported cost.
  if (const Json* cost = field(o, "total_cost_usd"); cost && cost->is_number()) m->TotalCostUSD = cost->get<double>();
  m->Usage = optObject(o, "usage");
  m->Result = optString(o, "result");
  m->ModelUsage = optObject(o, "modelUsage");
  // The list is taken over as raw JSON; its elements are not checked, so readers must test their
  // kinds.
  if (const Json* d = field(o, "permission_denials"); d && d->is_array()) {
    m->PermissionDenials = d->get<std::vector<Json>>();
  }
  m->UUID = optString(o, "uuid");
  // Every JSON kind is allowed here, and a null that is present is copied as well.
  if (const Json* so = field(o, "structured_output")) m->StructuredOutput = *so;
  return MessagePtr(m);
}

base::Result<MessagePtr> parseQueryStreamEvent(const Json& o) {
  auto m = std::make_shared<StreamEvent>();
  auto uuid = requireString(o, "uuid", "stream_event");
  if (!uuid) return base::Fail(uuid.error());
  auto session = requireString(o, "session_id", "stream_event");
  if (!session) return base::Fail(session.error());
  auto event = optObject(o, "event");
  if (!event) return base::Fail(missing("stream_event", "event", o));
  m->UUID = *uuid;
  m->SessionID = *session;
  // The event stays undecoded: its inner shape is left to the consumer, and this level just
  // guarantees that it is an object.
  m->Event = std::move(*event);
  m->ParentToolUseID = optString(o, "parent_tool_use_id");
  return MessagePtr(m);
}

base::Result<MessagePtr> parseQueryRateLimitEvent(const Json& o) {
  auto m = std::make_shared<RateLimitEvent>();
  auto info = optObject(o, "rate_limit_info");
  if (!info) return base::Fail(missing("rate_limit_event", "rate_limit_info", o));
  auto status = optString(*info, "status");
  // Status is read from the nested info object, yet the error carries the whole line so that the
  // context isn't lost.
  if (!status) return base::Fail(missing("rate_limit_event", "status", o));
  auto uuid = requireString(o, "uuid", "rate_limit_event");
  if (!uuid) return base::Fail(uuid.error());
  auto session = requireString(o, "session_id", "rate_limit_event");
  if (!session) return base::Fail(session.error());
  RateLimitInfo& r = m->RateLimitInfo;
  r.Status = *status;
  r.RateLimitType = optString(*info, "rateLimitType");
  r.OverageStatus = optString(*info, "overageStatus");
  // A reset time in an unexpected form, such as a string, is left empty instead of costing the
  // caller the whole event.
  r.ResetsAt = optionalQueryInt64(*info, "resetsAt");
  r.OverageResetsAt = optionalQueryInt64(*info, "overageResetsAt");
  if (const Json* u = field(*info, "utilization"); u && u->is_number()) r.Utilization = u->get<double>();
  r.OverageDisabledReason = optString(*info, "overageDisabledReason");
  // Keeps the info object as received, so keys without a member of their own remain reachable.
  r.Raw = *info;
  m->UUID = *uuid;
  m->SessionID = *session;
  return MessagePtr(m);
}

}  // namespace

// Turns an array of content blocks into typed objects in the same order. One malformed block of a
// known type fails the whole list, so callers never see a partial one. The loop doesn't check that
// its argument is an array; both message parsers do that first.
base::Result<std::vector<ContentBlockPtr>> parseQueryContentBlocks(const Json& blocks) {
  std::vector<ContentBlockPtr> out;
  for (const Json& b : blocks) {
    if (!b.is_object()) return base::Fail("content block must be an object");
    auto type = optString(b, "type");
    if (!type || type->empty()) return base::Fail("content block missing 'type'");
    if (*type == "text") {
      auto text = optString(b, "text");
      if (!text) return base::Fail("text block missing 'text'");
      auto t = std::make_shared<TextBlock>();
      t->Text = *text;
      out.push_back(t);
    } else if (*type == "thinking") {
      auto thinking = optString(b, "thinking");
      if (!thinking) return base::Fail("thinking block missing 'thinking'");
      auto signature = optString(b, "signature");
      // The signature is required even though it may be empty, so that a thinking block can be
      // written back with the same fields.
      if (!signature) return base::Fail("thinking block missing 'signature'");
      auto t = std::make_shared<ThinkingBlock>();
      t->Thinking = *thinking;
      t->Signature = *signature;
      out.push_back(t);
    } else if (*type == "tool_use") {
      auto id = optString(b, "id");
      if (!id) return base::Fail("tool_use block missing 'id'");
      auto name = optString(b, "name");
      if (!name) return base::Fail("tool_use block missing 'name'");
      auto input = optObject(b, "input");
      if (!input) return base::Fail("tool_use block missing 'input'");
      auto t = std::make_shared<ToolUseBlock>();
      t->ID = *id;
      t->Name = *name;
      t->Input = std::move(*input);
      out.push_back(t);
    } else if (*type == "tool_result") {
      auto id = optString(b, "tool_use_id");
      if (!id) return base::Fail("tool_result block missing 'tool_use_id'");
      auto t = std::make_shared<ToolResultBlock>();
      t->ToolUseID = *id;
      // Tool output may be of any JSON kind and is stored as it came. A bad is_error is ignored,
      // which leaves the flag unset rather than false.
      if (const Json* c = field(b, "content")) t->Content = *c;
      if (const Json* e = field(b, "is_error"); e && e->is_boolean()) t->IsError = e->get<bool>();
      out.push_back(t);
    } else {
      // An unfamiliar type is kept whole instead of rejected, so a new kind of block doesn't break
      // the messages around it and can be sent back unchanged.
      auto t = std::make_shared<UnknownContentBlock>();
      t->Type = *type;
      t->Raw = b;
      out.push_back(t);
    }
  }
  return out;
}

// Picks the parser by the top-level type. Data that is no object, such as an array, has no fields
// to look up and so ends with the missing 'type' error.
base::Result<MessagePtr> parseQueryPayload(const std::optional<Json>& data) {
  if (!data || data->is_null()) {
    return base::Fail(MessageParseError("invalid message data type (expected map, got <nil>)", std::nullopt));
  }
  const Json& o = *data;
  auto type = optString(o, "type");
  if (!type || type->empty()) return base::Fail(MessageParseError("message missing 'type' field", o));
  if (*type == "user") return parseQueryUserMessage(o);
  if (*type == "assistant") return parseQueryAssistantMessage(o);
  if (*type == "system") return parseQuerySystemMessage(o);
  if (*type == "result") return parseQueryResultMessage(o);
  if (*type == "stream_event") return parseQueryStreamEvent(o);
  if (*type == "rate_limit_event") return parseQueryRateLimitEvent(o);
  // An unknown type is a success, not an error: the caller gets the raw line and decides whether
  // to skip it.
  auto m = std::make_shared<UnknownMessage>();
  m->Type = *type;
  m->Raw = o;
  return MessagePtr(m);
}

// Two kinds of failure leave here. Text that can't be decoded as JSON gives a decode error with
// the original line, and valid JSON of the wrong shape gives a parse error with the decoded data.
base::Result<MessagePtr> parseQueryJSON(std::string_view line) {
  auto decoded = protocol::DecodeJSONBytes(line);
  if (!decoded) return base::Fail(CLIJSONDecodeError(std::string(line), decoded.error()));
  return parseQueryPayload(*decoded);
}

// Goes the opposite way to the parsers, from typed content to wire JSON. The text kind becomes a
// bare string and blocks become an array, which is empty when there are none.
base::Result<Json> userContentToWire(const UserContent& content) {
  if (content.Kind == "text") return Json(content.Text);
  if (content.Kind != "blocks") return base::Fail("unsupported user content kind {}", base::GoQuote(content.Kind));
  Json out = Json::array();
  for (const auto& block : content.Blocks) {
    // The pointer has to be tested before the casts, as the final branch dereferences it to name
    // the type.
    if (!block) return base::Fail("unsupported user content block type <nil>");
    if (const auto* t = dynamic_cast<const TextBlock*>(block.get())) {
      out.push_back({{"type", "text"}, {"text", t->Text}});
    } else if (const auto* t = dynamic_cast<const ThinkingBlock*>(block.get())) {
      out.push_back({{"type", "thinking"}, {"thinking", t->Thinking}, {"signature", t->Signature}});
    } else if (const auto* t = dynamic_cast<const ToolUseBlock*>(block.get())) {
      // Empty input is written as null, while {"command":"ls"} goes out unchanged.
      Json input = t->Input.is_object() && !t->Input.empty() ? t->Input : Json(nullptr);
      out.push_back({{"type", "tool_use"}, {"id", t->ID}, {"name", t->Name}, {"input", input}});
    } else if (const auto* t = dynamic_cast<const ToolResultBlock*>(block.get())) {
      Json b = {{"type", "tool_result"}, {"tool_use_id", t->ToolUseID}, {"content", t->Content}};
      // The flag is written if it was set, so an explicit false and an unset flag stay different
      // on the wire.
      if (t->IsError) b["is_error"] = *t->IsError;
      out.push_back(std::move(b));
    } else if (const auto* t = dynamic_cast<const UnknownContentBlock*>(block.get())) {
      // The raw object wins because it holds all the original fields. A block built by hand with
      // just a type falls back to {"type": ...}.
      out.push_back(t->Raw.is_object() && !t->Raw.empty() ? t->Raw : Json{{"type", t->Type}});
    } else {
      return base::Fail("unsupported user content block type {}", block->KindName());
    }
  }
  return out;
}

// Wraps user content in the line sent to the agent. Content is converted first, so an unsupported
// block fails before any envelope exists.
base::Result<Json> clientMessageEnvelope(const std::string& session_id, const UserContent& content,
                                         const std::optional<std::string>& parent_tool_use_id,
                                         const std::optional<Json>& tool_use_result) {
  auto wire = userContentToWire(content);
  if (!wire) return base::Fail(wire.error());
  Json env = {{"type", "user"},
              {"session_id", session_id.empty() ? "default" : session_id},
              {"message", {{"role", "user"}, {"content", std::move(*wire)}}}};
  // Left out when unset, so the agent sees no key rather than a null.
  if (parent_tool_use_id) env["parent_tool_use_id"] = *parent_tool_use_id;
  if (tool_use_result) {
    // An empty object is sent as null, other values as they are; without a result the key is
    // absent. That gives three distinct forms on the wire.
    env["tool_use_result"] = tool_use_result->is_object() && tool_use_result->empty() ? Json(nullptr) : *tool_use_result;
  }
  return env;
}

}  // namespace vorlan::claudeagentsdk
