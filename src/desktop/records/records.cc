/*
 * Turns raw text and half-filled records into the canonical values the desktop app works with:
 * modes, settings, launch choices, workspaces and MCP servers. The parse functions fail on unknown
 * words, while normalizeDesktopSettings calls them and puts a default in place of a failure. Both
 * MCP conversions pass through one normalizer, so a server has the same form in either direction.
 * The code keeps no state of its own; some results also depend on the environment, the working
 * folder and the disk.
 */
#include "desktop/records/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/path_rel.h"
#include "base/random.h"

namespace vorlan::desktop::app {
namespace {

std::string LowerTrim(std::string_view v) { return base::ToLowerASCII(base::TrimSpace(v)); }

bool OneOf(const std::string& v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

// A value out of range gets the fallback, not the nearest bound: Within(7, 8, 16, 12) is 12.
int Within(int v, int lo, int hi, int fallback) { return v >= lo && v <= hi ? v : fallback; }

base::Result<std::string> RandomID(std::string_view prefix, int n) {
  auto token = base::RandomToken(static_cast<size_t>(n), base::kBase36);
  if (!token) return base::Fail(token.error());
  return std::string(prefix) + *token;
}

// filepath.Abs: joined with the working folder when relative, then cleaned.
base::Result<std::string> AbsPath(const std::string& p) {
  if (base::PathIsAbs(p)) return base::PathClean(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return std::unexpected(base::Error::FromErrno(errno, "getwd"));
  return base::PathJoin({buf, p});
}

}  // namespace

// Empty text is an error here, whereas the effort, theme and experience parsers below give it a
// default.
base::Result<std::string> parseMode(std::string_view v) {
  std::string s = LowerTrim(v);
  if (OneOf(s, {"manual", "auto", "plan", "swarm"})) return s;
  return base::Fail("unknown mode: {}", v);
}

base::Result<std::string> parseReasoningEffort(std::string_view v) {
  std::string s = LowerTrim(v);
  if (s.empty()) return std::string("medium");
  if (OneOf(s, {"none", "low", "medium", "high", "xhigh", "max"})) return s;
  return base::Fail("unknown reasoning effort: {}", v);
}

base::Result<std::string> parseThemeMode(std::string_view v) {
  std::string s = LowerTrim(v);
  if (s.empty()) return std::string("system");
  if (OneOf(s, {"system", "light", "dark"})) return s;
  return base::Fail("unknown theme mode: {}", v);
}

base::Result<std::string> parseExperienceMode(std::string_view v) {
  std::string s = LowerTrim(v);
  if (s.empty()) return std::string("developer");
  if (OneOf(s, {"developer", "workflow"})) return s;
  return base::Fail("unknown experience mode: {}", v);
}

base::Result<InstallScope> parseInstallScope(std::string_view v) {
  std::string trimmed = base::TrimSpace(v);
  std::string s = base::ToLowerASCII(trimmed);
  if (s.empty()) return InstallScope{"local", ""};
  if (OneOf(s, {"local", "global", "project"})) return InstallScope{s, ""};
  constexpr std::string_view kCustom = "custom:";
  if (s.starts_with(kCustom)) {
    // The prefix is matched in the lower-cased copy but the path is cut from the trimmed original,
    // so it keeps its case: " Custom: /Srv/App " gives "/Srv/App". The offset fits both, as ASCII
    // lower-casing keeps the length.
    std::string path = base::TrimSpace(std::string_view(trimmed).substr(kCustom.size()));
    if (path.empty()) return base::Fail("custom scope requires a path");
    return InstallScope{"custom", path};
  }
  return base::Fail("unknown install scope: {}", v);
}

std::string normalizeBrowserToolBackend(std::string_view v) {
  std::string s = LowerTrim(v);
  if (s == "safari") return s;
  if (OneOf(s, {"browseruse", "browser_use", "browser-agent", "browser_agent"})) return "browseruse";
  return "browser";
}

// Checks just the number of non-empty parts, not their names. "Ctrl+Shift+[" gives three; "Ctrl+"
// gives one and fails.
base::Result<std::vector<std::string>> parseQuickPromptShortcut(std::string_view v) {
  std::vector<std::string> parts;
  size_t i = 0;
  // i may equal the size after a trailing "+", which gives one more empty part to skip; after the
  // last part i is size + 1 and the loop ends.
  while (i <= v.size()) {
    size_t j = v.find('+', i);
    if (j == std::string_view::npos) j = v.size();
    std::string part = base::TrimSpace(v.substr(i, j - i));
    if (!part.empty()) parts.push_back(part);
    i = j + 1;
  }
  if (parts.size() < 2) return base::Fail("shortcut must include modifiers and a key");
  return parts;
}

std::string normalizeQuickPromptShortcut(std::string_view v) {
  std::string s = base::TrimSpace(v);
  if (s.empty() || !parseQuickPromptShortcut(s)) return "Ctrl+Shift+[";
  return s;
}

DesktopSettings defaultDesktopSettings() {
  DesktopSettings s;
  s.Mode = "manual";
  s.ReasoningEffort = "medium";
  s.SystemPromptID = "vexil";
  s.ExperienceMode = "developer";
  s.BrowserToolBackend = "browser";
  s.ThemeMode = "system";
  s.QuickPromptShortcut = "Ctrl+Shift+[";
  s.TerminalFontSize = 12;
  // Filled by position. The four sizes equal the fallbacks in normalizeDesktopSettings, so change
  // both together, or new and repaired settings will differ.
  s.Layout = {280, 420, 800, 240, false};
  return normalizeDesktopSettings(std::move(s));
}

DesktopSettings normalizeDesktopSettings(DesktopSettings s) {
  std::string mode = base::TrimSpace(s.Mode);
  if (mode.empty()) mode = "manual";
  mode = base::ToLowerASCII(mode);
  s.Mode = parseMode(mode) ? mode : "manual";
  s.Model = base::TrimSpace(s.Model);
  std::string effort = LowerTrim(s.ReasoningEffort);
  // Empty effort stays empty here although parseReasoningEffort would give "medium"; an unknown
  // word does become "medium".
  s.ReasoningEffort = (effort.empty() || parseReasoningEffort(effort)) ? effort : "medium";
  s.SystemPromptID = base::TrimSpace(s.SystemPromptID);
  if (s.SystemPromptID.empty()) s.SystemPromptID = "vexil";
  auto exp = parseExperienceMode(s.ExperienceMode);
  s.ExperienceMode = exp ? *exp : "developer";
  s.BrowserToolBackend = normalizeBrowserToolBackend(s.BrowserToolBackend);
  s.BrowserCDPURL = base::TrimSpace(s.BrowserCDPURL);
  auto theme = parseThemeMode(s.ThemeMode);
  s.ThemeMode = theme ? *theme : "system";
  s.QuickPromptShortcut = normalizeQuickPromptShortcut(s.QuickPromptShortcut);
  s.TerminalFontSize = Within(s.TerminalFontSize, 8, 16, 12);
  auto& l = s.Layout;
  l.LeftSidebarWidth = Within(l.LeftSidebarWidth, 180, 420, 280);
  l.RightPanelWidth = Within(l.RightPanelWidth, 320, 640, 420);
  l.BrowserPanelWidth = Within(l.BrowserPanelWidth, 320, 1200, 800);
  l.TerminalHeight = Within(l.TerminalHeight, 160, 520, 240);
  if (auto& b = s.MainWindowState.NormalBounds) {
    // Bounds without a real size are dropped. Others keep their position and are raised to the
    // minimum, so 800 by 600 becomes 1024 by 720.
    if (b->Width < 1 || b->Height < 1) {
      b.reset();
    } else {
      b = DesktopWindowBounds{b->X, b->Y, std::max(b->Width, 1024), std::max(b->Height, 720)};
    }
  }
  return s;
}

// A null config or an unknown location gives "local" with the branch and environment fields left
// unset, so values meant for another location do not linger. Environment is kept for "remote"
// alone.
DesktopLaunchConfig normalizeLaunchConfig(const DesktopLaunchConfig* cfg) {
  DesktopLaunchConfig out;
  out.Location = "local";
  if (!cfg) return out;
  std::string loc = LowerTrim(cfg->Location);
  if (loc == "remote" || loc == "worktree") {
    out.Location = loc;
    out.BaseBranch = base::TrimSpace(cfg->BaseBranch);
    out.Branch = base::TrimSpace(cfg->Branch);
    if (loc == "remote") out.Environment = base::TrimSpace(cfg->Environment);
  }
  return out;
}

bool needsGeneratedBranch(const DesktopLaunchConfig& cfg) {
  DesktopLaunchConfig n = normalizeLaunchConfig(&cfg);
  return (n.Location == "worktree" || n.Location == "remote") && n.Branch.empty();
}

base::Result<std::string> newSessionID() { return RandomID("desktop_", 12); }
base::Result<std::string> newWorkspaceID() { return RandomID("ws_", 10); }

std::string desktopDataDir() {
  // Read on each call. A variable that is unset or blank selects the default folder, and a
  // relative value is returned as it stands.
  const char* env = std::getenv("VORLAN_DESKTOP_DATA_DIR");
  std::string dir = env ? base::TrimSpace(env) : std::string();
  if (!dir.empty()) return dir;
  return base::PathJoin({agentfs::VorlanHome(), "desktop"});
}
std::string desktopSettingsStorePath() { return base::PathJoin({desktopDataDir(), "settings.json"}); }
std::string desktopWorkspaceStorePath() { return base::PathJoin({desktopDataDir(), "workspaces.json"}); }

base::Result<std::string> normalizeWorkspacePath(std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return base::Fail("workspace path is required");
  auto abs = AbsPath(p);
  if (!abs) return std::unexpected(abs.error());
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted, and the link's own path is
  // what comes back.
  if (::stat(abs->c_str(), &st) != 0) return std::unexpected(base::Error::FromErrno(errno, "stat", *abs));
  if (!S_ISDIR(st.st_mode)) return base::Fail("workspace path must be a directory: {}", *abs);
  return base::PathClean(*abs);
}

std::string workspaceName(std::string_view path) {
  std::string name = base::TrimSpace(base::PathBase(path));
  // A root path has no usable last part, so the whole path serves as the name.
  if (name.empty() || name == "/" || name == ".") return std::string(path);
  return name;
}

bool samePath(std::string_view a, std::string_view b) {
  return base::PathClean(base::TrimSpace(a)) == base::PathClean(base::TrimSpace(b));
}

bool isPathWithinRoot(std::string_view path, std::string_view root) {
  std::string p = base::TrimSpace(path), r = base::TrimSpace(root);
  if (p.empty() || r.empty()) return false;
  auto rel = base::PathRel(r, p);
  if (!rel) return false;
  if (*rel == ".") return true;
  // The slash in "../" matters: a child folder named "..x" is inside, while root "/a" and path
  // "/ab" give "../ab", which is outside despite the shared prefix.
  if (*rel == ".." || rel->starts_with("../")) return false;
  return true;
}

// Newest use first, then name without regard to case; entries equal in both keep their order.
void sortWorkspaces(std::vector<WorkspaceEntry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const WorkspaceEntry& a, const WorkspaceEntry& b) {
    if (a.LastUsedUnix != b.LastUsedUnix) return a.LastUsedUnix > b.LastUsedUnix;
    return base::ToLowerASCII(a.Name) < base::ToLowerASCII(b.Name);
  });
}

std::vector<WorkspaceEntry> normalizeWorkspaces(std::vector<WorkspaceEntry> list, int64_t now_unix) {
  std::vector<WorkspaceEntry> out;
  for (auto& e : list) {
    std::string trimmed = base::TrimSpace(e.Path);
    if (trimmed.empty()) continue;
    std::string path = base::PathClean(trimmed);
    // Compared with the cleaned paths already kept, so "/a/" and "/a" are one workspace. The first
    // in the input wins, whichever was used last, because sorting comes afterwards.
    bool dup = std::any_of(out.begin(), out.end(), [&](const WorkspaceEntry& k) { return k.Path == path; });
    if (dup) continue;
    struct stat st {};
    // A missing folder is marked, not removed, so a workspace on an unmounted disk keeps its
    // entry.
    e.Unavailable = ::stat(path.c_str(), &st) != 0;
    if (base::TrimSpace(e.ID).empty()) {
      auto id = newWorkspaceID();
      // If no ID can be made the entry stays with an empty one, and the next pass tries again.
      e.ID = id ? *id : std::string();
    }
    if (base::TrimSpace(e.Name).empty()) e.Name = workspaceName(path);
    // Creation time comes first because last use falls back on it: with both 0 and now_unix 1000,
    // both become 1000.
    if (e.CreatedUnix < 1) e.CreatedUnix = now_unix;
    if (e.LastUsedUnix < 1) e.LastUsedUnix = e.CreatedUnix;
    e.Path = path;
    out.push_back(std::move(e));
  }
  sortWorkspaces(out);
  return out;
}

std::optional<std::vector<std::string>> normalizeStringSlice(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t = base::TrimSpace(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, std::string>> cloneStringMap(
    const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    std::string key = base::TrimSpace(k);
    // Keys that trim to the same text collapse, and the last in map order wins: " a" sorts before
    // "a", so the value of "a" stays.
    if (!key.empty()) out[key] = base::TrimSpace(v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<DesktopMCPOAuthConfig> normalizeOAuthConfig(const std::optional<DesktopMCPOAuthConfig>& in) {
  if (!in) return std::nullopt;
  DesktopMCPOAuthConfig o;
  o.ClientID = base::TrimSpace(in->ClientID);
  o.ClientSecret = base::TrimSpace(in->ClientSecret);
  o.AuthorizationURL = base::TrimSpace(in->AuthorizationURL);
  o.TokenURL = base::TrimSpace(in->TokenURL);
  o.Scopes = normalizeStringSlice(in->Scopes).value_or(std::vector<std::string>{});
  o.RedirectURI = base::TrimSpace(in->RedirectURI);
  o.ClientMetadataURL = base::TrimSpace(in->ClientMetadataURL);
  // A section with nothing but blanks counts as absent.
  if (o == DesktopMCPOAuthConfig{}) return std::nullopt;
  return o;
}

DesktopMCPServerConfig normalizeDesktopMCPServerConfig(DesktopMCPServerConfig in) {
  std::string t = LowerTrim(in.Transport);
  std::string url = base::TrimSpace(in.URL), command = base::TrimSpace(in.Command);
  std::string transport;
  // A known name decides alone. Otherwise the filled fields do: a URL without a command means
  // "streamable", and both or neither mean "stdio".
  if (t == "stdio" || t == "command") transport = "stdio";
  else if (t == "sse" || t == "http" || t == "streamable") transport = "streamable";
  else transport = (!url.empty() && command.empty()) ? "streamable" : "stdio";
  // Built afresh, so just the fields of the chosen transport are copied: a stdio server loses its
  // URL and headers, a streamable one its command, arguments and environment.
  DesktopMCPServerConfig out;
  out.Transport = transport;
  out.Disabled = in.Disabled;
  out.OAuth = normalizeOAuthConfig(in.OAuth);
  if (transport == "streamable") {
    out.URL = url;
    out.Headers = cloneStringMap(in.Headers).value_or(std::map<std::string, std::string>{});
  } else {
    out.Command = command;
    out.Args = normalizeStringSlice(in.Args).value_or(std::vector<std::string>{});
    out.Env = cloneStringMap(in.Env).value_or(std::map<std::string, std::string>{});
  }
  return out;
}

config::MCPServerConfig configMCPServerFromDesktop(const DesktopMCPServerConfig& in) {
  DesktopMCPServerConfig n = normalizeDesktopMCPServerConfig(in);
  config::MCPServerConfig out;
  out.Transport = n.Transport;
  out.Disabled = n.Disabled;
  out.Command = n.Command;
  out.Args = n.Args;
  out.Env = n.Env;
  out.URL = n.URL;
  out.Headers = n.Headers;
  if (n.OAuth) {
    // Filled by position, so the members of both OAuth types must stay in the same order; a swap
    // of two strings would still compile.
    out.OAuth = config::MCPOAuthConfig{n.OAuth->ClientID, n.OAuth->ClientSecret, n.OAuth->AuthorizationURL,
                                       n.OAuth->TokenURL, n.OAuth->Scopes, n.OAuth->RedirectURI,
                                       n.OAuth->ClientMetadataURL};
  }
  return out;
}

DesktopMCPServerConfig desktopMCPConfigFromConfig(const config::MCPServerConfig& in) {
  DesktopMCPServerConfig d;
  d.Transport = in.Transport;
  d.Disabled = in.Disabled;
  d.Command = in.Command;
  d.Args = in.Args;
  d.Env = in.Env;
  d.URL = in.URL;
  d.Headers = in.Headers;
  if (in.OAuth) {
    d.OAuth = DesktopMCPOAuthConfig{in.OAuth->ClientID, in.OAuth->ClientSecret, in.OAuth->AuthorizationURL,
                                    in.OAuth->TokenURL, in.OAuth->Scopes, in.OAuth->RedirectURI,
                                    in.OAuth->ClientMetadataURL};
  }
  // Normalizing comes last, after the plain copy, so fields of the transport not in use are
  // dropped here too.
  return normalizeDesktopMCPServerConfig(std::move(d));
}

}  // namespace vorlan::desktop::app
