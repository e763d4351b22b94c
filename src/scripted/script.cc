/*
 * Turns the JSON text of a script into a Script value, or into one error that names a line. The
 * text is parsed into an ordered tree, a line number is attached to the objects of that tree, and
 * then the tree is checked from the top down while the Script is filled in. Checking stops at the
 * first error, so a caller gets either a complete Script or none. The lookups at the end work on
 * the finished Script and search its calls in order, main turns before sub-agent turns.
 */
#include "scripted/script.h"
#include "base/file_io.h"

#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vorlan::scripted {
namespace {

using Json = nlohmann::ordered_json;

// The address goes into config.toml as a quoted string, so it takes only
// the characters of a host, port and path: a scenario cannot reach another
// table or another machine.
bool isLoopbackEndpoint(std::string_view url) {
  bool known = false;
  for (std::string_view scheme : {"http://", "ws://"}) {
    if (!url.starts_with(scheme)) continue;
    known = true;
    url.remove_prefix(scheme.size());
  }
  if (!known) return false;
  bool host = false;
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (!url.starts_with(name)) continue;
    // The name must end where the host ends. "localhost:9222" leaves ":9222" and passes, while
    // "localhost.example" leaves ".example" and is refused.
    const std::string_view rest = url.substr(name.size());
    host = rest.empty() || rest[0] == ':' || rest[0] == '/';
  }
  if (!host) return false;
  // This runs over the whole address after the scheme, port and path included. An '@' is refused
  // here, so "localhost:80@other" cannot turn the accepted name into user info in front of another
  // host.
  for (char c : url) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == ':' || c == '/' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The line of every object of the text, in the order the objects open. The
// parsed tree visited parent first, in member order, meets its objects in
// the same order, which is how a value finds its line again.
std::vector<int> objectLines(std::string_view text) {
  std::vector<int> lines;
  int line = 1;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (c == '\n') ++line;
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == '{') lines.push_back(line);
  }
  return lines;
}

// Finds lines by the address of a node, not by its value. The tree must therefore stay in place
// and unchanged while a Locator is in use, and a copy of a node is not found. Objects alone are
// recorded: for an array, a string or a number LineOf gives 0.
class Locator {
 public:
  // The text must be the one root was parsed from, since the two are matched purely by counting
  // objects. The walk runs in the body, when the list, the index and the map are all initialized.
  Locator(const Json& root, std::string_view text) : lines_(objectLines(text)) { walk(root); }
  int LineOf(const Json& v) const {
    auto it = line_.find(&v);
    return it == line_.end() ? 0 : it->second;
  }

 private:
  void walk(const Json& v) {
    if (v.is_object()) {
      // The line is taken and the index moved on before the members are visited, because an outer
      // brace opens before the inner ones. Visiting members first would give the parent a child's
      // line.
      line_[&v] = next_ < lines_.size() ? lines_[next_] : 0;
      ++next_;
      for (const auto& [key, member] : v.items()) walk(member);
    } else if (v.is_array()) {
      for (const auto& element : v) walk(element);
    }
  }
  // lines_ holds the lines in opening order, next_ is the entry for the next object the walk
  // meets, and line_ is the result that LineOf reads.
  std::vector<int> lines_;
  size_t next_ = 0;
  std::unordered_map<const Json*, int> line_;
};

// Checks the tree and builds the Script from it. It keeps a reference to the root, so the tree
// must outlive the Parser. The helpers return errors as values, and Run and parseTurn hand on the
// first one they get.
class Parser {
 public:
  Parser(const Json& root, std::string_view text) : root_(root), where_(root, text) {}

  base::Result<Script> Run() {
    if (!root_.is_object()) return fail(root_, "the script must be a JSON object with a \"turns\" list");
    // Unknown keys are refused before anything is read, so a misspelt optional key is an error and
    // not a setting that silently has no effect.
    if (auto bad = unknownKeys(root_, {"prompt", "mode", "settings", "turns", "subagents", "allow_workspace_servers"},
                                 "the script")) {
      return *bad;
    }
    Script s;
    // The error is wrapped again because the helper returns Result<void> and this method returns
    // Result<Script>. A missing key leaves the member empty.
    if (auto r = optionalString(root_, "prompt", "the script", &s.prompt); !r) return base::Fail(r.error());
    if (auto r = optionalString(root_, "mode", "the script", &s.mode); !r) return base::Fail(r.error());
    if (auto it = root_.find("settings"); it != root_.end()) {
      if (auto r = settings(*it, &s.settings); !r) return base::Fail(r.error());
    }
    if (auto it = root_.find("allow_workspace_servers"); it != root_.end()) {
      if (!it->is_boolean()) return fail(*it, "\"allow_workspace_servers\" must be true or false");
      s.allowWorkspaceServers = it->get<bool>();
    }
    auto turns = root_.find("turns");
    if (turns == root_.end() || !turns->is_array()) return fail(root_, "the script needs a \"turns\" list");
    if (turns->empty()) return fail(root_, "\"turns\" is empty: a run needs at least one model turn");
    // Counts from 1, as the number appears in messages ("turn 1") and in the default response id
    // ("resp_1").
    int n = 0;
    for (const Json& t : *turns) {
      ++n;
      auto turn = parseTurn(t, n);
      if (!turn) return base::Fail(turn.error());
      s.turns.push_back(std::move(*turn));
    }
    if (auto it = root_.find("subagents"); it != root_.end()) {
      if (!it->is_object()) return fail(*it, "\"subagents\" must map a sub-agent type to its list of turns");
      for (const auto& [type, list] : it->items()) {
        if (!list.is_array() || list.empty()) {
          return fail(list, fmt::format("subagents \"{}\" needs a non-empty list of turns", type));
        }
        std::vector<Turn> childTurns;
        // The count starts again for each sub-agent type, so the default ids from parseTurn would
        // repeat those of the main turns. They are replaced below: the second "explore" turn gets
        // "resp_explore_2" in place of "resp_2". An id given in the script is kept.
        int k = 0;
        for (const Json& t : list) {
          ++k;
          auto turn = parseTurn(t, k);
          // The type is put in front because "turn 2" alone would not tell which list the turn is
          // in.
          if (!turn) return base::Fail("subagents \"{}\": {}", type, turn.error().Message());
          // Response ids name one response of the whole script.
          if (!t.contains("id")) turn->responseID = fmt::format("resp_{}_{}", type, k);
          childTurns.push_back(std::move(*turn));
        }
        s.subagents.emplace_back(type, std::move(childTurns));
      }
    }
    // A call id names one call of the whole conversation.
    std::map<std::string, int> seen;
    for (const ScriptedItem* call : s.Calls()) {
      if (auto [it, fresh] = seen.emplace(call->callID, call->line); !fresh) {
        return base::Fail("script line {}: call_id \"{}\" is used again (first on line {})", call->line,
                          call->callID, it->second);
      }
    }
    return s;
  }

 private:
  // Pass an object as the place, normally the one that holds the bad value. A node without a
  // recorded line gives 0, which is raised to 1 so that the message still names a line.
  std::unexpected<base::Error> fail(const Json& at, std::string_view what) const {
    return base::Fail("script line {}: {}", std::max(1, where_.LineOf(at)), what);
  }

  // An empty result means that the keys are all known. Otherwise it holds the error for the first
  // unknown key in script order, placed at the line where the object opens.
  std::optional<std::unexpected<base::Error>> unknownKeys(const Json& obj, std::initializer_list<const char*> known,
                                                          std::string_view where) const {
    for (const auto& [key, value] : obj.items()) {
      bool ok = false;
      for (const char* k : known) ok = ok || key == k;
      if (!ok) return fail(obj, fmt::format("{}: unknown key \"{}\"", where, key));
    }
    return std::nullopt;
  }

  // A missing key succeeds and leaves *out untouched, so callers set the default first: "resp_3"
  // or "completed" survives when the script says nothing. An explicit empty string does overwrite
  // it.
  base::Result<void> optionalString(const Json& obj, const char* key, std::string_view where,
                                    std::string* out) const {
    auto it = obj.find(key);
    if (it == obj.end()) return base::Ok();
    if (!it->is_string()) return fail(obj, fmt::format("{}: \"{}\" must be a string", where, key));
    *out = it->get<std::string>();
    return base::Ok();
  }

  base::Result<void> settings(const Json& v, Settings* out) const {
    if (!v.is_object()) return fail(root_, "\"settings\" must be an object");
    // The tables map a key to a member, so a new duration or switch takes one row here and its
    // field in Settings. The durations are optional values: a 0 in the script is stored as 0 ms,
    // which differs from an absent key.
    static const std::map<std::string, std::optional<std::chrono::milliseconds> Settings::*> kDurations = {
        {"idle_stream_limit_ms", &Settings::idleStreamLimit},
        {"idle_stream_tick_ms", &Settings::idleStreamTick},
        {"first_response_timeout_ms", &Settings::firstResponseTimeout},
        {"retry_initial_delay_ms", &Settings::retryInitialDelay},
        {"retry_max_delay_ms", &Settings::retryMaxDelay},
    };
    for (const auto& [key, value] : v.items()) {
      static const std::map<std::string, bool Settings::*> kSwitches = {
          {"duplicate_tool", &Settings::duplicateTool},
          {"tmux_interactive_terminal", &Settings::tmuxInteractiveTerminal},
          {"trajectory_mode", &Settings::trajectoryMode},
          {"debug_mode", &Settings::debugMode},
      };
      if (auto it = kSwitches.find(key); it != kSwitches.end()) {
        if (!value.is_boolean()) return fail(v, fmt::format("settings: \"{}\" must be true or false", key));
        out->*(it->second) = value.get<bool>();
        continue;
      }
      if (key == "browser_cdp_url") {
        // The type is tested first because get<std::string>() throws on another type, and
        // ParseScript catches nothing thrown at this stage.
        if (!value.is_string() || !isLoopbackEndpoint(value.get<std::string>())) {
          return fail(v, "settings: \"browser_cdp_url\" must be an http:// or ws:// address on 127.0.0.1 or localhost");
        }
        out->browserCDPURL = value.get<std::string>();
        continue;
      }
      // What is left at this point takes a number. 5.0 is refused because it is parsed as a
      // floating-point value, and an unsigned value too large for int64_t turns negative in the
      // conversion, so the same test refuses it.
      if (!value.is_number_integer() || value.get<int64_t>() < 0) {
        return fail(v, fmt::format("settings: \"{}\" must be a whole number of 0 or more", key));
      }
      const int64_t n = value.get<int64_t>();
      if (key == "max_context_tokens") {
        out->maxContextTokens = n;
      } else if (auto it = kDurations.find(key); it != kDurations.end()) {
        out->*(it->second) = std::chrono::milliseconds(n);
      } else {
        return fail(v, fmt::format("settings: unknown key \"{}\"", key));
      }
    }
    return base::Ok();
  }

  // The fault is read first because it decides which other keys are allowed. not_json takes no
  // further keys, http takes a status, headers and a body, and the remaining faults share the path
  // of a normal reply. The number n goes into messages and default ids.
  base::Result<Turn> parseTurn(const Json& t, int n) const {
    const std::string where = fmt::format("turn {}", n);
    if (!t.is_object()) return fail(root_, where + ": a turn must be an object");
    Turn turn;
    turn.line = where_.LineOf(t);
    turn.responseID = fmt::format("resp_{}", n);
    std::string fault;
    if (auto r = optionalString(t, "fault", where, &fault); !r) return base::Fail(r.error());
    // An absent "fault" and an empty one both mean a normal reply.
    if (fault.empty()) {
      turn.fault = FaultKind::kNone;
    } else if (fault == "http") {
      turn.fault = FaultKind::kHTTPStatus;
    } else if (fault == "close_before_completed") {
      turn.fault = FaultKind::kCloseBeforeCompleted;
    } else if (fault == "reset") {
      turn.fault = FaultKind::kReset;
    } else if (fault == "hang") {
      turn.fault = FaultKind::kHang;
    } else if (fault == "not_json") {
      turn.fault = FaultKind::kNotJSON;
    } else {
      return fail(t, fmt::format("{}: unknown fault \"{}\" (http, close_before_completed, reset, hang or not_json)",
                                 where, fault));
    }
    if (turn.fault == FaultKind::kNotJSON) {
      if (auto bad = unknownKeys(t, {"fault"}, where)) return *bad;
      return turn;
    }

    if (turn.fault == FaultKind::kHTTPStatus) {
      if (auto bad = unknownKeys(t, {"fault", "status", "headers", "body"}, where)) return *bad;
      auto status = t.find("status");
      // The order matters: the value is converted once it is known to exist and to be an integer.
      // Both ends are allowed, so 400 and 599 pass while 399 and 600 fail.
      if (status == t.end() || !status->is_number_integer() || status->get<int>() < 400 ||
          status->get<int>() > 599) {
        return fail(t, where + ": an http fault needs a \"status\" from 400 to 599");
      }
      turn.httpStatus = status->get<int>();
      if (auto h = t.find("headers"); h != t.end()) {
        if (!h->is_object()) return fail(t, where + ": \"headers\" must be an object of strings");
        for (const auto& [name, value] : h->items()) {
          if (!value.is_string()) return fail(t, fmt::format("{}: header \"{}\" must be a string", where, name));
          turn.headers.emplace_back(name, value.get<std::string>());
        }
      }
      if (auto b = t.find("body"); b != t.end()) {
        // A string is sent as it stands, so a body that is not JSON can be scripted, and another
        // value is written out as compact JSON. Without a body, status 503 gives
        // {"error":{"message":"scripted status 503"}}.
        turn.body = b->is_string() ? b->get<std::string>() : b->dump();
      } else {
        turn.body = Json{{"error", {{"message", fmt::format("scripted status {}", turn.httpStatus)}}}}.dump();
      }
      return turn;
    }

    // close_before_completed, reset and hang take the same keys as a reply, so a turn with one of
    // these faults can carry output too.
    if (auto bad = unknownKeys(t, {"fault", "id", "status", "output", "usage", "completed_output"}, where)) return *bad;
    if (auto c = t.find("completed_output"); c != t.end()) {
      if (!c->is_boolean()) return fail(*c, where + ": \"completed_output\" must be true or false");
      turn.completedOutput = c->get<bool>();
    }
    if (auto r = optionalString(t, "id", where, &turn.responseID); !r) return base::Fail(r.error());
    if (auto r = optionalString(t, "status", where, &turn.status); !r) return base::Fail(r.error());
    // Checked after the optional read, so the default "completed" passes and an explicit empty
    // status is refused.
    if (turn.status != "completed" && turn.status != "incomplete" && turn.status != "failed") {
      return fail(t, fmt::format("{}: unknown status \"{}\" (completed, incomplete or failed)", where, turn.status));
    }
    if (auto u = t.find("usage"); u != t.end()) {
      if (auto r = usage(*u, where, &turn); !r) return base::Fail(r.error());
    }
    auto output = t.find("output");
    // Only a normal reply must have output. A faulty turn may leave the list out or give an empty
    // one, and then has no items.
    if (output == t.end()) {
      if (turn.fault == FaultKind::kNone) return fail(t, where + ": a reply needs an \"output\" list");
      return turn;
    }
    if (!output->is_array()) return fail(t, where + ": \"output\" must be a list of items");
    if (output->empty() && turn.fault == FaultKind::kNone) {
      return fail(t, where + ": \"output\" is empty: a reply needs a message or a call");
    }
    // Counts from 1 within the turn. The second item of turn 3 is "turn 3, item 2" in messages,
    // and a message there gets the id "msg_3_2" by default.
    int k = 0;
    for (const Json& item : *output) {
      ++k;
      auto parsed = parseItem(item, fmt::format("{}, item {}", where, k), n, k);
      if (!parsed) return base::Fail(parsed.error());
      turn.items.push_back(std::move(*parsed));
    }
    return turn;
  }

  base::Result<void> usage(const Json& u, const std::string& where, Turn* turn) const {
    if (!u.is_object()) return fail(u, where + ": \"usage\" must be an object");
    // Keys that are not given keep the defaults of Turn, so a usage with just "input_tokens" still
    // reports 5 output tokens.
    static const std::map<std::string, int64_t Turn::*> kFields = {
        {"input_tokens", &Turn::inputTokens},
        {"cached_tokens", &Turn::cachedTokens},
        {"output_tokens", &Turn::outputTokens},
        {"reasoning_tokens", &Turn::reasoningTokens},
    };
    for (const auto& [key, value] : u.items()) {
      auto it = kFields.find(key);
      if (it == kFields.end()) return fail(u, fmt::format("{}: usage: unknown key \"{}\"", where, key));
      if (!value.is_number_integer()) return fail(u, fmt::format("{}: usage: \"{}\" must be a number", where, key));
      turn->*(it->second) = value.get<int64_t>();
    }
    return base::Ok();
  }

  base::Result<std::vector<std::string>> textDeltas(const Json& item, const char* key,
                                                    const std::string& where) const {
    auto it = item.find(key);
    if (it == item.end()) return fail(item, fmt::format("{}: needs \"{}\"", where, key));
    // A plain string becomes a single delta, while ["Hel", "lo"] stays two and keeps its split. An
    // empty list is refused, so a successful result holds at least one delta, which may itself be
    // an empty text.
    if (it->is_string()) return std::vector<std::string>{it->get<std::string>()};
    if (it->is_array() && !it->empty()) {
      std::vector<std::string> out;
      for (const Json& d : *it) {
        if (!d.is_string()) return fail(item, fmt::format("{}: \"{}\" must be a string or a list of strings", where, key));
        out.push_back(d.get<std::string>());
      }
      return out;
    }
    return fail(item, fmt::format("{}: \"{}\" must be a string or a list of strings", where, key));
  }

  // The call id, the name and the confirmation answer of a call.
  base::Result<void> callFields(const Json& item, const std::string& where, ScriptedItem* out) const {
    if (auto r = optionalString(item, "call_id", where, &out->callID); !r) return base::Fail(r.error());
    if (auto r = optionalString(item, "name", where, &out->name); !r) return base::Fail(r.error());
    // A missing id and an empty one look the same here, and both are refused: the id is needed for
    // the duplicate check in Run and for the default item id.
    if (out->callID.empty()) return fail(item, where + ": a call needs a \"call_id\"");
    if (out->name.empty()) return fail(item, where + ": a call needs a \"name\"");
    // Three outcomes are kept apart: true for "approve", false for "reject", and no value when the
    // script gives no answer.
    std::string confirm;
    if (auto r = optionalString(item, "confirm", where, &confirm); !r) return base::Fail(r.error());
    if (confirm == "approve") {
      out->approve = true;
    } else if (confirm == "reject") {
      out->approve = false;
    } else if (!confirm.empty()) {
      return fail(item, fmt::format("{}: \"confirm\" must be \"approve\" or \"reject\", not \"{}\"", where, confirm));
    }
    // An empty object still sets the member, to an empty map, which differs from leaving "secrets"
    // out. Custom tool calls never get into this branch, as their key check has already refused
    // the key.
    if (auto it = item.find("secrets"); it != item.end()) {
      if (!it->is_object()) return fail(item, where + ": \"secrets\" must be an object of texts");
      std::map<std::string, std::string> secrets;
      for (const auto& [name, value] : it->items()) {
        if (!value.is_string()) return fail(item, where + ": \"secrets\" must be an object of texts");
        secrets[name] = value.get<std::string>();
      }
      out->secrets = std::move(secrets);
    }
    return base::Ok();
  }

  // The type is read before the keys are checked, since each type allows its own set. The id is
  // read early as well, so each branch fills in a default only where it is still empty.
  base::Result<ScriptedItem> parseItem(const Json& item, const std::string& where, int turn, int k) const {
    if (!item.is_object()) return fail(root_, where + ": an output item must be an object");
    ScriptedItem out;
    out.line = where_.LineOf(item);
    std::string type;
    if (auto r = optionalString(item, "type", where, &type); !r) return base::Fail(r.error());
    if (auto r = optionalString(item, "id", where, &out.id); !r) return base::Fail(r.error());
    if (type == "message") {
      if (auto bad = unknownKeys(item, {"type", "id", "text"}, where)) return *bad;
      out.kind = ItemKind::kMessage;
      auto deltas = textDeltas(item, "text", where);
      if (!deltas) return base::Fail(deltas.error());
      out.deltas = std::move(*deltas);
      if (out.id.empty()) out.id = fmt::format("msg_{}_{}", turn, k);
    } else if (type == "reasoning") {
      if (auto bad = unknownKeys(item, {"type", "id", "summary"}, where)) return *bad;
      out.kind = ItemKind::kReasoning;
      auto deltas = textDeltas(item, "summary", where);
      if (!deltas) return base::Fail(deltas.error());
      out.deltas = std::move(*deltas);
      if (out.id.empty()) out.id = fmt::format("rs_{}_{}", turn, k);
    } else if (type == "function_call") {
      if (auto bad = unknownKeys(item, {"type", "id", "call_id", "name", "arguments", "confirm", "secrets"}, where)) {
        return *bad;
      }
      out.kind = ItemKind::kFunctionCall;
      if (auto r = callFields(item, where, &out); !r) return base::Fail(r.error());
      auto args = item.find("arguments");
      if (args == item.end()) {
        // A call without arguments still carries valid JSON, an empty object.
        out.arguments = "{}";
      } else if (args->is_string()) {
        // Raw text, sent as it stands: this is how malformed arguments are scripted.
        out.arguments = args->get<std::string>();
      } else if (args->is_object()) {
        // Written out compactly with the members in script order, which the ordered JSON type
        // keeps.
        out.arguments = args->dump();
      } else {
        return fail(item, where + ": \"arguments\" must be an object or the raw argument text");
      }
      // Built from the call id, which Run requires to be unique in the script: "c1" gives "fc_c1".
      // The custom calls below use "ctc_" in the same way.
      if (out.id.empty()) out.id = "fc_" + out.callID;
    } else if (type == "custom_tool_call") {
      if (auto bad = unknownKeys(item, {"type", "id", "call_id", "name", "input", "confirm"}, where)) return *bad;
      out.kind = ItemKind::kCustomToolCall;
      if (auto r = callFields(item, where, &out); !r) return base::Fail(r.error());
      auto input = item.find("input");
      // The key must be there, but an empty text is accepted as input.
      if (input == item.end() || !input->is_string()) return fail(item, where + ": a custom_tool_call needs an \"input\" text");
      out.arguments = input->get<std::string>();
      if (out.id.empty()) out.id = "ctc_" + out.callID;
    } else if (type.empty()) {
      return fail(item, where + ": an output item needs a \"type\" (message, reasoning, function_call or custom_tool_call)");
    } else {
      return fail(item, fmt::format("{}: unknown item type \"{}\" (message, reasoning, function_call or custom_tool_call)", where, type));
    }
    return out;
  }

  // where_ is keyed by the addresses of the nodes under root_, so both must refer to the same
  // tree.
  const Json& root_;
  Locator where_;
};

}  // namespace

int LineOfOffset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  int line = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') ++line;
  }
  return line;
}

// Either id finds the call, "c1" as well as "fc_c1", and the first match in the order of Calls
// decides. No value means that no call matches or that the matching call has no scripted answer;
// the caller cannot tell these apart.
std::optional<bool> Script::ConfirmFor(std::string_view id) const {
  for (const ScriptedItem* call : Calls()) {
    if (call->callID == id || call->id == id) return call->approve;
  }
  return std::nullopt;
}

// Matches like ConfirmFor and returns a copy of the map. An empty map is an answer with no
// entries, unlike no value at all.
std::optional<std::map<std::string, std::string>> Script::SecretsFor(std::string_view id) const {
  for (const ScriptedItem* call : Calls()) {
    if (call->callID == id || call->id == id) return call->secrets;
  }
  return std::nullopt;
}

// The pointers lead into the turn lists of this Script. They must not be used after it is
// destroyed or after its turns or items are changed. The list is built anew on each call.
std::vector<const ScriptedItem*> Script::Calls() const {
  std::vector<const ScriptedItem*> out;
  auto add = [&](const std::vector<Turn>& list) {
    for (const Turn& t : list) {
      for (const ScriptedItem& item : t.items) {
        if (item.kind == ItemKind::kFunctionCall || item.kind == ItemKind::kCustomToolCall) out.push_back(&item);
      }
    }
  };
  add(turns);
  for (const auto& [type, list] : subagents) add(list);
  return out;
}

base::Result<Script> ParseScript(std::string_view text) {
  Json root;
  try {
    // The parser reports bad syntax by throwing, and the catch turns that into an error value like
    // the ones from Parser.
    root = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // e.byte counts from 1 and points just past the offending character.
    const size_t at = e.byte > 0 ? e.byte - 1 : 0;
    std::string what = e.what();
    // The library puts a bracketed tag such as "[json.exception.parse_error.101]" in front. The
    // search text has a space, not an underscore, so it skips the tag and the message starts at
    // "parse error at line ...". If it is not found, the message stays whole.
    if (auto colon = what.find("parse error"); colon != std::string::npos) what = what.substr(colon);
    return base::Fail("script line {}: not valid JSON: {}", LineOfOffset(text, at), what);
  }
  // The tree and the text both live until Run returns, and the Script holds its own copies of the
  // strings, so it does not depend on either afterwards.
  return Parser(root, text).Run();
}

base::Result<Script> LoadScript(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (!text) return base::Fail(text.error());
  auto script = ParseScript(*text);
  if (!script) return base::Fail("{}: {}", path, script.error().Message());
  return script;
}

}  // namespace vorlan::scripted
