#include "scripted/gateway.h"

#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "testing/responses_fake.h"

namespace vorlan::scripted {
namespace {

using Json = nlohmann::ordered_json;
using testing::Reply;
using testing::Request;
using testing::ResponsesStream;
using testing::SseStream;

constexpr const char* kResponsesPath = "/v1/responses";
constexpr const char* kTagsHeader = "Vorlan-Tags";
constexpr const char* kCompactionTag = "feature:compaction";
// Enough for every checkpoint and side call of a run; each queued copy
// answers one request.
constexpr size_t kSideReplies = 64;

std::string member(const Json& item, const char* key) {
  if (!item.is_object()) return "";
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

bool isCall(const std::string& type) { return type == "function_call" || type == "custom_tool_call"; }
bool isOutput(const std::string& type) { return type == "function_call_output" || type == "custom_tool_call_output"; }

ResponsesStream replyStream(const Turn& t) {
  ResponsesStream s(t.responseID);
  s.Created();
  int index = 0;
  for (const ScriptedItem& item : t.items) {
    switch (item.kind) {
      case ItemKind::kMessage:
        s.Message(index, item.id, item.deltas);
        break;
      case ItemKind::kReasoning:
        s.Reasoning(index, item.id, item.deltas, "");
        break;
      case ItemKind::kFunctionCall:
        s.FunctionCall(index, item.id, item.callID, item.name, {item.arguments});
        break;
      case ItemKind::kCustomToolCall:
        s.Added(index, testing::CustomToolCallItem(item.id, item.callID, item.name, ""));
        s.Done(index, testing::CustomToolCallItem(item.id, item.callID, item.name, item.arguments));
        break;
    }
    ++index;
  }
  return s;
}

Json errorBody(const std::string& message) {
  return Json{{"error", {{"message", "scripted gateway: " + message},
                         {"type", "invalid_request_error"},
                         {"code", "scripted_gateway"}}}};
}

Reply commitNameReply() {
  const Json text = {{"title", kScriptedCommitTitle}, {"body", ""}};
  return Reply::Json(200, {{"id", "resp_side_commit"},
                           {"object", "response"},
                           {"status", "completed"},
                           {"model", "title"},
                           {"output",
                            {{{"type", "message"},
                              {"id", "msg_side_commit"},
                              {"role", "assistant"},
                              {"status", "completed"},
                              {"content", {{{"type", "output_text"}, {"text", text.dump()}, {"annotations", Json::array()}}}}}}}});
}

// A context summary, streamed as the engine's compaction asks for it.
Reply compactionReply() {
  ResponsesStream s("resp_compaction");
  s.Created();
  s.Message(0, "msg_compaction", {kScriptedSummary});
  s.Completed(testing::UsageObject(10, 0, 5, 0));
  return Reply::Stream(s.ToStream());
}

bool hasTag(const Request& req, std::string_view tag) {
  const std::string tags = req.Header(kTagsHeader);
  size_t start = 0;
  while (start <= tags.size()) {
    size_t comma = tags.find(',', start);
    if (comma == std::string::npos) comma = tags.size();
    if (std::string_view(tags).substr(start, comma - start) == tag) return true;
    start = comma + 1;
  }
  return false;
}

Reply sideReply() {
  return Reply::Json(200, {{"id", "resp_side"},
                           {"object", "response"},
                           {"status", "completed"},
                           {"model", "side"},
                           {"output",
                            {{{"type", "message"},
                              {"id", "msg_side"},
                              {"role", "assistant"},
                              {"status", "completed"},
                              {"content", {{{"type", "output_text"}, {"text", "Scripted side reply"},
                                            {"annotations", Json::array()}}}}}}}});
}

}  // namespace

namespace {

// What the pairing check needs of one item: a call or an output, its id and
// (for a call) the tool's name.
struct PairingEntry {
  bool call = false;
  std::string id;
  std::string name;
};

// The calls and outputs among items (a JSON array or a vector of items).
template <class Items>
void appendEntries(const Items& items, std::vector<PairingEntry>& out) {
  for (const Json& item : items) {
    const std::string type = member(item, "type");
    if (isCall(type)) {
      out.push_back({true, member(item, "call_id"), member(item, "name")});
    } else if (isOutput(type)) {
      out.push_back({false, member(item, "call_id"), ""});
    }
  }
}

// The pairing check over entries given by pointer, so a long chain is
// walked without copying it.
std::vector<std::string> pairingBreaks(const std::vector<const PairingEntry*>& items) {
  std::vector<std::string> calls, outputs;
  std::map<std::string, std::string> callNames;
  std::set<std::string> answered;
  std::vector<std::string> orphanOutputs;
  for (const PairingEntry* item : items) {
    if (item->call) {
      calls.push_back(item->id);
      callNames[item->id] = item->name;
    } else {
      outputs.push_back(item->id);
      if (callNames.count(item->id)) {
        answered.insert(item->id);
      } else {
        orphanOutputs.push_back(item->id);
      }
    }
  }
  std::vector<std::string> breaks;
  for (const std::string& id : calls) {
    if (!answered.count(id)) breaks.push_back(fmt::format("- {}: function_call ({}) has no function_call_output", id, callNames[id]));
  }
  for (const std::string& id : orphanOutputs) {
    breaks.push_back(fmt::format("+ {}: function_call_output has no function_call before it", id));
  }
  if (breaks.empty()) return breaks;
  std::vector<std::string> diff = {fmt::format("calls:   {}", fmt::join(calls, " ")),
                                   fmt::format("outputs: {}", fmt::join(outputs, " "))};
  diff.insert(diff.end(), breaks.begin(), breaks.end());
  return diff;
}

// One served response's conversation: its parent's, then the request's
// input and the response's output. Shared, never changed once made.
struct ChainNode {
  std::shared_ptr<const ChainNode> parent;
  std::vector<PairingEntry> entries;
};

std::vector<const PairingEntry*> flatten(const ChainNode* node, const std::vector<PairingEntry>& input) {
  std::vector<const ChainNode*> nodes;
  size_t count = input.size();
  for (; node != nullptr; node = node->parent.get()) {
    nodes.push_back(node);
    count += node->entries.size();
  }
  std::vector<const PairingEntry*> entries;
  entries.reserve(count);
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    for (const PairingEntry& e : (*it)->entries) entries.push_back(&e);
  }
  for (const PairingEntry& e : input) entries.push_back(&e);
  return entries;
}

// The members of a request body the gateway decides by; the rest (tools,
// instructions: most of the bytes) is skipped while parsing.
Json parseDecisionFields(const std::string& body) {
  auto keep = [](int depth, nlohmann::detail::parse_event_t event, Json& parsed) {
    if (depth != 1 || event != nlohmann::detail::parse_event_t::key) return true;
    const std::string& key = parsed.get_ref<const std::string&>();
    return key == "stream" || key == "text" || key == "previous_response_id" || key == "input";
  };
  Json parsed = Json::parse(body, keep, false);
  return parsed.is_discarded() ? Json() : parsed;
}

Json parseBody(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

}  // namespace

std::vector<std::string> PairingBreaks(const std::vector<Json>& items) {
  std::vector<PairingEntry> entries;
  appendEntries(items, entries);
  std::vector<const PairingEntry*> pointers;
  pointers.reserve(entries.size());
  for (const PairingEntry& e : entries) pointers.push_back(&e);
  return pairingBreaks(pointers);
}

enum class Answer { kTurn, kSide, kCommitName, kCompaction, kViolation, kExhausted };

struct Gateway::State {
  explicit State(const Script& s) : script(s) {}

  const Script script;
  std::vector<std::vector<PairingEntry>> outputs;  // per turn, for the previous_response_id chains
  std::vector<SseStream> hangs;            // released at shutdown

  std::mutex mu;
  // ---- guarded by mu ----
  size_t next = 0;  // the turn the next model request takes
  std::map<std::string, std::shared_ptr<const ChainNode>> chain;  // response id -> its conversation
  // The log keeps each body's text; Log() parses them for its reader.
  struct Entry {
    int number = 0;
    std::string path, answer, body;
  };
  std::vector<Entry> log;
  std::vector<std::string> problems;
  // The decision about the request being answered, so the predicates of
  // the queued replies decide it once.
  struct Pending {
    const Request* req = nullptr;
    size_t bodySize = 0;
    int connection = 0;
    Answer answer = Answer::kTurn;
    std::string problem;
    std::shared_ptr<const ChainNode> parent;  // the conversation the request continues
    std::vector<PairingEntry> input;          // the request's own calls and outputs
  };
  std::optional<Pending> pending;

  Pending& decideLocked(const Request& req) {
    if (pending && pending->req == &req && pending->bodySize == req.body.size() &&
        pending->connection == req.connection) {
      return *pending;
    }
    Pending p;
    p.req = &req;
    p.bodySize = req.body.size();
    p.connection = req.connection;
    const Json body = parseDecisionFields(req.body);
    const int number = static_cast<int>(log.size()) + 1;
    if (!body.is_object()) {
      p.answer = Answer::kViolation;
      p.problem = fmt::format("request {}: the body is not a JSON object", number);
    } else if (auto s = body.find("stream"); s == body.end() || !s->is_boolean() || !s->get<bool>()) {
      p.answer = Answer::kSide;
      if (auto text = body.find("text"); text != body.end() && text->is_object()) {
        if (auto f = text->find("format"); f != text->end() && member(*f, "name") == "commit_name") {
          p.answer = Answer::kCommitName;
        }
      }
    } else if (hasTag(req, kCompactionTag)) {
      // A summary request stands alone (no chain), but its input must pair
      // as any other request's does.
      if (auto in = body.find("input"); in != body.end() && in->is_array()) appendEntries(*in, p.input);
      p.answer = Answer::kCompaction;
      if (auto breaks = pairingBreaks(flatten(nullptr, p.input)); !breaks.empty()) {
        p.answer = Answer::kViolation;
        p.problem = fmt::format("request {} (compaction) breaks tool pairing:\n  {}", number, fmt::join(breaks, "\n  "));
      }
    } else {
      const std::string prev = member(body, "previous_response_id");
      if (!prev.empty()) {
        if (auto it = chain.find(prev); it != chain.end()) {
          p.parent = it->second;
        } else {
          p.problem = fmt::format("request {}: previous_response_id {} names no response the gateway served",
                                  number, prev);
        }
      }
      if (auto in = body.find("input"); in != body.end() && in->is_array()) appendEntries(*in, p.input);
      if (p.problem.empty()) {
        if (auto breaks = pairingBreaks(flatten(p.parent.get(), p.input)); !breaks.empty()) {
          p.problem = fmt::format("request {} breaks tool pairing:\n  {}", number, fmt::join(breaks, "\n  "));
        }
      }
      if (!p.problem.empty()) {
        p.answer = Answer::kViolation;
      } else if (next >= script.turns.size()) {
        p.answer = Answer::kExhausted;
        p.problem = fmt::format("request {}: the script has no turn left (it has {})", number, script.turns.size());
      } else {
        p.answer = Answer::kTurn;
      }
    }
    pending = std::move(p);
    return *pending;
  }

  // The predicate of one queued reply: true takes the request.
  bool take(const Request& req, Answer answer, size_t turn) {
    std::lock_guard lock(mu);
    Pending& p = decideLocked(req);
    if (p.answer != answer || (answer == Answer::kTurn && turn != next)) return false;
    Entry entry;
    entry.number = static_cast<int>(log.size()) + 1;
    entry.path = req.path;
    entry.body = req.body;
    switch (answer) {
      case Answer::kTurn: {
        entry.answer = fmt::format("turn {}", turn + 1);
        const Turn& t = script.turns[turn];
        if (t.fault == FaultKind::kNone) {
          auto node = std::make_shared<ChainNode>();
          node->parent = std::move(p.parent);
          node->entries = std::move(p.input);
          node->entries.insert(node->entries.end(), outputs[turn].begin(), outputs[turn].end());
          chain[t.responseID] = std::move(node);
        }
        ++next;
        break;
      }
      case Answer::kSide:
      case Answer::kCommitName:
        entry.answer = "side call";
        break;
      case Answer::kCompaction:
        entry.answer = "compaction call";
        break;
      case Answer::kViolation:
        entry.answer = "pairing violation";
        problems.push_back(p.problem);
        break;
      case Answer::kExhausted:
        entry.answer = "no turn left";
        problems.push_back(p.problem);
        break;
    }
    log.push_back(std::move(entry));
    pending.reset();
    return true;
  }
};

Gateway::Gateway(const Script& script) : state_(std::make_shared<State>(script)) {}

Gateway::~Gateway() {
  ReleaseHangs();
  server_.Stop();
}

base::Result<void> Gateway::Start() {
  testing::HttpRoute route = server_.Route("POST", kResponsesPath);
  std::weak_ptr<State> weak = state_;
  auto when = [weak](Answer answer, size_t turn) {
    return [weak, answer, turn](const Request& req) {
      auto s = weak.lock();
      return s && s->take(req, answer, turn);
    };
  };
  for (size_t i = 0; i < kSideReplies; ++i) {
    route.Push(commitNameReply(), when(Answer::kCommitName, 0));
    route.Push(sideReply(), when(Answer::kSide, 0));
    route.Push(compactionReply(), when(Answer::kCompaction, 0));
  }
  State& s = *state_;
  s.outputs.resize(s.script.turns.size());
  for (size_t i = 0; i < s.script.turns.size(); ++i) {
    const Turn& t = s.script.turns[i];
    Reply reply;
    if (t.fault == FaultKind::kHTTPStatus) {
      reply = Reply::Text(t.httpStatus, t.body);
      reply.WithHeader("Content-Type", "application/json");
      for (const auto& [name, value] : t.headers) reply.WithHeader(name, value);
    } else {
      ResponsesStream stream = replyStream(t);
      SseStream served;
      switch (t.fault) {
        case FaultKind::kNone:
          if (t.status == "incomplete") {
            stream.Incomplete();
          } else if (t.status == "failed") {
            stream.Failed("scripted failure", "server_error");
          } else {
            stream.Completed(testing::UsageObject(t.inputTokens, t.cachedTokens, t.outputTokens, t.reasoningTokens));
          }
          appendEntries(stream.output(), s.outputs[i]);
          served = stream.ToStream();
          break;
        case FaultKind::kCloseBeforeCompleted:
          served = stream.ToStream();
          served.CloseAfter(stream.events());
          break;
        case FaultKind::kReset:
          served = stream.ToStream();
          served.ResetAfter(1);
          break;
        case FaultKind::kHang:
          served = stream.ToStream();
          served.HangAfter(1);
          s.hangs.push_back(served);
          break;
        case FaultKind::kHTTPStatus:
          break;
      }
      reply = Reply::Stream(served);
    }
    route.Push(std::move(reply), when(Answer::kTurn, i));
  }
  for (size_t i = 0; i < s.script.turns.size() + kSideReplies; ++i) {
    // The same text the problem list keeps, so the run's error names it.
    route.Push(Reply::Json(400, errorBody("the request breaks tool pairing (see the gateway's problems)")),
               when(Answer::kViolation, 0));
    route.Push(Reply::Json(400, errorBody("the script has no turn left for this request")),
               when(Answer::kExhausted, 0));
  }
  route.Always(Reply::Json(400, errorBody("no scripted reply left")));
  return server_.Start();
}

std::string Gateway::BaseURL() const { return server_.url() + "/v1"; }

std::vector<LoggedRequest> Gateway::Log() const {
  std::vector<State::Entry> entries;
  {
    std::lock_guard lock(state_->mu);
    entries = state_->log;
  }
  std::vector<LoggedRequest> out;
  out.reserve(entries.size());
  for (State::Entry& e : entries) {
    out.push_back({e.number, std::move(e.path), std::move(e.answer), parseBody(e.body)});
  }
  return out;
}

std::vector<std::string> Gateway::Problems() const {
  std::lock_guard lock(state_->mu);
  return state_->problems;
}

size_t Gateway::TurnsServed() const {
  std::lock_guard lock(state_->mu);
  return state_->next;
}

size_t Gateway::Turns() const { return state_->script.turns.size(); }

void Gateway::ReleaseHangs() {
  for (SseStream& s : state_->hangs) s.Release();
}

}  // namespace vorlan::scripted
