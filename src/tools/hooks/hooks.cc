/*
 * Turns one saved file into a list of JSON results by finding its nearest configuration, filtering
 * the hooks listed there and running those that remain, one after another. The filters come before
 * any process is started. The absolute path is worked out once and then serves the folder and
 * extension filters, the command's $1 and the environment. A problem with one hook is recorded in
 * its own entry, so the hooks after it still get their turn.
 */
#include "tools/hooks/hooks.h"

#include "base/child_env.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "repoconfig/repoconfig.h"
#include "tools/hooks/internal.h"

namespace vorlan::tools::hooks {
namespace {

using base::Json;

// The names a matcher is tested against: the tool's own, and "edit" for
// every tool that edits files, so one matcher catches them all.
std::vector<std::string> MatcherNames(const std::string& tool) {
  std::vector<std::string> names{tool};
  if (tool == "edit" || tool == "code_edit" || tool == "apply_patch" ||
      tool == "find_replace_in_file") {
    // For the tool "edit" the name is now listed twice, which is harmless because a single match
    // is enough.
    names.push_back("edit");
  }
  return names;
}

std::string LimitText(std::chrono::nanoseconds limit) {
  // Whole positive seconds print as a plain count, so 120 s reads "120s"; zero and fractions such
  // as 300 ms go to FormatDuration.
  if (limit.count() > 0 && limit % std::chrono::seconds(1) == std::chrono::nanoseconds(0)) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return base::FormatDuration(limit);
}

}  // namespace

std::vector<Json> RunOnSave(base::FileSystem& fs, const std::string& tool,
                            const std::string& path, const Options& options) {
  auto resolved = repoconfig::ResolveWithFS(fs, path, "nearest");
  if (!resolved) return {Json{{"error", resolved.error().Message()}}};
  if (!*resolved || !(*resolved)->Properties || (*resolved)->Properties->Hooks.OnSave.empty()) {
    return {};
  }
  // This refers into resolved, which must stay alive until the loop ends.
  const repoconfig::Config& cfg = **resolved;
  const std::string file = absolutizeHookPath(fs, cfg.Root, path);
  const std::vector<std::string> names = MatcherNames(tool);

  std::vector<Json> entries;
  for (const repoconfig::SaveHook& hook : cfg.Properties->Hooks.OnSave) {
    const std::string matcher = base::TrimSpace(hook.Matcher);
    if (!matcher.empty()) {
      auto re = compileRegex(matcher);
      if (!re) {
        entries.push_back(
            Json{{"matcher", matcher}, {"command", hook.Command}, {"error", re.error().Message()}});
        // Without this the hook would go on to run as if it had no matcher.
        continue;
      }
      bool any = false;
      // The match is unanchored, so "edit" also hits "code_edit". Even "^edit$" catches
      // "apply_patch", through the extra name.
      for (const auto& name : names) any = any || re2::RE2::PartialMatch(name, **re);
      if (!any) continue;
    }
    const auto dirs = normalizeHookDirectories(hook.Directories);
    if (!dirs.empty() && !hookMatchesDirectory(cfg.Root, file, dirs)) continue;
    const auto exts = normalizeHookExtensions(hook.Extensions);
    // An empty list means no limit, and it is the normalized list that counts: extensions of only
    // "." or blanks restrict nothing.
    if (!exts.empty() && !hookMatchesExtension(file, exts)) continue;

    const std::string command = replaceFilePlaceholder(hook.Command);
    Command cmd;
    // The second "sh" fills $0, which makes the file $1.
    cmd.argv = {"sh", "-c", command, "sh", file};
    cmd.env = base::ChildEnvironment({"VORLAN_ON_SAVE_FILE=" + file,
                                      "VORLAN_ON_SAVE_CONFIG=" + cfg.File,
                                      "VORLAN_ON_SAVE_TOOL=" + tool});
    cmd.dir = cfg.Root;

    Json entry{{"matcher", matcher},       {"command", command},  {"directories", dirs},
               {"extensions", exts},       {"working_dir", cfg.Root}, {"config", cfg.File},
               {"tool", tool},             {"async", hook.Async}};
    if (hook.Async) {
      if (auto err = StartDetached(cmd, options.time_limit, options.kill_grace)) {
        entry["error"] = *err;
      } else {
        entry["started"] = true;
      }
    } else {
      Outcome out = RunToEnd(cmd, options.time_limit, options.kill_grace);
      if (out.start_error) {
        entry["error"] = *out.start_error;
      } else {
        entry["output"] = base::SanitizeUTF8(out.output);
        // Tested before the signal, because a hook stopped at its limit may also have died from
        // one and should be reported as a timeout.
        if (out.timed_out) {
          entry["error"] = "hook timed out after " + LimitText(options.time_limit);
          entry["exit_code"] = -1;
          entry["timed_out"] = true;
        } else if (out.signaled || out.status != 0) {
          entry["error"] = ExitText(out);
          // A signal gives -1 instead of its number, so signal 9 can't be mistaken for exit status
          // 9.
          entry["exit_code"] = out.signaled ? -1 : out.status;
        }
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vorlan::tools::hooks
