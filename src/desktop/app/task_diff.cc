// The task diff (task_diff.h): what the agent's work changed in a thread's folder (the
// commits since the launch's base branch, the changes against HEAD, and
// every untracked file as a new file) as one patch with a per-file summary,
// read with the git command line; and the composer's file-mention search.
//
// Every git run gets core.quotePath=false, so names outside ASCII appear
// as themselves in the headers the summary reads, and the untracked list
// is read NUL-separated, so no name is split or quoted.
//
// The untracked files are diffed in one git run over a private index that
// holds only their intent-to-add entries; its output, cut into per-file
// sections, is byte for byte the per-file "--no-index" form, which stays
// the fallback whenever the batched run cannot be used.
#include "desktop/app/task_diff.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/gostr.h"
#include "base/subprocess.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::desktop::app {
namespace {

std::string diffJoin(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

struct gitRun {
  std::string output;  // standard output and error together
  base::ProcessOutput status;
};

base::Result<gitRun> runGitRaw(const std::string& folder, const std::vector<std::string>& args,
                               std::vector<std::string> env = {}, std::optional<std::string> input = std::nullopt) {
  base::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", folder, "-c", "core.quotePath=false"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env_additions = std::move(env);
  spec.stdin_data = std::move(input);
  gitRun run;
  spec.on_stdout = [&run](std::string_view s) { run.output.append(s); };
  spec.on_stderr = [&run](std::string_view s) { run.output.append(s); };
  auto got = base::RunProcess(base::Context::Background(), spec);
  if (!got) return std::unexpected(got.error());
  run.status = std::move(*got);
  return run;
}

base::Error gitError(const std::vector<std::string>& args, const base::Error& cause) {
  return base::Error::Wrapped(fmt::format("git {}: {}", diffJoin(args, " "), cause.Message()), cause);
}

// The run's output (untrimmed) or its "git <args>: <cause>" error.
base::Result<std::string> gitOutput(const std::string& folder, const std::vector<std::string>& args,
                                    std::vector<std::string> env = {},
                                    std::optional<std::string> input = std::nullopt) {
  auto run = runGitRaw(folder, args, std::move(env), std::move(input));
  if (!run) return std::unexpected(gitError(args, run.error()));
  if (!run->status.Succeeded()) return std::unexpected(gitError(args, base::Error(run->status.StatusText())));
  return std::move(run->output);
}

bool diffHasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Cuts a multi-file diff into its file sections, each trimmed, joined by
// one line break: the form the per-file runs give once joined.
std::string joinTrimmedSections(std::string_view out) {
  std::vector<std::string> sections;
  size_t start = 0;
  while (start < out.size()) {
    size_t next = out.find("\ndiff --git ", start);
    std::string_view part = out.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    std::string trimmed = base::TrimSpace(part);
    if (!trimmed.empty()) sections.push_back(std::move(trimmed));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return diffJoin(sections, "\n");
}

// A private temporary folder, removed with its contents.
struct diffTempFolder {
  std::string path;
  diffTempFolder() {
    char tmpl[] = "/tmp/vorlan-taskdiff-XXXXXX";
    if (char* p = ::mkdtemp(tmpl)) path = p;
  }
  ~diffTempFolder() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

base::Result<std::string> runGitCmd(const std::string& folder, const std::vector<std::string>& args) {
  auto run = runGitRaw(folder, args);
  if (!run) return std::unexpected(gitError(args, run.error()));
  if (run->status.Succeeded()) return base::TrimSpace(run->output);
  // A --no-index diff exits non-zero whenever the files differ.
  const bool no_index = !args.empty() && args[0] == "diff" &&
                        std::find(args.begin() + 1, args.end(), "--no-index") != args.end();
  if (no_index && run->status.exit_code > 0 && !run->status.cancelled) return base::TrimSpace(run->output);
  return std::unexpected(gitError(args, base::Error(run->status.StatusText())));
}

// The untracked part in one diff run, or an error when it cannot be used.
base::Result<std::string> untrackedDiffBatched(const std::string& folder, const std::vector<std::string>& files) {
  for (const auto& f : files) {
    // A nested repository is listed as "dir/": only the per-file form
    // knows what to make of it.
    if (f.empty() || f.back() == '/') return base::Fail("untracked folder entry");
  }
  auto prefix = gitOutput(folder, {"rev-parse", "--show-prefix"});
  if (!prefix) return std::unexpected(prefix.error());
  if (!base::TrimSpace(*prefix).empty()) return base::Fail("not the top of the work tree");
  diffTempFolder tmp;
  if (tmp.path.empty()) return base::Fail("no temporary folder");
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + tmp.path + "/index", "GIT_LITERAL_PATHSPECS=1"};
  std::string list;
  for (const auto& f : files) {
    list += f;
    list.push_back('\0');
  }
  if (auto added = gitOutput(folder, {"add", "--intent-to-add", "--pathspec-from-file=-", "--pathspec-file-nul"}, env,
                             list);
      !added) {
    return std::unexpected(added.error());
  }
  auto diff = gitOutput(folder, {"diff", "--no-color", "--no-ext-diff", "--diff-filter=A"}, env);
  if (!diff) return std::unexpected(diff.error());
  return joinTrimmedSections(*diff);
}

base::Result<std::vector<std::string>> untrackedFiles(const std::string& folder) {
  auto out = gitOutput(folder, {"ls-files", "-z", "--others", "--exclude-standard"});
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> files;
  size_t start = 0;
  while (start < out->size()) {
    size_t end = out->find('\0', start);
    if (end == std::string::npos) end = out->size();
    if (end > start) files.push_back(out->substr(start, end - start));
    start = end + 1;
  }
  return files;
}

base::Result<std::string> untrackedDiffPerFile(const std::string& folder, const std::vector<std::string>& files) {
  std::vector<std::string> parts;
  for (const auto& f : files) {
    auto out = runGitCmd(folder, {"diff", "--no-color", "--no-ext-diff", "--no-index", "--", "/dev/null", f});
    if (!out) return std::unexpected(out.error());
    if (!out->empty()) parts.push_back(std::move(*out));
  }
  return diffJoin(parts, "\n");
}

base::Result<std::string> gitDiffCLI(const std::string& folder, const std::string& base_branch) {
  std::vector<std::string> parts;
  const std::string base = base::TrimSpace(base_branch);
  // A branch beginning with "-" would be read as an option.
  if (!base.empty() && base[0] != '-') {
    auto mb = runGitCmd(folder, {"merge-base", "HEAD", base});
    if (mb && !mb->empty()) {
      auto committed = runGitCmd(folder, {"diff", "--no-color", "--no-ext-diff", *mb, "HEAD"});
      if (!committed) return std::unexpected(committed.error());
      if (!committed->empty()) parts.push_back(std::move(*committed));
    }
  }
  auto head = runGitCmd(folder, {"diff", "--no-color", "--no-ext-diff", "HEAD"});
  if (!head) return std::unexpected(head.error());
  if (!head->empty()) parts.push_back(std::move(*head));
  auto files = untrackedFiles(folder);
  if (!files) return std::unexpected(files.error());
  if (!files->empty()) {
    auto untracked = untrackedDiffBatched(folder, *files);
    if (!untracked) untracked = untrackedDiffPerFile(folder, *files);
    if (!untracked) return std::unexpected(untracked.error());
    if (!untracked->empty()) parts.push_back(std::move(*untracked));
  }
  return diffJoin(parts, "\n");
}

std::vector<TaskDiffFile> parseFilesFromPatch(std::string_view patch) {
  std::vector<TaskDiffFile> out;
  if (base::TrimSpace(patch).empty()) return out;
  struct open_entry {
    TaskDiffFile file;
    bool has_path = false;
    bool added = false, deleted = false, renamed = false;
  };
  open_entry cur;
  bool in_hunk = false;
  auto close = [&] {
    if (cur.has_path) {
      TaskDiffFile f = cur.file;
      if (cur.added) f.ChangeType = "A";
      else if (cur.deleted) f.ChangeType = "D";
      else if (cur.renamed) f.ChangeType = "R";
      else f.ChangeType = "M";
      out.push_back(std::move(f));
    }
    cur = open_entry{};
    in_hunk = false;
  };
  size_t start = 0;
  while (start <= patch.size()) {
    size_t end = patch.find('\n', start);
    if (end == std::string_view::npos) end = patch.size();
    std::string_view line = patch.substr(start, end - start);
    start = end + 1;
    if (diffHasPrefix(line, "diff --git ")) {
      close();
      if (size_t b = line.find(" b/"); b != std::string_view::npos) {
        cur.file.Path = base::TrimSpace(line.substr(b + 3));
        cur.has_path = true;
      }
      continue;
    }
    if (!in_hunk) {
      // Header lines of the section: they decide the type.
      if (diffHasPrefix(line, "new file mode")) cur.added = true;
      else if (diffHasPrefix(line, "deleted file mode")) cur.deleted = true;
      else if (diffHasPrefix(line, "rename from") || diffHasPrefix(line, "rename to")) cur.renamed = true;
    }
    if (diffHasPrefix(line, "Binary files ")) {
      cur.has_path = false;
    } else if (diffHasPrefix(line, "@@")) {
      in_hunk = true;
    } else if (in_hunk) {
      if (diffHasPrefix(line, "+") && !diffHasPrefix(line, "+++")) ++cur.file.LinesAdded;
      else if (diffHasPrefix(line, "-") && !diffHasPrefix(line, "---")) ++cur.file.LinesRemoved;
    }
    if (end == patch.size()) break;
  }
  close();
  return out;
}

base::Result<TaskDiffResult> TaskDiffOps::taskDiffFor(const std::string& thread_id, bool named) {
  if (auto loaded = host_.state.ensureLoaded(); !loaded) return std::unexpected(loaded.error());
  std::string folder, base_branch;
  {
    std::shared_lock lock(host_.state.mu);
    for (const auto& w : host_.state.workspaces) {
      if (w.ID == host_.state.activeWorkspaceID) {
        folder = base::TrimSpace(w.Path);
        break;
      }
    }
    std::string id = named ? base::TrimSpace(thread_id) : std::string();
    if (id.empty()) id = base::TrimSpace(host_.state.activeThreadID);
    if (host_.state.runtimes && !id.empty()) {
      if (auto it = host_.state.runtimes->find(id); it != host_.state.runtimes->end() && it->second) {
        const auto& rt = it->second;
        if (std::string p = base::TrimSpace(rt->workspacePath); !p.empty()) folder = p;
        base_branch = base::TrimSpace(rt->profile.LaunchConfig.BaseBranch);
      }
    }
    if (base_branch.empty()) base_branch = base::TrimSpace(host_.state.pendingLaunchConfig.BaseBranch);
  }
  TaskDiffResult result;
  if (folder.empty()) return result;
  auto patch = gitDiffCLI(folder, base_branch);
  if (!patch) return std::unexpected(patch.error());
  if (base::TrimSpace(*patch).empty()) return result;
  result.Patch = std::move(*patch);
  result.Files = parseFilesFromPatch(result.Patch);
  for (const auto& f : result.Files) {
    result.LinesAdded += f.LinesAdded;
    result.LinesRemoved += f.LinesRemoved;
  }
  return result;
}

base::Result<TaskDiffResult> TaskDiffOps::announce(const std::string& name, base::Result<TaskDiffResult> out) {
  if (out) host_.outlets.emitCallResult(name, ToJSON(*out), nullptr);
  else host_.outlets.emitCallResult(name, nullptr, &out.error());
  return out;
}

base::Result<TaskDiffResult> TaskDiffOps::GetTaskDiff() { return announce("GetTaskDiff", taskDiffFor("", false)); }

base::Result<TaskDiffResult> TaskDiffOps::GetTaskDiffForThread(const std::string& thread_id) {
  return announce("GetTaskDiffForThread", taskDiffFor(thread_id, true));
}

std::optional<std::vector<std::string>> TaskDiffOps::SearchMentionFiles(const std::string& query) {
  const std::string q = base::TrimSpace(query);
  if (q.empty()) return std::nullopt;
  if (!host_.state.ensureLoaded()) return std::nullopt;
  const std::string path = base::TrimSpace(host_.activeWorkspacePath());
  if (path.empty()) return std::nullopt;
  auto tool = tools::filesystem::New(path, true, nullptr, nullptr);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), mentionSearchLimit);
  auto found = tool->SearchFilenamesForTUI(ctx, q);
  cancel();
  return found;
}

}  // namespace vorlan::desktop::app
