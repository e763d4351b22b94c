// Launch configuration and worktrees: the names a launch generates (task
// branches, worktree names, random tokens), the launch options offered for a
// workspace (base branches from git, the detected backend project, the
// remote environments), and the helpers the runtime dispatch uses.
//
// Git runs as a child program with an argument vector ("git -C <folder>
// ..."), standard output only; a failure gives empty output. Nothing here
// keeps state; every function may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/records/codec.h"
#include "desktop/records/records.h"

namespace vorlan::config {
class Config;
}
namespace vorlan::envfiles {
struct EnvironmentDefaults;
}

namespace vorlan::desktop::app {

struct DesktopLaunchEnvironmentOption {
  std::string Label;
  std::string Value;
  bool Default = false;
  std::string Description;
  std::string Category;
  bool operator==(const DesktopLaunchEnvironmentOption&) const = default;
  static constexpr std::string_view kTypeName = "main.DesktopLaunchEnvironmentOption";
};
VORLAN_DESKTOP_CODEC_DECL(DesktopLaunchEnvironmentOption);

struct DesktopLaunchOptions {
  std::string DefaultBaseBranch;
  std::vector<std::string> BaseBranchOptions;
  bool RemoteAvailable = false;
  std::vector<DesktopLaunchEnvironmentOption> RemoteEnvironmentOptions;
  std::string RemoteEnvironmentError;
  std::string DetectedProjectID;
  std::string DetectedProjectName;
  std::string DetectedProjectTeamSlug;
  static constexpr std::string_view kTypeName = "main.DesktopLaunchOptions";
};
VORLAN_DESKTOP_CODEC_DECL(DesktopLaunchOptions);

struct desktopProjectInfo {
  std::string ProjectID;
  std::string ProjectName;
  std::string TeamSlug;
};

// The four built-in remote environments, none marked default.
std::vector<DesktopLaunchEnvironmentOption> builtinRemoteEnvironments();

// n characters of [0-9a-z] from the cryptographic source (the process ends
// when it fails: a branch or stream name has no error to carry); empty for
// n <= 0.
std::string desktopRandomToken(int n);
// "vorlan/" + a slug of the prompt + "-" + six random characters.
std::string desktopGenerateBranchName(std::string_view prompt);
// The slug part of desktopGenerateBranchName.
std::string desktopBranchSlug(std::string_view prompt);
std::string sanitizeBranchForWorktree(std::string_view branch);
// "desktop-" + the folder-safe branch, made unique against the worktree
// registrations in <folder>/.git/worktrees.
std::string uniqueDesktopWorktreeName(const std::string& workspace_folder, const std::string& branch);
std::string desktopRemoteGitRef(std::string_view base_branch, std::string_view branch);

// git -C folder args...: trimmed standard output, or "" on any failure.
std::string runGitOutput(const std::string& folder, const std::vector<std::string>& args);
std::vector<std::string> gitRemoteBranchesFromOutput(std::string_view output);
std::vector<std::string> gitRemoteBranches(const std::string& folder);
struct BaseBranchSuggestions {
  std::string defaultBranch;
  std::vector<std::string> branches;
};
BaseBranchSuggestions gitBaseBranchSuggestions(const std::string& folder);
std::vector<std::string> desktopGitRemotes(const std::string& folder);

// The backend project of a folder: the sign-in's team, the configuration's
// project entry, the topmost repository configuration, then (signed in,
// with a team) the account service by git remotes, then by folder path.
desktopProjectInfo detectDesktopProject(const std::string& folder, const config::Config* cfg,
                                        const DesktopAuthStatus* status, const std::string& token);

// The repository root's environment defaults (the folder itself when it is
// in no repository).
base::Result<envfiles::EnvironmentDefaults> loadRemoteEnvironmentDefaults(const std::string& folder);

}  // namespace vorlan::desktop::app
