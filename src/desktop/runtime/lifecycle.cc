/*
 * Prepares process-wide facts before the rest of the application needs them: its names, its
 * environment and which log lines to drop. The environment path runs in three steps: choose a
 * shell command, run it under a time limit, then copy selected variables from its output into this
 * process. The first two steps leave this process's environment alone, so a failed or slow shell
 * has no effect on it. Parsing is equally cautious, falling back to defaults as a whole.
 */
#include "desktop/runtime/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/gostr.h"
#include "base/open_url.h"
#include "base/json.h"
#include "base/subprocess.h"

namespace vorlan::desktop::app {
appVariantMetadata loadAppVariantMetadata(std::string_view document) {
  appVariantMetadata out;
  if (document.empty()) return out;
  auto parsed = base::ParseJSON(document);
  if (!parsed || !parsed->is_object()) return out;
  // Fields are read into a second record, so a bad desktopName cannot leave an already accepted
  // appName in the returned defaults.
  appVariantMetadata got;
  // Go's decoder: exact key, else case-insensitive; a wrong type fails.
  auto read = [&](const char* key, std::string& field) -> bool {
    const base::Json* v = nullptr;
    if (auto it = parsed->find(key); it != parsed->end()) {
      v = &*it;
    } else {
      // Reached only when the exact key is absent, so "appName" wins over "APPNAME" whatever their
      // order in the document.
      for (auto it2 = parsed->begin(); it2 != parsed->end(); ++it2) {
        if (base::ToLowerASCII(it2.key()) == base::ToLowerASCII(key)) {
          v = &*it2;
          break;
        }
      }
    }
    // A missing or null key counts as success and leaves the field's default in place.
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    field = v->get<std::string>();
    return true;
  };
  if (!read("appName", got.AppName) || !read("desktopName", got.DesktopName)) return out;
  if (base::TrimSpace(got.AppName).empty()) got.AppName = std::string(kDefaultAppName);
  // Runs after the app name is settled: "Foo" with a desktop name of " " gives "Foo Desktop". A
  // document without desktopName keeps the record's default instead, since that is not blank.
  if (base::TrimSpace(got.DesktopName).empty()) got.DesktopName = got.AppName + " Desktop";
  return got;
}

bool shouldSuppressShellMessage(std::string_view message) {
  std::string m = base::TrimSpace(message);
  // The short form must be the entire trimmed message, while the longer one may sit inside other
  // text such as a log prefix.
  return m == "Unknown message from front end: runtime:ready" ||
         m.find("process message error: runtime:ready -> Unknown message from front end: runtime:ready") !=
             std::string::npos;
}

std::vector<std::string> loginShellCommand(const char* shell_env) {
  std::string shell = shell_env != nullptr && *shell_env != '\0' ? shell_env : "/bin/zsh";
  // The slash in the suffix test matters: "/usr/bin/fish" matches, "/opt/catfish" does not.
  if (shell == "fish" || shell.ends_with("/fish")) return {shell, "--interactive", "--login", "-c", "env -0"};
  return {shell, "-ilc", "env -0"};
}

base::Result<std::string> captureLoginShellOutput(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds timeout) {
  if (argv.empty()) return base::Fail("no shell");
  base::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env_additions = {"PS1="};
  // Whatever the shell left behind in its group (a login script's
  // background jobs) ends with the capture.
  spec.end_group_at_exit = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto run = base::RunProcess(ctx, spec);
  cancel();
  if (!run) return std::unexpected(run.error());
  // Checked before the exit status, so a run ended by the limit is reported as a timeout and not
  // as a failed command.
  if (run->cancelled) return base::Fail("{}: timed out", argv[0]);
  if (!run->Succeeded()) return base::Fail("{}: {}", argv[0], run->StatusText());
  return std::move(run->out);
}

void applyLoginShellEnvironment(std::string_view env0_output) {
  static constexpr std::string_view kFillOnly[] = {"GOPATH",     "GOROOT",     "NVM_DIR",    "JAVA_HOME",   "CARGO_HOME",
                                                   "PYENV_ROOT", "RBENV_ROOT", "VOLTA_HOME", "ANDROID_HOME"};
  size_t start = 0;
  while (start < env0_output.size()) {
    size_t end = env0_output.find('\0', start);
    // The last entry may lack its NUL. For the 7 bytes "A=1", NUL, "B=2", the second pass ends at
    // 7 and moves start to 8, which ends the loop.
    if (end == std::string_view::npos) end = env0_output.size();
    std::string_view entry = env0_output.substr(start, end - start);
    start = end + 1;
    // Splits at the first '=' only, so a value may itself contain that character. Entries without
    // one are skipped.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq)), value(entry.substr(eq + 1));
    if (name == "PATH") {
      ::setenv("PATH", value.c_str(), 1);
      continue;
    }
    for (std::string_view fill : kFillOnly) {
      if (name != fill) continue;
      const char* have = std::getenv(name.c_str());
      if (have == nullptr || *have == '\0') ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

void resolveUserShellEnvironment() {
  auto out = captureLoginShellOutput(loginShellCommand(std::getenv("SHELL")), std::chrono::seconds(5));
  if (out) applyLoginShellEnvironment(*out);
}

base::Result<void> openURLInBrowser(const std::string& url) { return base::OpenURLInBrowser(url); }

}  // namespace vorlan::desktop::app
