// Hook callbacks and permission updates: the caller's functions attached to
// the child's hook events, numbered once for the initialize request and
// found again by id when the child asks for one; the permission-update
// record, read from the child's suggestions and written into answers; the
// shapes of the permission function and its result.
//
// Registry is safe to use from several tasks: its lock guards the callback
// table, and callbacks run outside it (several at once; callbacks that
// share state guard it themselves).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::claudeagentsdk::hooks {

using Event = std::string;

// Passed to every callback; the library always leaves it empty.
struct Context {
  std::any Signal;
};

// What a callback returns; only set fields are written.
struct Result {
  std::optional<bool> Async;
  std::optional<int64_t> AsyncTimeout;
  std::optional<bool> Continue;
  std::optional<bool> SuppressOutput;
  std::optional<std::string> StopReason;
  std::optional<std::string> Decision;
  std::optional<std::string> SystemMessage;
  std::optional<std::string> Reason;
  std::optional<base::Json> HookSpecificOutput;
};

using Callback = std::function<base::Result<Result>(const base::Context& ctx, const base::Json& input,
                                                    const std::optional<std::string>& tool_use_id,
                                                    const Context& hook_ctx)>;

// One matcher of an event (the Matcher record; C++ does not let a member
// share its record's name, so the record is HookMatcher).
struct HookMatcher {
  std::optional<std::string> Matcher;  // absent: every occurrence
  std::vector<Callback> Hooks;
  std::chrono::nanoseconds Timeout{0};  // 0: none
};

class Registry {
 public:
  explicit Registry(std::map<Event, std::vector<HookMatcher>> config);

  // The "hooks" table of the initialize request, or nullopt when no event is
  // configured. The first call numbers the callbacks "hook_0", "hook_1", ...
  // across events; later calls return a copy of the same table.
  std::optional<base::Json> InitializeConfig();
  base::Result<base::Json> Handle(const base::Context& ctx, const std::string& callback_id,
                                  const base::Json& input, const std::optional<std::string>& tool_use_id);

 private:
  const std::map<Event, std::vector<HookMatcher>> config_;
  std::mutex mu_;  // guards callbacks_, next_id_, configured_, encoded_
  std::map<std::string, Callback> callbacks_;
  int next_id_ = 0;
  bool configured_ = false;
  base::Json encoded_;
};

// Handle on an absent registry.
inline constexpr const char* kNoHookCallbacks = "no hook callbacks configured";

// The result's set fields as a JSON object; nothing set gives {}.
base::Result<base::Json> EncodeResult(const Result& r);

struct PermissionRuleValue {
  std::string ToolName;
  std::optional<std::string> RuleContent;
};

struct PermissionUpdate {
  std::string Type;
  std::vector<PermissionRuleValue> Rules;
  std::optional<std::string> Behavior;
  std::optional<std::string> Mode;
  std::vector<std::string> Directories;
  std::optional<std::string> Destination;

  // Only the fields that belong to the type.
  base::Json ToMap() const;
};

base::Result<std::vector<PermissionUpdate>> ParsePermissionUpdates(const base::Json& list);

struct ToolPermissionContext {
  std::any Signal;
  std::vector<PermissionUpdate> Suggestions;
};

struct PermissionResultAllow {
  std::optional<base::Json> UpdatedInput;
  std::vector<PermissionUpdate> UpdatedPermissions;
};

struct PermissionResultDeny {
  std::string Message;
  bool Interrupt = false;
};

// By value or by reference; a null reference and no result at all are
// reported as the caller's fault.
using PermissionResult = std::variant<std::monostate, PermissionResultAllow, PermissionResultDeny,
                                      std::shared_ptr<PermissionResultAllow>,
                                      std::shared_ptr<PermissionResultDeny>>;

// The fixed kind name of a result ("PermissionResultAllow*", "<nil>"...).
std::string_view PermissionResultKindName(const PermissionResult& r);

using PermissionHandler = std::function<base::Result<PermissionResult>(
    const base::Context& ctx, const std::string& tool_name, const base::Json& input,
    const ToolPermissionContext& permission_ctx)>;

}  // namespace vorlan::claudeagentsdk::hooks
