// The records of the environment operations and the plain rules they are
// made of: tags, Dockerfile text, summaries, sizes, secrets and the
// auto-generate prompt.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/gostr.h"
#include "base/file_io.h"
#include "desktop/records/api_ops.h"
#include "desktop/cloudenv/cloud_env.h"
#include "desktop/records/record_fields_desktop.h"
#include "envfiles/envfiles.h"
#include "http/cloud_records.h"

namespace vorlan::desktop::app {

// ---- Records ----

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentSummary) {
  f("tag", v.Tag);
  f("canonical_tag", v.CanonicalTag);
  f("is_default", v.IsDefault);
  f("has_remote", v.HasRemote);
  f("status", v.Status, Field::kOmitEmpty);
  f("base_image", v.BaseImage, Field::kOmitEmpty);
  f("secret_keys", v.SecretKeys, Field::kOmitEmpty);
  f("created_at", v.CreatedAt, Field::kOmitEmpty);
  f("updated_at", v.UpdatedAt, Field::kOmitEmpty);
  f("has_local_dockerfile", v.HasLocalDockerfile);
  f("has_local_size_config", v.HasLocalSizeConfig);
  // The summary builder fills path and content only when the Dockerfile exists and the size config
  // path only when that file exists. The two has_local flags above are passed without an omit
  // flag, so they carry the plain yes or no.
  f("dockerfile_path", v.DockerfilePath, Field::kOmitEmpty);
  f("dockerfile_content", v.DockerfileContent, Field::kOmitEmpty);
  f("size_config_path", v.SizeConfigPath, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentSummary)

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentListResult) {
  f("workspace_id", v.WorkspaceID);
  f("workspace_path", v.WorkspacePath);
  f("repo_root", v.RepoRoot);
  f("remote_available", v.RemoteAvailable);
  f("remote_error", v.RemoteError, Field::kOmitEmpty);
  f("environments", v.Environments);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentListResult)

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentDefaultResult) {
  f("workspace_id", v.WorkspaceID);
  f("workspace_path", v.WorkspacePath);
  f("repo_root", v.RepoRoot);
  f("remote_available", v.RemoteAvailable);
  f("remote_error", v.RemoteError, Field::kOmitEmpty);
  f("has_project_default", v.HasProjectDefault);
  f("tag", v.Tag, Field::kOmitEmpty);
  f("canonical_tag", v.CanonicalTag, Field::kOmitEmpty);
  f("is_canonical_default", v.IsCanonicalDefault);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentDefaultResult)

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentRemoteDetails) {
  f("id", v.ID);
  f("tag", v.Tag);
  f("status", v.Status, Field::kOmitEmpty);
  f("base_image", v.BaseImage, Field::kOmitEmpty);
  f("image", v.Image, Field::kOmitEmpty);
  f("secret_keys", v.SecretKeys, Field::kOmitEmpty);
  f("created_at", v.CreatedAt, Field::kOmitEmpty);
  f("updated_at", v.UpdatedAt, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentRemoteDetails)

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentBuildRecord) {
  f("digest", v.Digest, Field::kOmitEmpty);
  f("is_default", v.IsDefault, Field::kOmitEmpty);
  f("tags", v.Tags, Field::kOmitEmpty);
  f("updated_at", v.UpdatedAt, Field::kOmitEmpty);
  f("image", v.Image, Field::kOmitEmpty);
  f("size_bytes", v.SizeBytes, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentBuildRecord)

base::OrderedJson ToJSON(const DesktopEnvironmentDetails& v) {
  // The details are written flat: the summary's own object is the starting point and the further
  // keys are added to it, rather than nesting the summary under a key of its own.
  base::OrderedJson j = ToJSON(v.Summary);
  // The summary carries a Dockerfile text too. Dropping it here means that the only
  // dockerfile_content in the result is the one written from the details below; without this, the
  // summary's text would remain whenever the details' own is empty and left out.
  j.erase("dockerfile_content");
  base::fields::Writer w;
  w.j = std::move(j);
  w("workspace_id", v.WorkspaceID);
  w("workspace_path", v.WorkspacePath);
  w("repo_root", v.RepoRoot);
  w("dockerfile_display_path", v.DockerfileDisplayPath);
  w("dockerfile_content", v.DockerfileContent, Field::kOmitEmpty);
  w("environment_size", v.EnvironmentSize, Field::kOmitEmpty);
  w("recommended_size", v.RecommendedSize, Field::kOmitEmpty);
  w("last_build_size_bytes", v.LastBuildSizeBytes, Field::kOptional);
  w("remote_available", v.RemoteAvailable);
  w("remote_error", v.RemoteError, Field::kOmitEmpty);
  w("remote", v.Remote, Field::kOptional);
  w("builds", v.Builds, Field::kOmitEmpty);
  // The move is needed because w.j is a member of a local, which a plain return would copy.
  return std::move(w.j);
}

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentDeleteResult) {
  f("workspace_id", v.WorkspaceID);
  f("tag", v.Tag);
  f("canonical_tag", v.CanonicalTag);
  f("deleted_remote", v.DeletedRemote);
  f("remote_already_deleted", v.RemoteAlreadyDeleted);
  f("deleted_local_dockerfile", v.DeletedLocalDockerfile);
  f("deleted_local_size_config", v.DeletedLocalSizeConfig);
  f("remote_error", v.RemoteError, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentDeleteResult)

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentSizeConfigResult) {
  f("workspace_id", v.WorkspaceID);
  f("tag", v.Tag);
  f("canonical_tag", v.CanonicalTag);
  f("path", v.Path);
  f("has_local_config", v.HasLocalConfig);
  f("environment_size", v.EnvironmentSize, Field::kOmitEmpty);
  f("recommended_size", v.RecommendedSize, Field::kOmitEmpty);
  f("last_build_size_bytes", v.LastBuildSizeBytes, Field::kOptional);
  f("remote_error", v.RemoteError, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentSizeConfigResult)

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentBuildResult) {
  f("workspace_id", v.WorkspaceID);
  f("tag", v.Tag);
  f("canonical_tag", v.CanonicalTag);
  f("build_id", v.BuildID);
  f("base_image", v.BaseImage);
  f("dockerfile_path", v.DockerfilePath);
  f("dockerfile_display_path", v.DockerfileDisplayPath);
  f("log_stream_id", v.LogStreamID, Field::kOmitEmpty);
  f("log_stream_error", v.LogStreamError, Field::kOmitEmpty);
  f("local_write_warning", v.LocalWriteWarning, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentBuildResult)

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentBuildLogStreamStart) {
  f("stream_id", v.StreamID);
  f("workspace_id", v.WorkspaceID);
  f("tag", v.Tag);
  f("canonical_tag", v.CanonicalTag);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentBuildLogStreamStart)

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentBuildLogEvent) {
  f("stream_id", v.StreamID);
  f("workspace_id", v.WorkspaceID);
  f("tag", v.Tag);
  f("canonical_tag", v.CanonicalTag);
  f("kind", v.Kind);
  f("line", v.Line, Field::kOmitEmpty);
  f("status", v.Status, Field::kOmitEmpty);
  f("done", v.Done, Field::kOmitEmpty);
  f("error", v.Error, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentBuildLogEvent)

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentAutoGenerateContext) {
  f("workspace_id", v.WorkspaceID);
  f("workspace_path", v.WorkspacePath);
  f("repo_root", v.RepoRoot);
  f("default_dockerfile_path", v.DefaultDockerfilePath);
  f("default_dockerfile_display_path", v.DefaultDockerfileDisplayPath);
  f("default_dockerfile_exists", v.DefaultDockerfileExists);
  f("default_dockerfile_content", v.DefaultDockerfileContent, Field::kOmitEmpty);
  f("remote_available", v.RemoteAvailable);
  f("detected_project_id", v.DetectedProjectID, Field::kOmitEmpty);
  f("detected_project_name", v.DetectedProjectName, Field::kOmitEmpty);
  f("detected_project_team_slug", v.DetectedProjectTeamSlug, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentAutoGenerateContext)

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentAutoGenerateResult) {
  f("workspace_id", v.WorkspaceID);
  f("thread_id", v.ThreadID);
  f("tag", v.Tag);
  f("canonical_tag", v.CanonicalTag);
  f("dockerfile_path", v.DockerfilePath);
  f("dockerfile_display_path", v.DockerfileDisplayPath);
  f("prompt", v.Prompt);
  f("display_prompt", v.DisplayPrompt);
  f("default_dockerfile_existed", v.DefaultDockerfileExisted);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentAutoGenerateResult)

VORLAN_DESKTOP_FIELDS(DesktopEnvironmentCommitAndBuildResult) {
  f("workspace_id", v.WorkspaceID);
  f("tag", v.Tag);
  f("canonical_tag", v.CanonicalTag);
  f("branch_name", v.BranchName);
  f("commit_success", v.CommitSuccess);
  f("push_success", v.PushSuccess);
  f("commit_error", v.CommitError, Field::kOmitEmpty);
  f("push_error", v.PushError, Field::kOmitEmpty);
  f("build_result", v.BuildResult, Field::kOptional);
  f("build_error", v.BuildError, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(DesktopEnvironmentCommitAndBuildResult)

// ---- Tags ----

std::string normalizeDesktopEnvironmentTag(std::string_view tag) {
  // Blank input and the default tag in any ASCII case all become kDefaultTag. Any other tag is
  // only trimmed and keeps its case, so " Dev " gives "Dev", which is a different tag from "dev".
  std::string t = base::TrimSpace(tag);
  if (t.empty() || base::ToLowerASCII(t) == envfiles::kDefaultTag) return std::string(envfiles::kDefaultTag);
  return t;
}

bool desktopEnvironmentIsDefault(std::string_view tag) {
  // Normalizing first lets callers pass a raw tag: an empty one counts as the default as well.
  return normalizeDesktopEnvironmentTag(tag) == envfiles::kDefaultTag;
}

// Maps the default environment to an empty string, which is how the prompt builders below
// recognise it. They only trim their tag and do not normalize it, so the default tag passed to
// them by name would be worded as a tagged environment.
std::string desktopEnvironmentTagForPrompt(std::string_view tag) {
  if (desktopEnvironmentIsDefault(tag)) return "";
  return base::TrimSpace(tag);
}

// ---- Local definitions ----

base::Result<bool> desktopPathExists(const std::string& path) {
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present.
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec) {
    // Absence can show up as one of these error codes or as the not_found type checked further
    // down; both mean false. A parent that is a plain file also counts as absence. Other errors,
    // such as denied access, are passed on so that they are not mistaken for a missing file.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return base::Fail("stat {}: {}", path, ec.message());
  }
  return st.type() != std::filesystem::file_type::not_found;
}

// Succeeds with true when something was removed and with false when there was nothing to remove,
// so a repeated delete is not an error. A symbolic link is removed itself and its target stays.
base::Result<bool> desktopRemoveFileIfPresent(const std::string& path) {
  std::error_code ec;
  bool removed = std::filesystem::remove(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return base::Fail("remove {}: {}", path, ec.message());
  }
  return removed;
}

// Recognises the case by the error's text alone, so it depends on the message containing "status
// 404" exactly; rewording or wrapping that drops this text turns the answer to false. A null error
// gives false.
bool desktopEnvironmentNotFoundError(const base::Error* err) {
  return err != nullptr && err->Message().find("status 404") != std::string::npos;
}

// Gathers what the repository holds for one tag. The tag is normalized once and the canonical form
// is used for each lookup. Failing to check or read the Dockerfile, or to read the defaults, fails
// the whole call, so a returned state has passed all three.
base::Result<desktopEnvironmentLocalState> readDesktopEnvironmentLocalState(const std::string& repo_root,
                                                                           std::string_view tag) {
  desktopEnvironmentLocalState st;
  const std::string canonical = normalizeDesktopEnvironmentTag(tag);
  st.DockerfilePath = envfiles::DockerfilePath(repo_root, canonical);
  auto exists = desktopPathExists(st.DockerfilePath);
  if (!exists) return std::unexpected(exists.error());
  st.HasDockerfile = *exists;
  auto content = envfiles::ReadDockerfile(repo_root, canonical);
  if (!content) return std::unexpected(content.error());
  st.DockerfileContent = *content;
  auto defaults = envfiles::ReadEnvironmentDefaults(repo_root);
  if (!defaults) return std::unexpected(defaults.error());
  st.SizeConfigPath = envfiles::DefaultsFilePath(repo_root);
  auto has_cfg = desktopPathExists(st.SizeConfigPath);
  // Unlike the Dockerfile check, a failed check here is not an error and just reads as no config.
  // The file is found by repository root alone, so the flag is the same for every tag and does not
  // say that this tag has a size in it.
  st.HasSizeConfig = has_cfg && *has_cfg;
  st.EnvironmentSize = envfiles::GetEnvironmentSize(&*defaults, canonical);
  // These two are the repository's values for all its environments, copied unfiltered, while
  // EnvironmentSize above belongs to the requested tag.
  st.DefaultEnvironment = defaults->DefaultEnvironment;
  st.EnvironmentSizes = defaults->EnvironmentSizes;
  return st;
}

// Derives tags from file names in the image directory. The result has at least one entry: a
// directory that can't be opened, or one with no matching file, yields just the default tag.
std::vector<std::string> discoverLocalEnvironmentTags(const std::string& repo_root) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(envfiles::DockerfileImageDir(repo_root), ec);
  if (ec) return {std::string(envfiles::kDefaultTag)};
  std::vector<std::pair<std::string, bool>> entries;
  // If an increment fails, the iterator becomes the end iterator, so the scan stops and the
  // entries collected so far are still used.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    // The separate error code keeps a failed type check from ending the scan. Such an entry reads
    // as not a directory and is then judged by its name.
    entries.emplace_back(it->path().filename().string(), it->is_directory(dec));
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable. The order is
  // that of the file names, not of the tags: "Dockerfile" sorts before "api.Dockerfile" because
  // uppercase letters come first.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> out;
  constexpr std::string_view kSuffix = ".Dockerfile";
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) continue;
    if (name == "Dockerfile") {
      out.emplace_back(envfiles::kDefaultTag);
    } else if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
      // The suffix is 11 characters long, so "dev.Dockerfile" with 14 keeps its first 3 and gives
      // "dev". The size test above needs a strictly longer name, which leaves out a file called
      // just ".Dockerfile" that would otherwise become an empty tag and then the default.
      out.push_back(normalizeDesktopEnvironmentTag(name.substr(0, name.size() - kSuffix.size())));
    }
  }
  if (out.empty()) out.emplace_back(envfiles::kDefaultTag);
  return out;
}

// ---- Summaries and builds ----

DesktopEnvironmentSummary desktopEnvironmentSummaryFromImage(std::string_view tag, const http::Image* image,
                                                             const desktopEnvironmentLocalState* local) {
  // Merges the remote image and the local state, either of which may be null; the fields of a null
  // side keep their initial values. Local data goes in first so that the remote base image can
  // replace it afterwards.
  DesktopEnvironmentSummary s;
  s.Tag = s.CanonicalTag = normalizeDesktopEnvironmentTag(tag);
  s.IsDefault = desktopEnvironmentIsDefault(s.CanonicalTag);
  s.HasRemote = image != nullptr;
  if (local) {
    s.HasLocalDockerfile = local->HasDockerfile;
    s.HasLocalSizeConfig = local->HasSizeConfig;
    if (local->HasDockerfile) {
      s.DockerfilePath = local->DockerfilePath;
      s.DockerfileContent = local->DockerfileContent;
    }
    if (local->HasSizeConfig) s.SizeConfigPath = local->SizeConfigPath;
    // Provisional value taken from the Dockerfile's text; the image's base image takes its place
    // below if it has one.
    s.BaseImage = envfiles::SplitDockerfile(local->DockerfileContent).baseImage;
  }
  if (image) {
    s.Status = base::TrimSpace(image->status);
    s.CreatedAt = base::TrimSpace(image->created_at);
    s.UpdatedAt = base::TrimSpace(image->updated_at);
    s.SecretKeys = image->secret_keys;
    // A blank remote base image is ignored, so the one parsed from the local Dockerfile survives.
    if (std::string b = base::TrimSpace(image->base_image); !b.empty()) s.BaseImage = b;
  }
  return s;
}

std::vector<DesktopEnvironmentBuildRecord> desktopBuildRecords(const std::vector<http::ImageBuild>& builds) {
  std::vector<DesktopEnvironmentBuildRecord> out;
  for (const auto& b : builds) {
    DesktopEnvironmentBuildRecord r;
    r.Digest = base::TrimSpace(b.digest);
    r.IsDefault = b.is_default;
    r.Tags = b.tags;
    r.UpdatedAt = base::TrimSpace(b.updated_at);
    r.Image = base::TrimSpace(b.image);
    // A build with no reported size becomes 0, so in the record an unknown size and a size of zero
    // look the same.
    r.SizeBytes = b.size_bytes.value_or(0);
    out.push_back(std::move(r));
  }
  return out;
}

// Each bound is exclusive, so a size exactly on a limit moves up a step: 500 MiB gives "s", 1 GiB
// gives "m", 3 GiB gives "l" and 6 GiB gives "xl". Zero and negative sizes fall into "xs".
std::string desktopRecommendedEnvironmentSize(int64_t bytes) {
  constexpr int64_t kMiB = 1024 * 1024, kGiB = 1024 * kMiB;
  if (bytes < 500 * kMiB) return "xs";
  if (bytes < kGiB) return "s";
  if (bytes < 3 * kGiB) return "m";
  if (bytes < 6 * kGiB) return "l";
  return "xl";
}

// ---- Secrets ----

namespace {
// One assignment line: false for a line that names nothing.
struct envAssignment {
  std::string name, value;
  // Tells "NAME" from "NAME=": both leave value empty, but only the second assigns it. The secrets
  // patch relies on this to keep a secret that is named without a value.
  bool hasValue = false;
};
// Reads one line of the form NAME=value with an optional "export " in front. The first '=' splits
// it, so later ones stay in the value: export TOKEN = "a=b" gives the name TOKEN and the value
// a=b. A '#' starts a comment only at the beginning of the line; after a value it is part of the
// value.
std::optional<envAssignment> parseEnvAssignmentLine(std::string_view raw) {
  std::string line = base::TrimSpace(raw);
  if (line.empty() || line[0] == '#') return std::nullopt;
  if (line.rfind("export ", 0) == 0) line = base::TrimSpace(line.substr(7));
  envAssignment a;
  auto eq = line.find('=');
  if (eq == std::string::npos) {
    a.name = base::TrimSpace(line);
  } else {
    a.name = base::TrimSpace(line.substr(0, eq));
    std::string v = base::TrimSpace(line.substr(eq + 1));
    // Strips all quotes of either kind from both ends, without requiring them to match. Blanks
    // inside the quotes survive, since trimming came first. If the value is nothing but quotes,
    // the first loop runs to the end, the second does nothing and the value is empty.
    size_t b = 0, e = v.size();
    while (b < e && (v[b] == '"' || v[b] == '\'')) ++b;
    while (e > b && (v[e - 1] == '"' || v[e - 1] == '\'')) --e;
    a.value = v.substr(b, e - b);
    a.hasValue = true;
  }
  // Covers lines such as "=x", which have a value but no name.
  if (a.name.empty()) return std::nullopt;
  return a;
}

// The returned views point into the given text, which must outlive them.
std::vector<std::string_view> envLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Using <= lets the part after a final newline through as an empty line: "a\n" gives "a" and "",
  // and empty text gives one empty line. The line parser discards these. The loop ends at the
  // break, once no newline is left.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}
}  // namespace

// Keeps bare names as well as assignments. names and order hold each name once, order by first
// appearance, and values holds only assigned names. For the lines A, A=1, A=2 the order is just A
// and its value is 1.
desktopParsedSecrets desktopParseSecretsText(std::string_view text) {
  desktopParsedSecrets out;
  for (auto line : envLines(text)) {
    auto a = parseEnvAssignmentLine(line);
    if (!a) continue;
    if (out.names.insert(a->name).second) out.order.push_back(a->name);
    // The first assignment wins, even if it is empty; a bare mention earlier does not block a
    // later value.
    if (a->hasValue && !out.values.contains(a->name)) out.values[a->name] = a->value;
  }
  return out;
}

// Stricter than desktopParseSecretsText: a line without '=' is dropped entirely, so a bare name in
// an env file has no effect. For repeated names the first assignment wins here too.
std::map<std::string, std::string> desktopParseEnvText(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto line : envLines(text)) {
    auto a = parseEnvAssignmentLine(line);
    if (!a || !a->hasValue) continue;
    out.try_emplace(a->name, a->value);
  }
  return out;
}

// A blank path gives an empty string rather than the base directory. An absolute path, or any path
// when the base is blank, is only cleaned; otherwise it is joined to the base, so "/w" and
// "cfg/.env" give "/w/cfg/.env".
std::string desktopResolvePath(std::string_view base_dir, std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return "";
  std::string b = base::TrimSpace(base_dir);
  if (p[0] == '/' || b.empty()) return base::PathClean(p);
  return base::PathJoin({b, p});
}

// Works out which secrets to set and which to remove. Giving text or a file means replacing the
// set: current names that neither source mentions are removed, while a name pasted without a value
// stays as it is. With current names A, B, C and the text lines A=1 and B, upsert is A=1, seen is
// A and B, and remove is C.
base::Result<std::optional<http::ImageSecretsPatch>> buildDesktopEnvironmentSecretsPatch(
    const std::string& workspace_folder, const std::vector<std::string>& current_names,
    const EnvironmentBuildRequest& req) {
  std::map<std::string, std::string> upsert;
  std::set<std::string> seen;
  // Blank text counts as not given, so it removes nothing. Text with only comment lines does count
  // as given and, with no names in it, leaves every current secret up for removal unless the file
  // sets it.
  const bool has_text = !base::TrimSpace(req.SecretsText).empty();
  if (has_text) {
    auto parsed = desktopParseSecretsText(req.SecretsText);
    for (const auto& [k, v] : parsed.values) {
      if (upsert.try_emplace(k, v).second) seen.insert(k);
    }
    // Adds the names pasted without a value. They are not in upsert, and without this step the
    // replacement below would remove them.
    seen.insert(parsed.names.begin(), parsed.names.end());
  }
  bool replacement = has_text;
  if (!base::TrimSpace(req.SecretsEnvFilePath).empty()) {
    const std::string path = desktopResolvePath(workspace_folder, req.SecretsEnvFilePath);
    auto text = base::ReadWholeFile(path);
    // An unreadable file fails the call before a patch exists, so it is not taken for an empty
    // one, which would cause removals.
    if (!text) return base::Fail(text.error());
    for (const auto& [k, v] : desktopParseEnvText(*text)) {
      // The pasted text was entered first and try_emplace does not overwrite, so it wins over the
      // file. A name pasted without a value takes the file's value if there is one.
      if (upsert.try_emplace(k, v).second) seen.insert(k);
    }
    // Set once the file is read, even if it holds no assignments.
    replacement = true;
  }
  std::vector<std::string> remove;
  remove.reserve(req.DeleteSecretKeys.size() + current_names.size());
  // Shared by both loops below, so a name listed twice, or both deleted explicitly and left out of
  // the replacement, enters remove once.
  std::set<std::string> deleted;
  for (const auto& raw : req.DeleteSecretKeys) {
    std::string k = base::TrimSpace(raw);
    if (!k.empty() && deleted.insert(k).second) remove.push_back(k);
  }
  if (replacement) {
    for (const auto& raw : current_names) {
      std::string k = base::TrimSpace(raw);
      // The order of the tests matters, because insert changes the set: only a non-blank name that
      // is not being kept may be marked as deleted.
      if (k.empty() || seen.contains(k) || !deleted.insert(k).second) continue;
      remove.push_back(k);
    }
  }
  // Success with an empty optional means there is nothing to change, which callers can tell apart
  // from both an error and a patch.
  if (upsert.empty() && remove.empty()) return std::optional<http::ImageSecretsPatch>();
  http::ImageSecretsPatch patch;
  patch.upsert = std::move(upsert);
  patch.remove = std::move(remove);
  return std::optional<http::ImageSecretsPatch>(std::move(patch));
}

// ---- Auto-generate ----

std::string buildDesktopEnvironmentAutoGeneratePrompt(std::string_view tag_in, std::string_view secrets_text,
                                                      std::string_view custom_instructions,
                                                      std::string_view display_path_in) {
  // An empty tag after trimming selects the wording for the default environment; callers holding a
  // raw tag can get that form from desktopEnvironmentTagForPrompt.
  const std::string tag = base::TrimSpace(tag_in);
  const std::string secrets = base::TrimSpace(secrets_text);
  const std::string custom = base::TrimSpace(custom_instructions);
  std::string display = base::TrimSpace(display_path_in);
  if (display.empty()) display = envfiles::DockerfileDisplayPath(tag);
  std::string p = "Generate an environment for this repository.\n\n";
  if (!tag.empty()) {
    p += fmt::format("Create or update the environment tagged {}.\n\n", base::GoQuote(tag));
  } else {
    p += "Create or update the default environment for this repository.\n\n";
    p += "Important: in the repository, the default environment must be saved only at .vorlan/Dockerfile. When a "
         "tool requires a non-empty image tag, use the internal tag \"default\". Do not save or refer to a "
         "repo-local file named .vorlan/default.Dockerfile.\n\n";
  }
  p += "Inspect the repository to determine the dependencies and runtime needed for the project. Create or update "
       "the repository-local Dockerfile at " +
       display + " so it is suitable for this environment.\n\n";
  if (!custom.empty()) {
    p += "The user wants this environment to satisfy these additional requirements:\n" + custom + "\n\n";
    p += "Treat those instructions as part of the environment spec. Infer the right runtime validation plan from "
         "that spec. If the user asks for a narrower or more minimal environment, keep the Dockerfile and "
         "validation scope aligned with that request instead of defaulting to the broadest possible repo-wide "
         "setup.\n\n";
  }
  p += "A successful environment build is necessary but not sufficient. You must also prove that the environment "
       "works at runtime in a disposable workspace created solely from this environment.\n\n";
  p += "The VX image tools are already available in this run. Call vx_image_build and vx_image_validate_runtime "
       "directly when needed. Do not use start_terminal, start_interactive_terminal, or nested vorlan CLI commands "
       "as a proxy for these tools. In particular, do not run commands like `vor2 environments --help` or `vor2 "
       "--cwd . --auto-accept -p 'Call vx_image_validate_runtime ...'`.\n\n";
  // The build and validation steps need a real tag, so the default environment is named here
  // although the empty tag stands for it elsewhere. The same quoted text goes into steps 1 and 2,
  // which keeps validation on the image just built.
  const std::string q = base::GoQuote(tag.empty() ? std::string(envfiles::kDefaultTag) : tag);
  p += "After preparing the Dockerfile:\n";
  p += fmt::format(
      "1. Call vx_image_build using tag {} with write_local_dockerfile=true so only the intended environment "
      "Dockerfile is saved locally.\n",
      q);
  p += fmt::format(
      "2. If the build succeeds, call vx_image_validate_runtime for tag {} to boot a disposable workspace from the "
      "built image and run strong runtime checks.\n",
      q);
  p += "3. Choose runtime validation commands based on the repo and any user instructions. Examples include "
       "dependency/bootstrap commands, test commands, smoke builds, version/tooling checks, and repo-specific "
       "execution checks.\n";
  p += "4. If either the build or runtime validation fails, inspect the output, improve the Dockerfile, and try "
       "again.\n";
  p += "5. Stop once runtime validation succeeds.\n\n";
  p += "Prefer validations that demonstrate the repo can really execute in the environment, not just that tools "
       "exist. Distinguish between Dockerfile/runtime problems and infrastructure problems. If runtime validation "
       "reports infrastructure-shaped failures such as workspace creation failures, remote-runtime connection "
       "failures, or repeated gateway timeouts, do not keep making blind Dockerfile changes. Instead, report "
       "clearly that runtime validation was blocked by infrastructure. If you need temporary probe or helper "
       "builds, do not persist them locally: either avoid them or call vx_image_build with "
       "write_local_dockerfile=false. The repository should end up with exactly one persisted Dockerfile for this "
       "auto-generate task. If secrets are required, first inspect any repo-local .env files that may already "
       "contain them. Do not interrupt the task the first time you suspect a secret may be needed. Finish the "
       "current investigation step, collate the complete set of still-missing secret keys, and then make a single "
       "request_secrets call for all unresolved keys rather than asking one at a time.\n";
  if (!secrets.empty()) {
    // Names only: the values reach the tools as the thread's provided
    // secrets, never the model.
    std::string names;
    // Uses order instead of values so that names given without a value are listed too, in the
    // order the user wrote them.
    for (const auto& n : desktopParseSecretsText(secrets).order) names += n + "\n";
    // Text made up only of comments yields no names, and then the heading is left out as well.
    if (!names.empty()) p += "\nThe user already provided these secrets:\n" + names;
  }
  return base::TrimSpace(p);
}

// Builds the short text that stands beside the full prompt. It takes no secrets, and the custom
// instructions are appended on a new line only for a named tag; an empty tag returns the fixed
// default text.
std::string desktopEnvironmentAutoGenerateDisplayPrompt(std::string_view tag_in, std::string_view custom_in) {
  const std::string tag = base::TrimSpace(tag_in);
  const std::string custom = base::TrimSpace(custom_in);
  if (tag.empty()) return "Auto generate default environment (.vorlan/Dockerfile)";
  std::string out = fmt::format("Auto generate environment {} ({})", tag, envfiles::DockerfileDisplayPath(tag));
  if (!custom.empty()) out += "\n" + custom;
  return out;
}

}  // namespace vorlan::desktop::app
