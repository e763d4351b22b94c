/*
 * Numbers the configured hook callbacks, runs them by id, and converts hook results and permission
 * updates to and from JSON. InitializeConfig has to run first: it fills the id table that Handle
 * searches, and until then every id is unknown. Handle passes a callback's result through
 * EncodeResult. Permission updates take a separate path: ParsePermissionUpdates reads them
 * leniently, and ToMap writes only what fits the type.
 */
#include "claudeagentsdk/hooks/hooks.h"

#include <fmt/format.h>

namespace vorlan::claudeagentsdk::hooks {

Registry::Registry(std::map<Event, std::vector<HookMatcher>> config) : config_(std::move(config)) {}

std::optional<base::Json> Registry::InitializeConfig() {
  // Read without the lock, which is fine because config_ is const.
  if (config_.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  // Numbering again would hand out new ids: with four callbacks, a second pass would give hook_4
  // to hook_7 instead of the ids already sent.
  if (configured_) return encoded_;
  base::Json table = base::Json::object();
  // std::map iterates in key order, so ids follow the event names: PostToolUse is numbered before
  // PreToolUse.
  for (const auto& [event, matchers] : config_) {
    base::Json list = base::Json::array();
    for (const auto& m : matchers) {
      base::Json ids = base::Json::array();
      for (const auto& cb : m.Hooks) {
        std::string id = fmt::format("hook_{}", next_id_++);
        callbacks_[id] = cb;
        ids.push_back(id);
      }
      base::Json entry = base::Json::object();
      entry["hookCallbackIds"] = std::move(ids);
      entry["matcher"] = m.Matcher ? base::Json(*m.Matcher) : base::Json(nullptr);
      // Written in seconds as a fraction, so 1500 ms becomes 1.5. Zero or a negative timeout
      // leaves the key out.
      if (m.Timeout.count() > 0) {
        entry["timeout"] = std::chrono::duration<double>(m.Timeout).count();
      }
      list.push_back(std::move(entry));
    }
    table[event] = std::move(list);
  }
  encoded_ = table;
  configured_ = true;
  return table;
}

base::Result<base::Json> Registry::Handle(const base::Context& ctx, const std::string& callback_id,
                                          const base::Json& input,
                                          const std::optional<std::string>& tool_use_id) {
  // Copied out under the lock and called after its release. A callback that itself calls Handle
  // would otherwise lock the same non-recursive mutex twice.
  Callback cb;
  {
    std::lock_guard lock(mu_);
    auto it = callbacks_.find(callback_id);
    if (it != callbacks_.end()) cb = it->second;
  }
  // Also reached when the id exists but the configured std::function is empty.
  if (!cb) return base::Fail("no hook callback found for ID: {}", callback_id);
  auto result = cb(ctx, input, tool_use_id, Context{});
  if (!result) return base::Fail(result.error());
  return EncodeResult(*result);
}

base::Result<base::Json> EncodeResult(const Result& r) {
  base::Json o = base::Json::object();
  // These tests ask whether a field is set, not what it holds, so false, 0 and "" are written.
  if (r.Async) o["async"] = *r.Async;
  if (r.AsyncTimeout) o["asyncTimeout"] = *r.AsyncTimeout;
  if (r.Continue) o["continue"] = *r.Continue;
  if (r.SuppressOutput) o["suppressOutput"] = *r.SuppressOutput;
  if (r.StopReason) o["stopReason"] = *r.StopReason;
  if (r.Decision) o["decision"] = *r.Decision;
  if (r.SystemMessage) o["systemMessage"] = *r.SystemMessage;
  if (r.Reason) o["reason"] = *r.Reason;
  if (r.HookSpecificOutput) {
    // Only a value Go cannot write (NaN, infinities) fails.
    auto text = base::MarshalGo(*r.HookSpecificOutput);
    // The marshalled text serves only as a check; the value itself goes into the object.
    if (!text) return base::Fail(text.error());
    o["hookSpecificOutput"] = *r.HookSpecificOutput;
  }
  return o;
}

// Type decides which fields are written. A field that does not belong to it is dropped silently,
// and an unrecognised type yields just "type" and "destination".
base::Json PermissionUpdate::ToMap() const {
  base::Json o = base::Json::object();
  o["type"] = Type;
  if (Destination) o["destination"] = *Destination;
  if (Type == "setMode") {
    if (Mode) o["mode"] = *Mode;
  } else if (Type == "addRules" || Type == "replaceRules" || Type == "removeRules") {
    if (!Rules.empty()) {
      base::Json rules = base::Json::array();
      for (const auto& rule : Rules) {
        base::Json r = base::Json::object();
        r["toolName"] = rule.ToolName;
        if (rule.RuleContent) r["ruleContent"] = *rule.RuleContent;
        rules.push_back(std::move(r));
      }
      o["rules"] = std::move(rules);
    }
    if (Behavior) o["behavior"] = *Behavior;
  } else if (Type == "addDirectories" || Type == "removeDirectories") {
    if (!Directories.empty()) o["directories"] = Directories;
  }
  return o;
}

namespace {

// A value of the wrong JSON type counts as missing.
std::optional<std::string> optString(const base::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

base::Result<std::vector<PermissionUpdate>> ParsePermissionUpdates(const base::Json& list) {
  std::vector<PermissionUpdate> out;
  // Anything but an array, null included, gives an empty list and no error.
  if (!list.is_array()) return out;
  // One item that is not an object rejects the whole list, before any item is read.
  for (const auto& item : list) {
    if (!item.is_object()) return base::Fail("permission update must be an object");
  }
  for (const auto& item : list) {
    PermissionUpdate u;
    u.Type = optString(item, "type").value_or("");
    u.Behavior = optString(item, "behavior");
    u.Mode = optString(item, "mode");
    u.Destination = optString(item, "destination");
    if (auto d = item.find("directories"); d != item.end() && d->is_array()) {
      for (const auto& e : *d) {
        if (e.is_string()) u.Directories.push_back(e.get<std::string>());
      }
    }
    if (auto rs = item.find("rules"); rs != item.end() && rs->is_array()) {
      for (const auto& e : *rs) {
        // Rules are treated more gently than updates: a non-object is skipped, and a rule without
        // a string toolName is kept with an empty name.
        if (!e.is_object()) continue;
        u.Rules.push_back({optString(e, "toolName").value_or(""), optString(e, "ruleContent")});
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

std::string_view PermissionResultKindName(const PermissionResult& r) {
  // The numbers are positions in the PermissionResult variant, so reordering its alternatives
  // means changing these cases. A null reference still gets its "*" name.
  switch (r.index()) {
    case 1: return "PermissionResultAllow";
    case 2: return "PermissionResultDeny";
    case 3: return "PermissionResultAllow*";
    case 4: return "PermissionResultDeny*";
    default: return "<nil>";
  }
}

}  // namespace vorlan::claudeagentsdk::hooks
