/*
 * Prepares what is needed to launch a task: branch and worktree names made from a prompt, and
 * branch, remote and environment choices read from a folder. Naming runs from prompt to slug to
 * branch, and from branch to a worktree name not yet registered in the repository. The git queries
 * share one runner that turns every failure into empty text, so their callers treat a failed
 * command and an empty answer alike.
 */
#include "desktop/records/launch.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/context.h"
#include "base/gostr.h"
#include "base/random.h"
#include "base/subprocess.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "desktop/records/record_fields_desktop.h"
#include "envfiles/envfiles.h"

namespace vorlan::desktop::app {

VORLAN_DESKTOP_FIELDS(DesktopLaunchEnvironmentOption) {
  f("label", v.Label);
  f("value", v.Value);
  f("default", v.Default, Field::kOmitEmpty);
  f("description", v.Description, Field::kOmitEmpty);
  f("category", v.Category, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopLaunchEnvironmentOption)

VORLAN_DESKTOP_FIELDS(DesktopLaunchOptions) {
  f("default_base_branch", v.DefaultBaseBranch, Field::kOmitEmpty);
  f("base_branch_options", v.BaseBranchOptions, Field::kOmitEmpty);
  // Written even when false, unlike its neighbours, so the reader gets an explicit answer.
  f("remote_available", v.RemoteAvailable);
  f("remote_environment_options", v.RemoteEnvironmentOptions, Field::kOmitEmpty);
  f("remote_environment_error", v.RemoteEnvironmentError, Field::kOmitEmpty);
  f("detected_project_id", v.DetectedProjectID, Field::kOmitEmpty);
  f("detected_project_name", v.DetectedProjectName, Field::kOmitEmpty);
  f("detected_project_team_slug", v.DetectedProjectTeamSlug, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopLaunchOptions)

namespace {

std::string TrimChar(std::string_view s, char c) {
  size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(c);
  return std::string(s.substr(b, e - b + 1));
}

// lstat doesn't follow links, so a dangling symbolic link still counts as an existing entry.
bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<DesktopLaunchEnvironmentOption> builtinRemoteEnvironments() {
  return {
      {"Ubuntu", "@quon/ubuntu", false, "Ubuntu with Node.js, Python, Go, pnpm, Bun, and uv pre-installed.", "default"},
      {"Browser", "@quon/ubuntu-browser", false, "Ubuntu environment plus Chromium and VNC for browser testing.",
       "default"},
      {"Desktop", "@quon/ubuntu-desktop", false,
       "Ubuntu environment plus KDE Plasma and a tunneled desktop surface.", "default"},
      {"VS Code", "@quon/ubuntu-vscode", false,
       "Ubuntu environment with preinstalled code-server and the Vorlan VS Code extension.", "default"},
  };
}

std::string desktopRandomToken(int n) {
  if (n <= 0) return {};
  return base::MustRandom(base::RandomToken(static_cast<size_t>(n), base::kBase36));
}

// Keeps only a-z, 0-9 and single dashes: "Fix: Login_bug!" becomes "fix-login-bug", with the colon
// and exclamation mark dropped and the space and underscore turned into dashes.
std::string desktopBranchSlug(std::string_view prompt) {
  std::string lowered = base::ToLowerRunes(base::TrimSpace(prompt));
  std::string slug;
  for (size_t i = 0; i < lowered.size();) {
    size_t n = 1;
    char32_t r = base::DecodeRuneUTF8(lowered, i, &n);
    // Advances by at least one byte, so the loop ends even if the decoder reports a length of
    // zero.
    i += n == 0 ? 1 : n;
    if (base::IsSpaceRune(r) || r == '/' || r == '\\' || r == '_') r = '-';
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      slug.push_back(static_cast<char>(r));
    } else if (r == '-') {
      if (slug.empty() || slug.back() != '-') slug.push_back('-');
    }
  }
  slug = TrimChar(slug, '-');
  // Prefers to cut at a word boundary, unless that would leave under 25 characters. With the last
  // dash at index 40 the slug keeps 40 characters; with it at 10 the cut falls at 48. The slug is
  // pure ASCII here, so a byte cut can't split a character.
  if (slug.size() > 48) {
    size_t cut = 48;
    size_t dash = std::string_view(slug).substr(0, 48).rfind('-');
    if (dash != std::string::npos && dash >= 25) cut = dash;
    slug = TrimChar(std::string_view(slug).substr(0, cut), '-');
  }
  // Reached when nothing survived the filter, such as an empty prompt or one written wholly in a
  // non-Latin script.
  if (slug.empty()) slug = "task";
  return slug;
}

std::string desktopGenerateBranchName(std::string_view prompt) {
  return "vorlan/" + desktopBranchSlug(prompt) + "-" + desktopRandomToken(6);
}

// Flattens a branch into a single path component: "vorlan/fix-a1" becomes "vorlan-fix-a1".
// Different branches can end up equal, as "a/b" and "a-b" do, which is one reason
// uniqueDesktopWorktreeName checks for names in use.
std::string sanitizeBranchForWorktree(std::string_view branch) {
  std::string b = base::TrimSpace(branch);
  for (char& c : b) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  b = TrimChar(b, '-');
  if (b.empty()) return "task-" + desktopRandomToken(10);
  return b;
}

std::string uniqueDesktopWorktreeName(const std::string& workspace_folder, const std::string& branch) {
  const std::string base_name = "desktop-" + sanitizeBranchForWorktree(branch);
  if (base::TrimSpace(workspace_folder).empty()) return base_name;
  const std::string registry = base::PathJoin({workspace_folder, ".git", "worktrees"});
  auto taken = [&](const std::string& name) { return EntryExists(base::PathJoin({registry, name})); };
  if (!taken(base_name)) return base_name;
  // Numbering starts at 2 because the bare name counts as the first. After 999 a random suffix
  // ends the search.
  for (int i = 2; i <= 999; ++i) {
    std::string candidate = fmt::format("{}-{}", base_name, i);
    if (!taken(candidate)) return candidate;
  }
  return base_name + "-" + desktopRandomToken(6);
}

std::string desktopRemoteGitRef(std::string_view base_branch, std::string_view branch) {
  std::string b = base::TrimSpace(base_branch);
  return b.empty() ? base::TrimSpace(branch) : b;
}

std::string runGitOutput(const std::string& folder, const std::vector<std::string>& args) {
  const std::string dir = base::TrimSpace(folder);
  if (dir.empty()) return {};
  base::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", dir};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // Takes git's error text and drops it; only the exit code decides whether the output is used.
  spec.on_stderr = [](std::string_view) {};
  auto out = base::RunProcess(base::Context::Background(), spec);
  if (!out || out->exit_code != 0) return {};
  return base::TrimSpace(out->out);
}

std::vector<std::string> gitRemoteBranchesFromOutput(std::string_view output) {
  // The set both removes duplicates and sorts, so the result doesn't follow git's order.
  std::set<std::string> names;
  if (base::TrimSpace(output).empty()) return {};
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view raw = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string line = base::TrimSpace(raw);
    if (!line.empty() && !line.ends_with("/HEAD")) {
      // Only the origin prefix is removed: "origin/main" becomes "main", while "upstream/dev"
      // keeps its remote.
      if (line.starts_with("origin/")) line = line.substr(7);
      line = base::TrimSpace(line);
      if (!line.empty()) names.insert(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> gitRemoteBranches(const std::string& folder) {
  return gitRemoteBranchesFromOutput(runGitOutput(folder, {"for-each-ref", "--format=%(refname:short)", "refs/remotes"}));
}

// The order of the add calls is the ranking: the remote's default, the current branch, the remote
// branches, then fixed names. A duplicate keeps its earliest place, and the first entry becomes
// the default.
BaseBranchSuggestions gitBaseBranchSuggestions(const std::string& folder) {
  BaseBranchSuggestions out;
  auto add = [&out](std::string candidate) {
    candidate = base::TrimSpace(candidate);
    if (candidate.empty()) return;
    if (std::find(out.branches.begin(), out.branches.end(), candidate) != out.branches.end()) return;
    out.branches.push_back(std::move(candidate));
  };
  std::string remote_default = runGitOutput(folder, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"});
  if (remote_default.size() > 6 && remote_default.starts_with("origin/")) remote_default = remote_default.substr(7);
  add(remote_default);
  // On a detached HEAD symbolic-ref fails, so this is empty and add skips it.
  std::string current = runGitOutput(folder, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (current.starts_with("refs/heads/")) current = current.substr(11);
  add(current);
  for (auto& b : gitRemoteBranches(folder)) add(b);
  for (const char* fixed : {"origin/main", "origin/master", "main", "master", "develop"}) add(fixed);
  // The list can't be empty here, because the fixed names are offered unconditionally. If git
  // yields nothing, the default is "origin/main".
  out.defaultBranch = out.branches.front();
  return out;
}

std::vector<std::string> desktopGitRemotes(const std::string& folder) {
  std::string output = runGitOutput(folder, {"remote", "-v"});
  std::vector<std::string> urls;
  if (output.empty()) return urls;
  size_t start = 0;
  while (true) {
    size_t nl = output.find('\n', start);
    auto line = std::string_view(output).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    auto fields = base::Fields(line);
    if (fields.size() >= 2) {
      std::string url = base::TrimSpace(fields[1]);
      // git lists a remote once for fetch and once for push, usually with the same URL, so
      // duplicates are dropped while the first-seen order is kept.
      if (!url.empty() && std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return urls;
}

base::Result<envfiles::EnvironmentDefaults> loadRemoteEnvironmentDefaults(const std::string& folder) {
  return envfiles::ReadEnvironmentDefaults(envfiles::FindRepoRoot(folder));
}

}  // namespace vorlan::desktop::app
