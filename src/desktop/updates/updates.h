// Desktop updates: the latest-version check against the account service,
// the version rules within one release channel, the records and events the
// window sees ("app:update-*"), and the Updater that runs the checks, stages
// a downloaded update (update_install.cc) and restarts into it.
//
// A download is taken only from the address the newest check offered, over
// https (every redirect too, followed by hand; plain http to a loopback host
// only in a build with VORLAN_UPDATE_ALLOW_LOOPBACK_HTTP), and unpacked
// through libarchive into a fresh folder as regular files with modes masked
// to 0755. The application's side (its host and operations) is
// desktop/app/app_updates.cc.
//
// Threads: every Updater member may be called from any thread. The start-up
// and manual checks run on tasks the host's go starts; the periodic check on
// a base::Ticker's thread of its own, which StopPeriodicCheck and the
// destructor join. tickerMu_ guards the ticker; stagedMu_ guards the staged
// update and the address the newest check offered. Neither is held while the
// host is called or the network is waited on. The host's callbacks are
// called on whichever of those threads does the work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::base {
class Ticker;
}

namespace vorlan::desktop::updates {

// The window events of the updates.
inline constexpr const char* kUpdateCheckStarted = "app:update-check-started";
inline constexpr const char* kUpdateCheckError = "app:update-check-error";
inline constexpr const char* kUpdateAvailable = "app:update-available";
inline constexpr const char* kUpdateUpToDate = "app:update-up-to-date";
inline constexpr const char* kUpdateProgress = "app:update-progress";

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

struct stagedUpdateInfo;

// What the updater needs of the application; every member is set.
struct UpdateHost {
  // The running program's version, as the service and the downloads see it.
  std::string version;
  // The account service's address the checks ask; blank after trimming
  // means no check is made.
  std::function<std::string()> baseURL;
  // One window event.
  std::function<void(const std::string& name, const base::OrderedJson& payload)> emit;
  // One log line; level is "info" or "warn".
  std::function<void(std::string_view level, const std::string& message)> log;
  // Runs fn on a task of the application's that may outlive the call.
  std::function<void(std::function<void()> fn)> go;
  // Sleeps d on such a task; false when the application stops first.
  std::function<bool(base::Duration d)> sleep;
  // Ends the application once the restart's new process is under way.
  std::function<void()> quit;
};

class Updater {
 public:
  explicit Updater(UpdateHost host);
  // Stops the periodic check.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Asks the service once; the answer's download address becomes the only
  // one PerformUpdate fetches. Blank base: the current version, nothing to
  // update, no request.
  base::Result<UpdateCheckResult> CheckForUpdate();
  // "app:update-check-started" at once, then on a task the check's result:
  // "app:update-available", "app:update-up-to-date" or
  // "app:update-check-error".
  void TriggerManualCheck();
  // After startupDelay on a task, one check that announces an update and
  // only logs a failure.
  void RunStartupCheck();
  // A check every periodicInterval (replacing an earlier ticker), as the
  // start-up one; StopPeriodicCheck ends it.
  void StartPeriodicCheck();
  void StopPeriodicCheck();
  // Downloads the offered address, reporting "app:update-progress", and
  // stages the archive's executable for the restart (update_install.cc).
  base::Result<UpdateInstallResult> PerformUpdate(const std::string& download_url);
  // With a staged update: the helper that swaps the executable once this
  // process ends, then quit. Without: a new instance of this program, then
  // quit.
  base::Result<void> RestartApp();

  // The update PerformUpdate staged last; none before.
  std::shared_ptr<const stagedUpdateInfo> Staged();

  // ---- Seams, set before the first check ----
  base::Duration startupDelay = std::chrono::seconds(3);
  base::Duration periodicInterval = std::chrono::minutes(30);
  base::Duration progressInterval = std::chrono::milliseconds(100);
  // The executable to replace (the running one when unset).
  std::function<base::Result<std::string>()> executablePath;

 private:
  void emitProgress(const UpdateProgress& p);
  base::Result<void> applyStagedAndRestart(const stagedUpdateInfo& staged);

  const UpdateHost host_;
  std::mutex tickerMu_;
  std::shared_ptr<base::Ticker> ticker_;  // guarded by tickerMu_
  std::mutex stagedMu_;
  std::shared_ptr<stagedUpdateInfo> staged_;  // guarded by stagedMu_
  // The download address of the newest check's answer; only it is fetched.
  std::string offeredDownloadURL_;  // guarded by stagedMu_
};

}  // namespace vorlan::desktop::updates
