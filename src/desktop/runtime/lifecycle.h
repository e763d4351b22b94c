// The application's life outside the window shell: the variant record, the
// log filter, the login-shell environment capture, and (as App methods in
// app.h) start-up, bootstrap, quitting and shut-down.
//
// Threads: the functions here are pure, except applyLoginShellEnvironment and
// resolveUserShellEnvironment, which change this process's environment and
// so run before other threads start (the start-up hook is the first thing
// the shell runs).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::desktop::app {

inline constexpr std::string_view kDefaultAppName = "Vorlan";

// Which build of the application this is, from a JSON document embedded in
// the executable ({"appName", "desktopName"}).
struct appVariantMetadata {
  std::string AppName = std::string(kDefaultAppName);
  std::string DesktopName = "Vorlan Desktop";
  bool operator==(const appVariantMetadata&) const = default;
};

// The defaults unless the document is non-empty JSON that decodes into the
// record; a blank app name becomes "Vorlan", a blank desktop name the app
// name followed by " Desktop".
appVariantMetadata loadAppVariantMetadata(std::string_view document);

// The shell's own noise about the front end's "runtime:ready" message.
bool shouldSuppressShellMessage(std::string_view message);

// The login shell and its arguments for the environment capture: SHELL, or
// /bin/zsh when unset or empty; fish gets "--interactive --login -c",
// others "-ilc"; the command is "env -0".
std::vector<std::string> loginShellCommand(const char* shell_env);

// Runs argv in a process group of its own with this environment plus "PS1="
// and returns its standard output; after timeout the whole group is killed
// and the capture fails. A failing start or a non-zero exit fails too.
base::Result<std::string> captureLoginShellOutput(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds timeout);

// Applies the NUL-separated "NAME=value" entries: PATH always replaces the
// process's value; GOPATH, GOROOT, NVM_DIR, JAVA_HOME, CARGO_HOME,
// PYENV_ROOT, RBENV_ROOT, VOLTA_HOME and ANDROID_HOME only fill an unset or
// empty variable; everything else is ignored.
void applyLoginShellEnvironment(std::string_view env0_output);

// The whole capture: command, 5 s run, apply. Any failure changes nothing.
void resolveUserShellEnvironment();

// Opens an address in the default browser: the first of xdg-open,
// x-www-browser and www-browser found on PATH, started with the address as
// its one argument and not waited for.
base::Result<void> openURLInBrowser(const std::string& url);

}  // namespace vorlan::desktop::app
