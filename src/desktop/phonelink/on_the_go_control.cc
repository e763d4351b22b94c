// What travels over the mobile link: the phone's JSON-RPC requests (send,
// confirm, setMode, setModel, createTask, getLaunchOptions) carried out
// through the desktop's own operations, the session list the desktop
// announces, and every thread event forwarded as a notification.
//
// Requests run on the link's listener task, one at a time; forwarding runs
// on each runtime's event-loop task and never waits (the mailbox drops the
// oldest notification when full). The desktop is asked before the link's
// lock is taken, never under it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "base/gostr.h"
#include "base/json_string_scan.h"
#include "base/record_codec.h"
#include "context/context.h"
#include "desktop/phonelink/on_the_go.h"
#include "desktop/records/record_fields_desktop.h"

namespace vorlan::desktop::phonelink {

using app::Field;
using app::kDesktopDecoding;

// Each f call ties one JSON key to a member, and the codec line after the block makes the record's
// conversions from that list. Blank values are not refused here: send in HandleMessage does that
// after trimming.
VORLAN_DESKTOP_FIELDS(onTheGoSendParams) {
  f("sessionId", v.SessionID);
  f("message", v.Message);
}
VORLAN_DESKTOP_CODEC(onTheGoSendParams)

VORLAN_DESKTOP_FIELDS(onTheGoConfirmParams) {
  f("sessionId", v.SessionID);
  f("accepted", v.Accepted);
  f("toolCallID", v.ToolCallID, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(onTheGoConfirmParams)

VORLAN_DESKTOP_FIELDS(onTheGoSetModeParams) {
  f("sessionId", v.SessionID);
  f("mode", v.Mode);
}
VORLAN_DESKTOP_CODEC(onTheGoSetModeParams)

VORLAN_DESKTOP_FIELDS(onTheGoSetModelParams) {
  f("sessionId", v.SessionID);
  f("model", v.Model);
}
VORLAN_DESKTOP_CODEC(onTheGoSetModelParams)

VORLAN_DESKTOP_FIELDS(onTheGoCreateTaskParams) {
  f("prompt", v.Prompt);
  // Both spellings are bound to members of their own, so a request with the two keys loses
  // neither; requestedWorkspaceID decides which one counts.
  f("workspaceId", v.WorkspaceID);
  f("workspace_id", v.WorkspaceIDSnake);
  f("mode", v.Mode);
  f("model", v.Model);
  f("reasoning_effort", v.ReasoningEffort);
  f("system_prompt_id", v.SystemPromptID);
  f("experience_mode", v.ExperienceMode);
  f("orchestration_agent_id", v.OrchestrationAgentID);
  f("orchestration_agent_name", v.OrchestrationAgentName);
  // Held as an optional, so normalizedLaunchConfig can tell a configuration that was not sent from
  // one that was sent with nothing filled in.
  f("launchConfig", v.LaunchConfig, Field::kOptional);
  f("launch_config", v.LaunchConfigSnake, Field::kOptional);
  // focus, multi_plan_enabled and auto_approve_plan: readOnTheGoOptionalBool.
}
VORLAN_DESKTOP_CODEC(onTheGoCreateTaskParams)

VORLAN_DESKTOP_FIELDS(onTheGoCreateTaskResult) {
  f("threadId", v.ThreadID);
  f("workspaceId", v.WorkspaceID);
  f("status", v.Status);
}
VORLAN_DESKTOP_CODEC(onTheGoCreateTaskResult)

VORLAN_DESKTOP_FIELDS(onTheGoWorkspaceOption) {
  f("id", v.ID);
  f("name", v.Name, Field::kOmitEmpty);
  f("path", v.Path);
}
VORLAN_DESKTOP_CODEC(onTheGoWorkspaceOption)

VORLAN_DESKTOP_FIELDS(onTheGoLaunchOptionsResult) {
  // Written even when the list is empty, unlike the two fields after it, so the phone finds this
  // key in every launch-options result.
  f("workspaces", v.Workspaces);
  f("activeWorkspaceId", v.ActiveWorkspaceID, Field::kOmitEmpty);
  f("mode", v.Mode, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(onTheGoLaunchOptionsResult)

std::string onTheGoCreateTaskParams::requestedWorkspaceID() const {
  // The trimmed value is tested, so white space alone counts as missing: workspaceId "  " with
  // workspace_id " w1 " gives "w1". With both blank the result is "".
  if (std::string id = base::TrimSpace(WorkspaceID); !id.empty()) return id;
  return base::TrimSpace(WorkspaceIDSnake);
}

// One configuration is taken whole and the two are never merged: when launchConfig is present,
// launch_config is ignored altogether. With neither, normalizeLaunchConfig gets a null pointer and
// supplies the result itself.
DesktopLaunchConfig onTheGoCreateTaskParams::normalizedLaunchConfig() const {
  if (LaunchConfig) return app::normalizeLaunchConfig(&*LaunchConfig);
  return app::normalizeLaunchConfig(LaunchConfigSnake ? &*LaunchConfigSnake : nullptr);
}

// The message is needed twice, as the error's text and inside the detail, so it is copied before
// the original is moved. The detail's type is what later marks the error as a parameter error; the
// text plays no part in that.
base::Error onTheGoInvalidParams(std::string message) {
  std::string text = message;
  return base::Error::WithDetail(std::move(text), onTheGoInvalidParamsError{std::move(message)});
}

// Null for an error without this detail. onTheGoErrorFor uses the result only as a yes-or-no test.
const onTheGoInvalidParamsError* asOnTheGoInvalidParams(const base::Error& err) {
  return err.Detail<onTheGoInvalidParamsError>();
}

// The detail alone picks the code. A missing sessionId, made by onTheGoInvalidParams, goes out as
// -32602, while "session is not available", made by base::Fail, goes out as -32000. An error
// returned by the desktop keeps its text in both cases.
onTheGoJSONRPCError onTheGoErrorFor(const base::Error& err) {
  if (asOnTheGoInvalidParams(err)) return {-32602, err.Message()};
  return {-32000, err.Message()};
}

// ---- Raw JSON helpers ----

namespace {

// Fills p in two passes over the same object: the field list first, then the three optional
// booleans, which that list leaves out. On failure p may be partly filled, so the caller must drop
// it.
base::Result<void> decodeOnTheGoCreateTaskParams(const base::Json& obj, onTheGoCreateTaskParams* p) {
  if (auto r = FromJSON(obj, p); !r) return r;
  // The *bool members, read as Go reads them (the exact key, else one equal
  // without regard to ASCII case; null leaves them unset); their errors have
  // always named the key alone.
  return base::codec::Reader(obj, "onTheGoCreateTaskParams",
                             {.fold_case = true, .wording = base::codec::Decoding::Wording::kField})
      .OptBool("focus", &p->Focus)
      .OptBool("multi_plan_enabled", &p->MultiPlanEnabled)
      .OptBool("auto_approve_plan", &p->AutoApprovePlan)
      .Done();
}

// raw without the white space outside its strings, as Go re-encodes a raw
// value.
std::string onTheGoCompactJSON(std::string_view raw) {
  // Lets a request's id go back as the phone spelled it, without re-encoding its value: {"a": "x
  // y", "b": 1} becomes {"a":"x y","b":1}, and a number such as 1.50 keeps its digits.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    // A string is copied in one piece, so the spaces and escaped quotes in it survive. If the
    // scanner finds no end, the rest of the text is taken, which also makes sure the loop
    // advances.
    if (raw[i] == '"') {
      size_t end = i;
      if (!base::SkipJSONValue(raw, end)) end = raw.size();
      out.append(raw.substr(i, end - i));
      i = end;
      continue;
    }
    if (const size_t next = base::SkipJSONSpace(raw, i); next > i) {
      i = next;
      continue;
    }
    out += raw[i++];
  }
  return out;
}

std::string onTheGoEncode(const base::OrderedJson& v) { return base::MarshalGo(v).value_or(std::string()); }

// A reply: jsonrpc, then result or error, then the request's raw id.
std::string marshalOnTheGoResponse(const std::optional<std::string>& result_raw,
                                   const std::optional<onTheGoJSONRPCError>& error, const std::string& raw_id) {
  // Members are raw JSON put in as they stand, so result_raw and raw_id must already be encoded;
  // only the error's message is quoted here. An error takes precedence over a result, so a reply
  // never carries both.
  base::RawJSONMembers members{{"jsonrpc", base::GoJSONQuote("2.0")}};
  if (error) {
    members.emplace_back("error", base::RawJSONObject({{"code", std::to_string(error->code)},
                                                       {"message", base::GoJSONQuote(error->message)}}));
  } else if (result_raw) {
    members.emplace_back("result", *result_raw);
  }
  // JSON-RPC wants an id in every response, null when the request's own is not known.
  members.emplace_back("id", raw_id.empty() ? "null" : raw_id);
  return base::RawJSONObject(members);
}

// Decodes a request's params into a record: absent params are invalid,
// null leaves it zero.
template <class R>
base::Result<R> decodeOnTheGoParams(std::string_view raw) {
  // Every failure gives the same "invalid params" text, so the decoder's own wording does not
  // reach the phone. After a null the record is all defaults, and the handler's check for a blank
  // sessionId then refuses the request.
  R out{};
  if (base::TrimSpace(raw).empty()) return std::unexpected(onTheGoInvalidParams("invalid params"));
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return std::unexpected(onTheGoInvalidParams("invalid params"));
  if (parsed->is_null()) return out;
  // JSON-RPC also allows positional parameters, but these records are filled by name, so
  // ["s1","hi"] is refused.
  if (!parsed->is_object()) return std::unexpected(onTheGoInvalidParams("invalid params"));
  if (auto filled = FromJSON(*parsed, &out); !filled) return std::unexpected(onTheGoInvalidParams("invalid params"));
  return out;
}

// The result of operations that have no value to return, and of the phone's initialize request.
base::OrderedJson onTheGoOK() { return base::OrderedJson{{"ok", true}}; }

// Works on the raw member list because decoding ignores keys it does not know, and an attachment
// would then vanish without a word. The list also keeps repeated keys, so each occurrence is
// checked. {"files":[]} passes; {"files":["a"]} fails with "files is not allowed".
base::Result<void> validateOnTheGoCreateTaskParams(const std::vector<std::pair<std::string, std::string>>& members) {
  for (const auto& [key, raw] : members) {
    if (isForbiddenOnTheGoAttachmentField(key) && rawJSONValueNonEmpty(raw)) {
      // Names the key as the phone wrote it, not in the folded form used for the comparison.
      return std::unexpected(onTheGoInvalidParams(fmt::format("{} is not allowed", key)));
    }
  }
  return base::Ok();
}

// What a request came to. Each branch of HandleMessage's dispatch sets exactly one of the two
// members.
struct onTheGoOutcome {
  std::optional<std::string> result;  // encoded
  std::optional<onTheGoJSONRPCError> error;
};

// Turns a handler's Result into reply parts, so handlers need not know about codes or encoding.
// The compile-time branch is needed because a void Result has no value to pass to ToJSON.
template <class T>
onTheGoOutcome onTheGoOutcomeOf(const base::Result<T>& r) {
  if (!r) return {std::nullopt, onTheGoErrorFor(r.error())};
  if constexpr (std::is_void_v<T>) {
    return {onTheGoEncode(onTheGoOK()), std::nullopt};
  } else {
    return {onTheGoEncode(ToJSON(*r)), std::nullopt};
  }
}

// Wraps an event with its trimmed type as the method. None comes back for a thread without a
// session, a blank type or an event that does not encode to an object. The encoded event is parsed
// again so that sessionId can be added; that assignment replaces any member of the same name.
std::optional<base::Json> onTheGoRuntimeEventNotification(const std::string& session_id,
                                                          const bridge::DesktopEvent& ev) {
  const std::string method = base::TrimSpace(ev.Type);
  if (session_id.empty() || method.empty()) return std::nullopt;
  auto encoded = bridge::MarshalStreamEvent(ev);
  if (!encoded) return std::nullopt;
  auto params = base::ParseJSON(*encoded);
  if (!params || !params->is_object()) return std::nullopt;
  (*params)["sessionId"] = session_id;
  // Carries no id, which makes it a JSON-RPC notification: the service owes no reply.
  base::Json note = base::Json::object();
  note["jsonrpc"] = "2.0";
  note["method"] = method;
  note["params"] = std::move(*params);
  return note;
}

}  // namespace

// The full parse comes first and settles whether the text is valid JSON; the scan after it only
// finds where each key and value begins and ends. Values stay as source text, so a long number
// loses no digits, and repeated keys stay separate entries, unlike in a parsed object.
std::optional<std::vector<std::pair<std::string, std::string>>> onTheGoRawMembers(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = base::SkipJSONSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = base::SkipJSONSpace(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    const size_t key_begin = i;
    if (!base::SkipJSONValue(text, i)) return std::nullopt;
    auto key = base::ParseJSON(text.substr(key_begin, i - key_begin));
    if (!key || !key->is_string()) return std::nullopt;
    i = base::SkipJSONSpace(text, i);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = base::SkipJSONSpace(text, i + 1);
    const size_t value_begin = i;
    if (!base::SkipJSONValue(text, i)) return std::nullopt;
    out.emplace_back(key->get<std::string>(), std::string(text.substr(value_begin, i - value_begin)));
    i = base::SkipJSONSpace(text, i);
    if (i < text.size() && text[i] == ',') i = base::SkipJSONSpace(text, i + 1);
  }
  return out;
}

// Compares names with "_" and "-" dropped and ASCII letters lower-cased, so "Local-Path",
// "local_path" and "localPath" all become "localpath".
bool isForbiddenOnTheGoAttachmentField(std::string_view key) {
  std::string k;
  for (char c : base::TrimSpace(key)) {
    if (c == '_' || c == '-') continue;
    k += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  static constexpr std::string_view kExact[] = {"file",  "files",  "path",       "paths",       "filepath",
                                                "filepaths", "localpath", "localpaths", "image", "images",
                                                "attachment", "attachments"};
  // Short words such as "file" and "path" must match the whole name; searched for inside names,
  // they would also refuse "profile" or "workspacePath".
  for (std::string_view e : kExact) {
    if (k == e) return true;
  }
  // These words are distinctive enough to match anywhere in the name: "image_url" becomes
  // "imageurl" and is caught by "image".
  for (std::string_view part : {"image", "attachment", "filepath", "localpath"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

// Decides whether a forbidden field really carries something, so a phone that sends its unused
// fields as null, false, "", [] or {} is not refused. Numbers count as content, 0 included, and so
// does [""], since only the array's own size is looked at.
bool rawJSONValueNonEmpty(std::string_view raw) {
  const std::string t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return false;
  auto v = base::ParseJSON(t);
  // Text that does not parse counts as content, so the field is refused rather than let through.
  if (!v) return true;
  if (v->is_string()) return !base::TrimSpace(v->get<std::string>()).empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  if (v->is_boolean()) return v->get<bool>();
  return true;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (std::string s = base::TrimSpace(t); !s.empty()) return s;
  }
  return "";
}

// ---- The phone's requests ----

std::string Link::threadForSession(const std::string& session_id) {
  // The early return matters: threads without a persisted session are listed with an empty
  // sessionID, and a blank request would otherwise match the first of them. If two threads share a
  // session, the first in the thread table's order wins.
  const std::string want = base::TrimSpace(session_id);
  if (want.empty()) return "";
  for (const auto& sess : desktop_.Sessions()) {
    if (sess.sessionID == want) return sess.threadID;
  }
  return "";
}

// Splits the message into raw members, drops what is not a request, runs the handler named by
// method and wraps its outcome with the request's id. An empty return means that nothing is sent
// back.
std::string Link::HandleMessage(std::string_view message) {
  auto members = onTheGoRawMembers(message);
  if (!members) return marshalOnTheGoResponse(std::nullopt, onTheGoJSONRPCError{-32700, "parse error"}, "null");
  // As a decoded map: a repeated key keeps its last value.
  std::map<std::string, std::string> m;
  for (auto& [k, v] : *members) m[k] = std::move(v);
  const auto id = m.find("id");
  // A message with either member is an answer to one of the desktop's own requests, such as
  // initializeRequest's, and must not be answered in turn.
  if (m.contains("result") || m.contains("error")) return "";
  const auto method_raw = m.find("method");
  if (method_raw == m.end()) return "";
  auto method = base::ParseJSON(method_raw->second);
  if (!method || !method->is_string() || base::TrimSpace(method->get<std::string>()).empty()) return "";
  const auto params_at = m.find("params");
  // A view into m, which stays unchanged while the handlers run. Absent params give an empty view:
  // decodeOnTheGoParams refuses it, whereas create_task reads it as an empty object.
  const std::string_view params = params_at == m.end() ? std::string_view() : std::string_view(params_at->second);

  // The thread of a request's session, or "session is not available".
  auto thread_of = [this](const std::string& sid) -> base::Result<std::string> {
    // Looked up anew for each request, because a thread's runtime can come or go between two
    // messages.
    std::string thread = threadForSession(sid);
    if (thread.empty()) return base::Fail("session is not available");
    return thread;
  };
  auto send = [&]() -> base::Result<void> {
    auto p = decodeOnTheGoParams<onTheGoSendParams>(params);
    if (!p) return std::unexpected(p.error());
    const std::string sid = base::TrimSpace(p->SessionID);
    const std::string text = base::TrimSpace(p->Message);
    if (sid.empty() || text.empty()) return std::unexpected(onTheGoInvalidParams("sessionId and message are required"));
    // Takes the session id, not a thread id, so this handler skips thread_of and leaves the lookup
    // to the desktop.
    return desktop_.Send(sid, text);
  };
  auto confirm = [&]() -> base::Result<void> {
    auto p = decodeOnTheGoParams<onTheGoConfirmParams>(params);
    if (!p) return std::unexpected(p.error());
    const std::string sid = base::TrimSpace(p->SessionID);
    if (sid.empty()) return std::unexpected(onTheGoInvalidParams("sessionId is required"));
    auto thread = thread_of(sid);
    if (!thread) return std::unexpected(thread.error());
    // Confirm returns nothing, so the phone's ok says that the answer was handed over, not that a
    // call was still waiting for it.
    desktop_.Confirm(*thread, p->Accepted, base::TrimSpace(p->ToolCallID));
    return base::Ok();
  };
  auto set_mode = [&]() -> base::Result<void> {
    auto p = decodeOnTheGoParams<onTheGoSetModeParams>(params);
    if (!p) return std::unexpected(p.error());
    const std::string sid = base::TrimSpace(p->SessionID);
    if (sid.empty()) return std::unexpected(onTheGoInvalidParams("sessionId is required"));
    auto thread = thread_of(sid);
    if (!thread) return std::unexpected(thread.error());
    return desktop_.SetMode(*thread, p->Mode);
  };
  auto set_model = [&]() -> base::Result<void> {
    auto p = decodeOnTheGoParams<onTheGoSetModelParams>(params);
    if (!p) return std::unexpected(p.error());
    const std::string sid = base::TrimSpace(p->SessionID);
    if (sid.empty()) return std::unexpected(onTheGoInvalidParams("sessionId is required"));
    auto thread = thread_of(sid);
    if (!thread) return std::unexpected(thread.error());
    return desktop_.SetModel(*thread, p->Model);
  };
  auto launch_options = [&]() -> base::Result<onTheGoLaunchOptionsResult> {
    // The switch is read at each request, since it may have been turned off after the connection
    // was made.
    if (!desktop_.Enabled()) return std::unexpected(onTheGoInvalidParams("Ru dor Ed is disabled"));
    return desktop_.LaunchOptions();
  };
  auto create_task = [&]() -> base::Result<onTheGoCreateTaskResult> {
    if (!desktop_.Enabled()) return std::unexpected(onTheGoInvalidParams("Ru dor Ed is disabled"));
    // With params left out, "{}" passes the object check and the phone is told "prompt is
    // required". An explicit null is not replaced and ends in "params must be an object".
    const std::string raw = base::TrimSpace(params).empty() ? "{}" : std::string(params);
    auto raw_members = onTheGoRawMembers(raw);
    if (!raw_members) return std::unexpected(onTheGoInvalidParams("params must be an object"));
    // Must come before the decoding, which would drop the forbidden keys unseen.
    if (auto ok = validateOnTheGoCreateTaskParams(*raw_members); !ok) return std::unexpected(ok.error());
    onTheGoCreateTaskParams p;
    {
      auto parsed = base::ParseJSON(raw);
      if (!parsed || !decodeOnTheGoCreateTaskParams(*parsed, &p)) {
        return std::unexpected(onTheGoInvalidParams("invalid params"));
      }
    }
    const std::string prompt = base::TrimSpace(p.Prompt);
    if (prompt.empty()) return std::unexpected(onTheGoInvalidParams("prompt is required"));
    // The trimmed prompt travels as its own argument; p.Prompt still holds the text as received.
    return desktop_.CreateTask(prompt, p);
  };

  const std::string name = base::TrimSpace(method->get<std::string>());
  onTheGoOutcome out;
  // Names are matched exactly, with case. The handler runs whether or not the message has an id.
  if (name == "mobileControl.send") out = onTheGoOutcomeOf(send());
  else if (name == "mobileControl.confirm") out = onTheGoOutcomeOf(confirm());
  else if (name == "mobileControl.setMode") out = onTheGoOutcomeOf(set_mode());
  else if (name == "mobileControl.setModel") out = onTheGoOutcomeOf(set_model());
  else if (name == "mobileControl.createTask") out = onTheGoOutcomeOf(create_task());
  else if (name == "mobileControl.initialize") out = {onTheGoEncode(onTheGoOK()), std::nullopt};
  else if (name == "mobileControl.getLaunchOptions") out = onTheGoOutcomeOf(launch_options());
  else out = {std::nullopt, onTheGoJSONRPCError{-32601, "method not found"}};
  // Tested only after the dispatch: a message without an id is a notification, carried out but not
  // answered. An id that is present as null does get a reply.
  if (id == m.end()) return "";
  if (!out.error && !out.result) return "";  // the result could not be encoded
  return marshalOnTheGoResponse(out.result, out.error, onTheGoCompactJSON(id->second));
}

// ---- The session list and the events ----

std::vector<std::string> Link::sessionIDs() {
  // Sorted so that the announced list does not depend on the thread table's order. Threads whose
  // session is not persisted yet are left out.
  std::vector<std::string> ids;
  for (auto& sess : desktop_.Sessions()) {
    if (!sess.sessionID.empty()) ids.push_back(std::move(sess.sessionID));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Starts from an explicit array, so a desktop without sessions announces [] and not null. The
// fixed id is enough because HandleMessage discards the answer without matching it to a request.
base::Json Link::initializeRequest() {
  base::Json ids = base::Json::array();
  for (auto& id : sessionIDs()) ids.push_back(std::move(id));
  base::Json params = base::Json::object();
  params["role"] = "desktop";
  params["source"] = "desktop";
  params["sessionIds"] = std::move(ids);
  base::Json req = base::Json::object();
  req["jsonrpc"] = "2.0";
  req["id"] = "desktop-initialize";
  req["method"] = "mobileControl.initialize";
  req["params"] = std::move(params);
  return req;
}

base::Json Link::updateSessionsRequest() {
  base::Json ids = base::Json::array();
  for (auto& id : sessionIDs()) ids.push_back(std::move(id));
  // The clock's nanoseconds tell one announcement's id from the next: 1 s after the epoch gives
  // "desktop-sessions-1000000000". It is the link's clock, so a test clock makes the id
  // predictable.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock()->Now().time_since_epoch()).count();
  base::Json req = base::Json::object();
  req["jsonrpc"] = "2.0";
  req["id"] = fmt::format("desktop-sessions-{}", ns);
  req["method"] = "mobileControl.updateSessions";
  // Carries the full list, not a difference, so signals merged in the mailbox lose nothing: the
  // next request states the current sessions.
  req["params"] = base::Json{{"sessionIds", std::move(ids)}};
  return req;
}

// Compares thread-to-session pairs, not just the session ids, so a session that moves to another
// thread counts as a change too. The snapshot is taken before the lock because the desktop must
// not be called under it.
void Link::NotifySessionsChangedIfNeeded() {
  std::map<std::string, std::string> current;
  for (const auto& sess : desktop_.Sessions()) {
    if (!sess.threadID.empty() && !sess.sessionID.empty()) current[sess.threadID] = sess.sessionID;
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // Comparing and storing under one lock means that of two callers with the same new snapshot
    // only the first signals. Going from {t1:s1} to {t1:s1, t2:s2} raises one update; a second
    // call with the same map raises none.
    if (current != knownSessions_) {
      knownSessions_ = std::move(current);
      changed = true;
    }
  }
  if (changed) notifySessionsChanged();
}

void Link::notifySessionsChanged() {
  std::shared_ptr<onTheGoMailbox> box;
  {
    std::lock_guard lock(mu_);
    // The pointer is copied under the lock and used after it, so the mailbox stays alive even if
    // the listener is stopped in between. It is null while no listener runs, and the signal is
    // then dropped.
    box = updateCh_;
  }
  if (box) box->RaiseUpdate();
}

// Called for a thread's events as they happen, so each one also serves as a chance to notice that
// the visible sessions have changed.
void Link::PublishEvent(const std::string& session_id, const bridge::DesktopEvent& ev) {
  std::optional<base::Json> note = onTheGoRuntimeEventNotification(session_id, ev);
  if (!note) {
    // A session not yet visible may just have become so.
    if (session_id.empty()) NotifySessionsChangedIfNeeded();
    return;
  }
  // Comes before the push, so the update for a newly visible session is already raised when its
  // first event is queued.
  NotifySessionsChangedIfNeeded();
  std::shared_ptr<onTheGoMailbox> box;
  {
    std::lock_guard lock(mu_);
    // Null unless a connection is attached; the event is then dropped, not kept for the next
    // connection. PushEvent's result is ignored for the same reason: a queue detached meanwhile
    // takes nothing.
    box = eventCh_;
  }
  if (box) box->PushEvent(std::move(*note));
}

}  // namespace vorlan::desktop::phonelink
