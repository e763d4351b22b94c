// Desktop updates: the latest-version check against the account service,
// the version rules within one release channel, and the records the window
// sees ("app:update-*" events). Download and staging are in
// update_install.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vorlan::desktop::app {

struct UpdateCheckResult {
  std::string CurrentVersion;
  std::string LatestVersion;
  bool ShouldUpdate = false;
  std::string DownloadURL;  // left out when empty
  base::OrderedJson ToJSON() const;
};

struct UpdateInstallResult {
  bool Success = false;
  std::string Message;
  base::OrderedJson ToJSON() const;
};

struct UpdateProgress {
  std::string Phase;  // "downloading", "installing", "complete", "error"
  int64_t Downloaded = 0;
  int64_t Total = 0;
  double Percentage = 0;
  std::string Message;  // left out when empty
  std::string Level;    // left out when empty
  base::OrderedJson ToJSON() const;
};

struct parsedDesktopVersion {
  int64_t Major = 0, Minor = 0, Patch = 0;
  std::optional<int64_t> Alpha;
  std::string Channel;  // "alpha" or "stable"
};

// None when the text is not comparable.
std::optional<parsedDesktopVersion> parseComparableDesktopVersion(std::string_view v);
int compareParsedDesktopVersions(const parsedDesktopVersion& a, const parsedDesktopVersion& b);
// The order of a against b (-1, 0, 1), or none when either does not parse
// or the channels differ.
std::optional<int> compareDesktopVersions(std::string_view a, std::string_view b);
bool resolveDesktopShouldUpdate(std::string_view current, std::string_view latest, bool server_flag);

}  // namespace vorlan::desktop::app
