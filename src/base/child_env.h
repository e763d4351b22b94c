// The environment handed to child processes (shells, hooks, git).
//
// A child gets this process's environment minus the credentials the desktop
// passes to the engine (every VORLAN_AUTH_* variable), then the caller's
// additions; an addition replaces an inherited entry of the same name. The
// credentials are dropped because a child runs commands the model chose, and
// nothing it starts needs the user's sign-in.
//
// Pure functions over copies; ChildEnvironment reads `environ`, so it must
// not race with setenv/putenv elsewhere (the program sets its environment
// before it starts threads). The taken store is written once, before any
// thread starts, and only read after.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::base {

// True for a name a child must never inherit.
bool IsCredentialVariable(std::string_view name);

// base without credential variables and without entries whose name an
// addition sets, followed by the additions (a later addition of a name
// replaces an earlier one). Entries are "NAME=value"; an entry without "="
// counts as a name with an empty value.
std::vector<std::string> MergeChildEnvironment(const std::vector<std::string>& base,
                                               const std::vector<std::string>& additions);

// MergeChildEnvironment over this process's environment.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& additions = {});

// Moves every credential variable out of this process's environment into a
// store of this process's own, so that no child started later from
// `environ` (a library's helper, not only ours) can inherit one; the
// values' bytes in the environment block are blanked too, so neither this
// process's /proc/<pid>/environ nor a fork's shows them. A program
// whose libraries start children calls it first thing in main, before any
// thread starts; later calls do nothing. Without it CredentialVariable reads
// the environment.
void TakeCredentialVariables();

// The value of a credential variable: the taken one once
// TakeCredentialVariables has run, else the environment's; nullopt when
// unset.
std::optional<std::string> CredentialVariable(std::string_view name);

}  // namespace vorlan::base
