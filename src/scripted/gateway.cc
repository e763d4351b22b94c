#include "scripted/gateway.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/compaction/compaction.h"
#include "base/file_io.h"
#include "base/gostr.h"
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
// Set on every request of a child agent (an observer's side run), never on
// the main agent's.
constexpr const char* kSubagentHeader = "Vorlan-Subagent-Id";
// Beyond the turns: enough for the faults of a run.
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

// A side agent's streamed run (the tip observer's, say) ends on this: a
// plain message, no tool call, so it decides nothing.
Reply sideAgentReply() {
  ResponsesStream s("resp_side_agent");
  s.Created();
  s.Message(0, "msg_side_agent", {"Nothing to add."});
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
// input and the response's output. Shared, never changed once made. A node
// is made only for a request whose whole chain paired, so everything up to
// and including a node's input is paired; only its output's calls are open.
struct ChainNode {
  std::shared_ptr<const ChainNode> parent;
  std::vector<PairingEntry> input;
  std::vector<PairingEntry> output;
};

std::vector<const PairingEntry*> flatten(const ChainNode* node,
                                         const std::vector<PairingEntry>& input) {
  std::vector<const ChainNode*> nodes;
  size_t count = input.size();
  for (; node != nullptr; node = node->parent.get()) {
    nodes.push_back(node);
    count += node->input.size() + node->output.size();
  }
  std::vector<const PairingEntry*> entries;
  entries.reserve(count);
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    for (const PairingEntry& e : (*it)->input) entries.push_back(&e);
    for (const PairingEntry& e : (*it)->output) entries.push_back(&e);
  }
  for (const PairingEntry& e : input) entries.push_back(&e);
  return entries;
}

void addCallIds(const std::vector<PairingEntry>& entries, std::unordered_set<std::string>& ids) {
  for (const PairingEntry& e : entries) {
    if (e.call) ids.insert(e.id);
  }
}

// The call ids of the chain up to and including node's input.
void pairedCallIds(const ChainNode* node, std::unordered_set<std::string>& ids) {
  addCallIds(node->input, ids);
  for (const ChainNode* n = node->parent.get(); n != nullptr; n = n->parent.get()) {
    addCallIds(n->input, ids);
    addCallIds(n->output, ids);
  }
}

// Whether the entries after a paired prefix (whose call ids, all answered,
// are paired) leave a break: the same judgement pairingBreaks makes over the
// whole chain, since every call of the prefix is answered and every output
// in it follows its call.
bool segmentBreaks(const std::unordered_set<std::string>& paired,
                   const std::vector<PairingEntry>* const* segments, size_t count) {
  std::unordered_set<std::string> calls, answered;
  for (size_t i = 0; i < count; ++i) {
    for (const PairingEntry& e : *segments[i]) {
      if (e.call) {
        calls.insert(e.id);
      } else if (calls.count(e.id)) {
        answered.insert(e.id);
      } else if (!paired.count(e.id)) {
        return true;  // an output with no call before it
      }
    }
  }
  for (const std::string& id : calls) {
    if (!answered.count(id) && !paired.count(id)) return true;
  }
  return false;
}

// A SAX reader that keeps only the members of the top-level object the
// gateway decides by; the rest (tools, instructions: most of the bytes) is
// skipped. Unlike the library's filtering parser, it does no work per
// finished object beyond the object itself, so a long input stays linear.
class DecisionFieldsReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json result = Json::object();

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return value(Json(v)); }
  bool string(string_t& v) { return value(Json(std::move(v))); }
  bool binary(binary_t& v) { return value(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ == 1) {
      keep_ = k == "stream" || k == "text" || k == "previous_response_id" || k == "input";
      if (keep_) member_ = k;
    } else if (keep_) {
      key_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  Json* insert(Json v) {
    if (open_.empty()) {
      Json& slot = result[member_];
      slot = std::move(v);
      return &slot;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool value(Json v) {
    if (depth_ == 0) return false;  // the body is not an object
    if (keep_) insert(std::move(v));
    return true;
  }
  bool open(Json container) {
    if (depth_ == 0 && !container.is_object()) return false;
    if (depth_ >= 1 && keep_) open_.push_back(insert(std::move(container)));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ >= 1 && keep_) open_.pop_back();
    return true;
  }

  int depth_ = 0;
  bool keep_ = false;
  std::string member_;       // the kept top-level member being read
  std::string key_;          // the key of the next value in the innermost open object
  std::vector<Json*> open_;  // the kept member's open containers, outermost first
};

// The members of a request body the gateway decides by.
Json parseDecisionFields(const std::string& body) {
  DecisionFieldsReader reader;
  if (!Json::sax_parse(body, &reader)) return Json();
  return std::move(reader.result);
}

Json parseBody(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

std::string requestLine(int number, const std::string& path, const std::string& answer, const std::string& body) {
  Json line = {{"n", number}, {"path", path}, {"answer", answer}, {"body", parseBody(body)}};
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  return text;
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

enum class Answer { kTurn, kChildTurn, kSide, kCommitName, kCompaction, kSideAgent, kViolation, kExhausted };

struct Gateway::State {
  ~State() {
    if (recordFd >= 0) ::close(recordFd);
  }

  State(const Script& s, bool keep) : script(s), keepBodies(keep) {
    for (const Turn& t : script.turns) all.push_back(&t);
    for (const auto& [type, list] : script.subagents) {
      childBase[type] = all.size();
      for (const Turn& t : list) all.push_back(&t);
    }
  }

  const Script script;
  const bool keepBodies;  // each logged request's body, or its number and answer alone
  // Every turn: the main ones, then each child type's; a child turn's
  // number in this list is its base plus its place in the type's list.
  std::vector<const Turn*> all;
  std::map<std::string, size_t> childBase;
  std::vector<std::vector<PairingEntry>> outputs;  // per turn, for the previous_response_id chains
  std::vector<SseStream> hangs;            // released at shutdown

  std::mutex mu;
  // ---- guarded by mu ----
  size_t next = 0;  // the turn the next model request takes
  std::map<std::string, size_t> childNext;  // per child type: the next of its turns
  std::map<std::string, std::shared_ptr<const ChainNode>> chain;  // response id -> its conversation
  // The paired call ids of one chain node (pairedCallIds), kept for the
  // newest so that a request continuing it checks only its new items;
  // continuing any other node rebuilds it from the chain.
  std::shared_ptr<const ChainNode> tipNode;  // held, so its address names it
  std::unordered_set<std::string> tipIds;
  // The log keeps each body's text; Log() parses them for its reader.
  struct Entry {
    int number = 0;
    std::string path, answer, body;
  };
  std::vector<Entry> log;
  std::vector<std::string> problems;
  // The requests file each request is appended to as it is answered
  // (RecordTo), or -1; and its path, for a failure.
  int recordFd = -1;
  std::string recordPath;
  bool recordFailed = false;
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
    std::string childType;                    // kChildTurn: whose turn
  };

  // The scripted child type a streamed request of a child agent belongs
  // to, while that type has turns left; "" otherwise.
  std::string childTypeOfLocked(const Request& req) {
    const std::string id = req.Header(kSubagentHeader);
    for (const auto& [type, list] : script.subagents) {
      if (id.find("_subagent_" + type + "_") == std::string::npos) continue;
      if (childNext[type] < list.size()) return type;
    }
    return "";
  }

  // The chain a turn request continues, its own items, and any break.
  void checkChainLocked(Pending& p, const Json& body, int number) {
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
    if (p.problem.empty() && newItemsBreak(p.parent, p.input)) {
      // The whole chain, for the same diff a full check gives.
      if (auto breaks = pairingBreaks(flatten(p.parent.get(), p.input)); !breaks.empty()) {
        p.problem = fmt::format("request {} breaks tool pairing:\n  {}", number, fmt::join(breaks, "\n  "));
      }
    }
  }

  // A new chain node for a served reply of turn (main or child).
  void addChainNodeLocked(Pending& p, size_t turn) {
    const Turn& t = *all[turn];
    if (t.fault != FaultKind::kNone) return;
    auto node = std::make_shared<ChainNode>();
    node->parent = std::move(p.parent);
    node->input = std::move(p.input);
    node->output = outputs[turn];
    // The new node's paired ids: its parent's, the parent's output
    // (answered by this input) and this input's own calls.
    if (node->parent) {
      tipAtLocked(node->parent);
      addCallIds(node->parent->output, tipIds);
    } else {
      tipIds.clear();
    }
    addCallIds(node->input, tipIds);
    tipNode = node;
    chain[t.responseID] = std::move(node);
  }
  std::optional<Pending> pending;

  // Makes tipIds the paired call ids of node (not null).
  void tipAtLocked(const std::shared_ptr<const ChainNode>& node) {
    if (tipNode == node) return;
    tipIds.clear();
    pairedCallIds(node.get(), tipIds);
    tipNode = node;
  }

  // Whether the parent's output and the request's input, after the paired
  // chain before them, leave a call or an output unpaired.
  bool newItemsBreak(const std::shared_ptr<const ChainNode>& parent,
                     const std::vector<PairingEntry>& input) {
    if (parent == nullptr) {
      const std::unordered_set<std::string> none;
      const std::vector<PairingEntry>* segments[] = {&input};
      return segmentBreaks(none, segments, 1);
    }
    tipAtLocked(parent);
    const std::vector<PairingEntry>* segments[] = {&parent->output, &input};
    return segmentBreaks(tipIds, segments, 2);
  }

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
    } else if (std::string type = childTypeOfLocked(req); !type.empty()) {
      checkChainLocked(p, body, number);
      p.childType = type;
      p.answer = p.problem.empty() ? Answer::kChildTurn : Answer::kViolation;
    } else if (!base::TrimSpace(req.Header(kSubagentHeader)).empty()) {
      p.answer = Answer::kSideAgent;
    } else if (hasTag(req, agent::kCompactionFeatureTag)) {
      // A summary request stands alone (no chain), but its input must pair
      // as any other request's does.
      if (auto in = body.find("input"); in != body.end() && in->is_array()) appendEntries(*in, p.input);
      p.answer = Answer::kCompaction;
      if (auto breaks = pairingBreaks(flatten(nullptr, p.input)); !breaks.empty()) {
        p.answer = Answer::kViolation;
        p.problem = fmt::format("request {} (compaction) breaks tool pairing:\n  {}", number, fmt::join(breaks, "\n  "));
      }
    } else {
      checkChainLocked(p, body, number);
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
    if (answer == Answer::kChildTurn && turn != childBase[p.childType] + childNext[p.childType]) return false;
    Entry entry;
    entry.number = static_cast<int>(log.size()) + 1;
    entry.path = req.path;
    if (keepBodies) entry.body = req.body;
    switch (answer) {
      case Answer::kTurn:
        entry.answer = fmt::format("turn {}", turn + 1);
        addChainNodeLocked(p, turn);
        ++next;
        break;
      case Answer::kChildTurn:
        entry.answer = fmt::format("subagent {} turn {}", p.childType, turn - childBase[p.childType] + 1);
        addChainNodeLocked(p, turn);
        ++childNext[p.childType];
        break;
      case Answer::kSide:
      case Answer::kCommitName:
        entry.answer = "side call";
        break;
      case Answer::kCompaction:
        entry.answer = "compaction call";
        break;
      case Answer::kSideAgent:
        entry.answer = "side agent call";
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
    if (recordFd >= 0 && !recordFailed) {
      if (auto w = base::WriteAll(recordFd, requestLine(entry.number, entry.path, entry.answer, req.body), recordPath);
          !w) {
        recordFailed = true;
        problems.push_back("requests: " + w.error().Message());
      }
    }
    log.push_back(std::move(entry));
    pending.reset();
    return true;
  }
};

// The gateway's own log keeps each request; the server keeps none.
Gateway::Gateway(const Script& script, bool keepBodies)
    : state_(std::make_shared<State>(script, keepBodies)),
      server_(testing::HttpServer::Options{.keep_requests = false}) {}

base::Result<void> Gateway::RecordTo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::Fail("--requests {}: {}", path, std::strerror(errno));
  std::lock_guard lock(state_->mu);
  if (state_->recordFd >= 0) ::close(state_->recordFd);
  state_->recordFd = fd;
  state_->recordPath = path;
  return base::Ok();
}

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
  State& s = *state_;
  s.outputs.resize(s.all.size());
  for (size_t i = 0; i < s.all.size(); ++i) {
    const Turn& t = *s.all[i];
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
            stream.Completed(testing::UsageObject(t.inputTokens, t.cachedTokens, t.outputTokens, t.reasoningTokens),
                             t.completedOutput);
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
        case FaultKind::kNotJSON:
          // response.created cut short, as a proxy that mangles lines sends it.
          served.Chunk(fmt::format("data: {{\"type\":\"response.created\",\"response\":{{\"id\":\"{}\"\n\n",
                                   t.responseID));
          break;
        case FaultKind::kHTTPStatus:
          break;
      }
      reply = Reply::Stream(served);
    }
    route.Push(std::move(reply), when(i < s.script.turns.size() ? Answer::kTurn : Answer::kChildTurn, i));
  }
  for (size_t i = 0; i < s.all.size() + kSideReplies; ++i) {
    // The same text the problem list keeps, so the run's error names it.
    route.Push(Reply::Json(400, errorBody("the request breaks tool pairing (see the gateway's problems)")),
               when(Answer::kViolation, 0));
    route.Push(Reply::Json(400, errorBody("the script has no turn left for this request")),
               when(Answer::kExhausted, 0));
  }
  // Side calls come as often as the run makes them (a long run's tip
  // observer and compactions): each is answered afresh.
  route.Handle([weak](const Request& req) {
    if (auto s = weak.lock()) {
      if (s->take(req, Answer::kCommitName, 0)) return commitNameReply();
      if (s->take(req, Answer::kSide, 0)) return sideReply();
      if (s->take(req, Answer::kCompaction, 0)) return compactionReply();
      if (s->take(req, Answer::kSideAgent, 0)) return sideAgentReply();
    }
    return Reply::Json(400, errorBody("no scripted reply left"));
  });
  return server_.Start();
}

std::string Gateway::BaseURL() const { return server_.url() + "/v1"; }

std::vector<LoggedRequest> Gateway::Log() const {
  // Parsed in place: a copy of every body first would double the bodies a
  // run's end holds.
  std::lock_guard lock(state_->mu);
  std::vector<LoggedRequest> out;
  out.reserve(state_->log.size());
  for (const State::Entry& e : state_->log) out.push_back({e.number, e.path, e.answer, parseBody(e.body)});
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
