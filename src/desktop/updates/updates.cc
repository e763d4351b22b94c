// The update checks: at start-up after a delay, periodically, and on demand.
// Checks never fail the application: the scheduled ones log, the manual one
// reports "app:update-check-error".
#include "desktop/updates/updates.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <vector>

#include "base/gostr.h"
#include "base/ticker.h"
#include "http/client.h"

namespace vorlan::desktop::updates {

base::OrderedJson UpdateCheckResult::ToJSON() const {
  // The keys keep the order written here, and a test compares the dumped text exactly, so moving
  // one breaks it.
  base::OrderedJson j{{"current_version", CurrentVersion},
                      {"latest_version", LatestVersion},
                      {"should_update", ShouldUpdate}};
  if (!DownloadURL.empty()) j["download_url"] = DownloadURL;
  return j;
}

base::OrderedJson UpdateInstallResult::ToJSON() const { return {{"success", Success}, {"message", Message}}; }

base::OrderedJson UpdateProgress::ToJSON() const {
  base::OrderedJson j{{"phase", Phase}, {"downloaded", Downloaded}, {"total", Total}, {"percentage", Percentage}};
  if (!Message.empty()) j["message"] = Message;
  if (!Level.empty()) j["level"] = Level;
  return j;
}

namespace {

// True only when the whole text is one number that fits: from_chars stops at the first other
// character and reports an overflow, so "12x" and a number of twenty nines both fail.
bool parseInt64(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Tries three forms in turn: numbers with an alpha suffix, a bare alpha number, then three plain
// numbers. Only the last sets the channel to "stable"; the other two set Alpha.
std::optional<parsedDesktopVersion> parseComparableDesktopVersion(std::string_view raw) {
  std::string_view v = raw;
  if (v.starts_with('v')) v.remove_prefix(1);
  const std::string t = base::TrimSpace(v);
  if (t.empty()) return std::nullopt;
  static const RE2 kFull("(?i)^(\\d+)\\.(\\d+)\\.(\\d+)-alpha[-.]?(\\d+)$");
  static const RE2 kAlpha("(?i)^alpha[-.]?(\\d+)$");
  std::string a, b, c, d;
  parsedDesktopVersion out;
  if (RE2::FullMatch(t, kFull, &a, &b, &c, &d)) {
    int64_t n = 0;
    // The pattern admits digits without limit, so the conversion can still fail. The text then
    // counts as not comparable instead of falling through to the next form.
    if (!parseInt64(a, out.Major) || !parseInt64(b, out.Minor) || !parseInt64(c, out.Patch) || !parseInt64(d, n)) {
      return std::nullopt;
    }
    out.Alpha = n;
    out.Channel = "alpha";
    return out;
  }
  // The three version numbers stay 0 here, so "alpha5" ranks as 0.0.0 with alpha 5, below
  // "0.0.1-alpha.1".
  if (RE2::FullMatch(t, kAlpha, &a)) {
    int64_t n = 0;
    if (!parseInt64(a, n)) return std::nullopt;
    out.Alpha = n;
    out.Channel = "alpha";
    return out;
  }
  std::vector<std::string> parts;
  // Empty pieces are kept, so "1..3" splits into "1", "" and "3" and passes the count below, but
  // is refused for its empty middle.
  for (size_t start = 0;;) {
    const size_t dot = t.find('.', start);
    parts.push_back(t.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  int64_t* fields[] = {&out.Major, &out.Minor, &out.Patch};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& p = parts[i];
    // The digit test also turns away "-1", which the number parser alone would accept.
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (!parseInt64(p, *fields[i])) return std::nullopt;
  }
  out.Channel = "stable";
  return out;
}

// The alpha number counts only when all three version numbers are equal. A version without one
// then ranks above one with it, a case the two callers below rule out by comparing channels first.
int compareParsedDesktopVersions(const parsedDesktopVersion& a, const parsedDesktopVersion& b) {
  auto cmp = [](int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.Major, b.Major)) return c;
  if (int c = cmp(a.Minor, b.Minor)) return c;
  if (int c = cmp(a.Patch, b.Patch)) return c;
  if (a.Alpha && b.Alpha) return cmp(*a.Alpha, *b.Alpha);
  if (!a.Alpha && b.Alpha) return 1;
  if (a.Alpha && !b.Alpha) return -1;
  return 0;
}

std::optional<int> compareDesktopVersions(std::string_view a, std::string_view b) {
  auto pa = parseComparableDesktopVersion(a);
  auto pb = parseComparableDesktopVersion(b);
  if (!pa || !pb || pa->Channel != pb->Channel) return std::nullopt;
  return compareParsedDesktopVersions(*pa, *pb);
}

// The server's flag decides only when a version does not parse. From "0.0.15" to "0.1.0-alpha.3"
// the answer is false even with the flag set, because the channels differ.
bool resolveDesktopShouldUpdate(std::string_view current, std::string_view latest, bool server_flag) {
  auto pc = parseComparableDesktopVersion(current);
  auto pl = parseComparableDesktopVersion(latest);
  if (!pc || !pl) return server_flag;
  if (pc->Channel != pl->Channel) return false;
  // Latest comes first, so a positive result means it is newer; an equal version is no update.
  return compareParsedDesktopVersions(*pl, *pc) > 0;
}

Updater::Updater(UpdateHost host) : host_(std::move(host)) {}

// This ends the ticker's callback, which uses this object. Tasks started through the host's go use
// it too and are not waited for here, so the owner must finish them first.
Updater::~Updater() { StopPeriodicCheck(); }

base::Result<UpdateCheckResult> Updater::CheckForUpdate() {
  UpdateCheckResult r;
  r.CurrentVersion = host_.version;
  const std::string base_url = base::TrimSpace(host_.baseURL());
  if (base_url.empty()) return r;
  auto reply = http::GetDesktopCurrentVersionWithTimeout(base_url, host_.version, std::chrono::seconds(8));
  if (!reply) return base::Fail(base::Error("update check failed", reply.error()));
  // A reply without a value is a success with nothing to update, and the address offered earlier
  // stays in place.
  if (!*reply) return r;
  r.LatestVersion = (*reply)->latest;
  r.ShouldUpdate = resolveDesktopShouldUpdate(r.CurrentVersion, r.LatestVersion, (*reply)->should_update);
  r.DownloadURL = (*reply)->download_url;
  {
    // Locked only after the request is over. The address is replaced even when no update is due,
    // so an answer without one withdraws the earlier offer.
    std::lock_guard lock(stagedMu_);
    offeredDownloadURL_ = base::TrimSpace(r.DownloadURL);
  }
  return r;
}

void Updater::RunStartupCheck() {
  host_.go([this] {
    // When the application is stopping, the task ends without a request.
    if (!host_.sleep(startupDelay)) return;
    auto r = CheckForUpdate();
    if (!r) {
      host_.log("warn", fmt::format("startup update check failed: {}", r.error().Message()));
      return;
    }
    if (r->ShouldUpdate) {
      host_.log("info", fmt::format("update available: {} → {}", r->CurrentVersion, r->LatestVersion));
      host_.emit(kUpdateAvailable, r->ToJSON());
    }
  });
}

void Updater::StartPeriodicCheck() {
  auto ticker = std::make_shared<base::Ticker>(base::RealClock(), periodicInterval, [this](base::TimePoint) {
    auto r = CheckForUpdate();
    if (!r) {
      host_.log("warn", fmt::format("periodic update check failed: {}", r.error().Message()));
    } else if (r->ShouldUpdate) {
      host_.log("info", fmt::format("periodic check: update available {} → {}", r->CurrentVersion, r->LatestVersion));
      host_.emit(kUpdateAvailable, r->ToJSON());
    }
    // Reached after a failed check as well, so one failure does not end the periodic checks.
    return true;
  });
  std::shared_ptr<base::Ticker> old;
  {
    // Only the pointers are swapped under the lock. Stop joins the ticker's thread, which may be
    // in the middle of a request, and would hold up every other user of the mutex.
    std::lock_guard lock(tickerMu_);
    old = std::move(ticker_);
    ticker_ = std::move(ticker);
  }
  if (old) old->Stop();
}

void Updater::StopPeriodicCheck() {
  std::shared_ptr<base::Ticker> t;
  {
    std::lock_guard lock(tickerMu_);
    t = std::move(ticker_);
    ticker_.reset();
  }
  // The pointer was moved out above, so a second call, such as the destructor's, finds nothing to
  // stop.
  if (t) t->Stop();
}

void Updater::TriggerManualCheck() {
  // Sent on the caller's thread before the task exists, so it precedes the result's event.
  host_.emit(kUpdateCheckStarted, base::OrderedJson{{"current_version", host_.version}});
  host_.go([this] {
    auto r = CheckForUpdate();
    if (!r) {
      host_.log("warn", fmt::format("manual update check failed: {}", r.error().Message()));
      host_.emit(kUpdateCheckError, base::OrderedJson{{"error", r.error().Message()}});
      return;
    }
    if (r->ShouldUpdate) {
      host_.log("info", fmt::format("manual check: update available {} → {}", r->CurrentVersion, r->LatestVersion));
      host_.emit(kUpdateAvailable, r->ToJSON());
    } else {
      // A blank base address ends here too, with an empty latest_version.
      host_.emit(kUpdateUpToDate, r->ToJSON());
    }
  });
}

}  // namespace vorlan::desktop::updates
