// Small operations of the application object: the team's billing usage,
// the onboarding flag, external links, the quick-prompt shortcut and the
// developer build's split-pane trace.
//
// External links go to the system launcher only for http and https
// addresses with a host and for mailto addresses: anything else (file
// addresses, custom-scheme handlers, a text the launcher would read as an
// option) could open local files or programs, so it is refused.
//
// The split-pane trace is written to a private per-user folder under /tmp
// (observers::PrivateLog: 0700, owned by the user, the file 0600 and never
// reached through a symbolic link).
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/gostr.h"
#include "config/config.h"
#include "context/request_tags.h"
#include "desktop/app/app.h"
#include "desktop/records/desktop_ops.h"
#include "desktop/app/envelope.h"
#include "desktop/runtime/lifecycle.h"
#include "http/client.h"
#include "http/records.h"
#include "observers/private_log.h"

namespace vorlan::desktop::app {
namespace {

std::string opsLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True for "http(s)://host..." (any letter case, a non-empty host) and
// "mailto:...".
bool isOpenableAddress(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  const std::string scheme = opsLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty();
  if (scheme != "http" && scheme != "https") return false;
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty() && host != "[]";
}

// At most 200 bytes of an outside text in an error.
std::string capForError(const std::string& s) {
  constexpr size_t kMax = 200;
  if (s.size() <= kMax) return s;
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "…";
}

}  // namespace

base::Result<std::shared_ptr<const http::TeamBillingUsageResponse>> App::GetTeamBillingUsage() {
  using Usage = std::shared_ptr<const http::TeamBillingUsageResponse>;
  auto done = [this](base::Result<Usage> out) {
    if (!out) emitCallResult("GetTeamBillingUsage", nullptr, &out.error());
    else emitCallResult("GetTeamBillingUsage", *out ? ToJSON(**out) : base::OrderedJson(nullptr), nullptr);
    return out;
  };
  std::shared_ptr<config::Config> cfg;
  if (configFactory) cfg = configFactory();
  if (!cfg) {
    cfg = config::NewConfig();
    (void)cfg->Load();
  }
  ResolvedAuth auth = resolveAuthStatus(cfg, true);
  const std::string team = base::TrimSpace(auth.status.TeamID);
  const std::string token = base::TrimSpace(auth.token);
  if (team.empty() || token.empty()) return done(Usage());
  std::string api = base::TrimSpace(cfg->Properties->API.BaseURL);
  if (api.empty()) api = cfg->APIBaseURL();
  auto client = http::Client::NewClientWithHTTPClient(api, token, context::BuildUserAgent(std::string(kAppVersion)),
                                                      nullptr);
  auto got = client->GetTeamBillingUsage(team);
  if (!got) return done(std::unexpected(got.error()));
  return done(Usage(std::make_shared<const http::TeamBillingUsageResponse>(std::move(*got))));
}

bool App::NeedsOnboarding() {
  if (!desktopState.ensureLoaded()) return false;
  std::shared_lock lock(desktopState.mu);
  return !desktopState.settings.OnboardingCompleted;
}

base::Result<void> App::setOnboardingCompleted(bool done) {
  if (auto loaded = desktopState.ensureLoaded(); !loaded) return loaded;
  std::unique_lock lock(desktopState.mu);
  desktopState.settings.OnboardingCompleted = done;
  return desktopState.saveSettingsLocked();
}

base::Result<void> App::CompleteOnboarding() { return setOnboardingCompleted(true); }

base::Result<void> App::ResetOnboarding() { return setOnboardingCompleted(false); }

base::Result<void> App::OpenExternalURL(const std::string& address) {
  const std::string url = base::TrimSpace(address);
  base::Result<void> out = base::Ok();
  if (!url.empty()) {
    if (!isOpenableAddress(url)) {
      out = base::Fail("refusing to open {}: only http, https and mailto links are opened",
                       base::GoQuote(capForError(url)));
    } else {
      out = openBrowser ? openBrowser(url) : openURLInBrowser(url);
    }
  }
  emitCallResult("OpenExternalURL", nullptr, out ? nullptr : &out.error());
  return out;
}

base::Result<void> App::reloadQuickPromptHotkey() {
  trace("reloadQuickPromptHotkey");
  if (auto loaded = desktopState.ensureLoaded(); !loaded) return loaded;
  std::string shortcut;
  {
    std::shared_lock lock(desktopState.mu);
    shortcut = normalizeQuickPromptShortcut(desktopState.settings.QuickPromptShortcut);
  }
  // No system-wide hotkey is registered on Linux; the normalised shortcut
  // is what a registration would take.
  (void)shortcut;
  return base::Ok();
}

void App::DebugLogFromFrontend(const std::string& message) {
  const std::string line = fmt::format("[frontend] {}", message);
  if (splitPaneLog) splitPaneLog(line);
  else splitPaneLogLine(line);
}

bool isSplitPaneDebugExecutable(std::string_view exe_path) {
  std::string name = std::filesystem::path(std::string(exe_path)).filename().string();
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return opsLowerASCII(name) == "kalvest";
}

bool splitPaneDebugLoggingEnabled() {
  static std::once_flag once;
  static bool enabled = false;
  std::call_once(once, [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    enabled = !ec && isSplitPaneDebugExecutable(exe.string());
  });
  return enabled;
}

void splitPaneLogLine(const std::string& message) {
  if (!splitPaneDebugLoggingEnabled()) return;
  auto file = observers::PrivateLog::Open(kSplitPaneLogName);
  if (!file) return;
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm local {};
  ::localtime_r(&secs, &local);
  file->Write(fmt::format("{:02}:{:02}:{:02}.{:03} {}\n", local.tm_hour, local.tm_min, local.tm_sec, ms, message));
}

}  // namespace vorlan::desktop::app
