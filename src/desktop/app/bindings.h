// The bound service: the operations the front end calls by name through the
// shell's bridge (vorlan.call(name, ...args)), with positional JSON
// arguments (bound_args.h). Every exported operation of App that the local
// API does not route is bound here (bindings_test.cc holds the two tables
// against app.h), plus the service object's own: GetAppVersion and the
// permission operations.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app/app.h"

namespace vorlan::desktop::app {

using BoundOperation = std::function<base::Result<base::OrderedJson>(const base::Json& args)>;

// The table for app, by operation name.
std::map<std::string, BoundOperation> serviceBindings(App& app);

// Adds the cloud-environment operations (cloud_env_bindings.cc) to t.
void addEnvironmentBindings(App& app, std::map<std::string, BoundOperation>& t);
// Adds the workflow operations (orch_bindings.cc) to t.
void addOrchestrationBindings(App& app, std::map<std::string, BoundOperation>& t);
// Adds the operations on threads and their runs (thread_bindings.cc) to t.
void addThreadBindings(App& app, std::map<std::string, BoundOperation>& t);

// Calls one operation; an unknown name or arguments of the wrong kind fail.
base::Result<base::OrderedJson> callBound(const std::map<std::string, BoundOperation>& table,
                                          const std::string& name, const base::Json& args);

// What the permission operations answer on this platform.
inline constexpr std::string_view kMicrophonePermissionStatus = "unavailable";

}  // namespace vorlan::desktop::app
