// The cron trigger scheduler: one task, started by the application's
// start-up, that checks the enabled workflows' cron triggers once at its
// start and then at the start of every UTC minute on clock, until its stop
// signal closes.
//
// The wait is armed for the next minute boundary each time round, so a
// slow check or a late timer never shifts later checks. A check that comes
// late also checks the minutes it passed (at most kOrchCronCatchUpMinutes;
// after a longer gap, a suspend or a clock jump, only the current one), and
// orchCronStarts keeps a trigger from starting twice in one minute when a
// timer fires early or the clock steps back.
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/gostr.h"
#include "desktop/orchestration/orchestration.h"

namespace vorlan::desktop::app {
namespace {

constexpr int64_t kOrchCronCatchUpMinutes = 5;
constexpr int kOrchCronWeekdayMax = 7;

// A run of ASCII digits as a number; nullopt for anything else (signs,
// spaces, empty, too long to be a field value).
std::optional<int> OrchCronNumber(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool OrchCronIsWeekday(int field_min, int field_max) { return field_min == 0 && field_max == kOrchCronWeekdayMax; }

int64_t OrchCronMinuteOf(base::TimePoint t) {
  return std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()).count();
}

base::TimePoint OrchCronMinuteStart(int64_t minute) { return base::TimePoint(std::chrono::minutes(minute)); }

std::string OrchCronConfigText(const base::Json& config, const char* key) {
  if (!config.is_object()) return {};
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool orchCronPartMatches(std::string_view part, int value, int field_min, int field_max) {
  int step = 1;
  std::string_view base = part;
  if (size_t slash = part.find('/'); slash != std::string_view::npos) {
    auto n = OrchCronNumber(part.substr(slash + 1));
    if (!n || *n < 1) return false;
    step = *n;
    base = part.substr(0, slash);
  }
  const bool weekday = OrchCronIsWeekday(field_min, field_max);
  size_t dash = base.find('-');
  if (dash == std::string_view::npos) {
    if (base == "*") return (value - field_min) % step == 0;
    auto n = OrchCronNumber(base);
    if (!n) return false;
    int want = *n;
    if (weekday && want == 7) want = 0;
    return want == value;
  }
  auto a = OrchCronNumber(base.substr(0, dash));
  auto b = OrchCronNumber(base.substr(dash + 1));
  if (!a || !b) return false;
  auto in_range = [&](int v) { return *a <= v && v <= *b && (v - *a) % step == 0; };
  if (in_range(value)) return true;
  // Sunday is also 7, so a weekday range may end in it (5-7: Friday to Sunday).
  return weekday && value == 0 && in_range(7);
}

bool orchCronFieldMatches(std::string_view field, int value, int field_min, int field_max) {
  if (field == "*") return true;
  for (size_t start = 0;;) {
    const size_t comma = field.find(',', start);
    const std::string_view part = field.substr(start, comma == std::string_view::npos ? field.npos : comma - start);
    if (orchCronPartMatches(base::TrimSpace(part), value, field_min, field_max)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool orchCronMatches(std::string_view expr, base::TimePoint t) {
  const std::vector<std::string_view> fields = base::Fields(expr);
  if (fields.size() != 5) return false;
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  if (::gmtime_r(&secs, &tm) == nullptr) return false;
  return orchCronFieldMatches(fields[0], tm.tm_min, 0, 59) && orchCronFieldMatches(fields[1], tm.tm_hour, 0, 23) &&
         orchCronFieldMatches(fields[2], tm.tm_mday, 1, 31) && orchCronFieldMatches(fields[3], tm.tm_mon + 1, 1, 12) &&
         orchCronFieldMatches(fields[4], tm.tm_wday, 0, kOrchCronWeekdayMax);
}

void Orchestration::CheckCronTriggers(base::TimePoint minute, orchCronStarts& started) {
  auto list = ListWorkflows();
  if (!list) return;
  const int64_t key_minute = OrchCronMinuteOf(minute);
  for (const auto& entry : *list) {
    if (!entry.enabled || entry.status == "archived") continue;
    auto def = GetWorkflow(entry.id);
    if (!def) continue;
    for (size_t i = 0; i < def->triggers.size(); ++i) {
      const OrchTrigger& trig = def->triggers[i];
      if (trig.type != "cron") continue;
      const std::string schedule = OrchCronConfigText(trig.config, "schedule");
      if (schedule.empty() || !orchCronMatches(schedule, minute)) continue;
      auto [at, fresh] = started.try_emplace({def->id, i}, key_minute);
      if (!fresh) {
        if (at->second == key_minute) continue;
        at->second = key_minute;
      }
      const std::string id = def->id;
      (void)runs.Go([this, id](const base::Context&) { (void)ExecuteWorkflow(id, "cron"); });
    }
  }
}

void Orchestration::StartCronScheduler() {
  auto stop = std::make_shared<base::Channel<bool>>();
  std::lock_guard lock(cronMu_);
  cronStop_ = stop;
  cronTask_ = std::thread([this, stop] { RunCronScheduler(stop); });
}

bool Orchestration::SignalCronStop() {
  std::shared_ptr<base::Channel<bool>> stop;
  {
    std::lock_guard lock(cronMu_);
    stop = cronStop_;
  }
  if (!stop) return false;
  stop->Close();
  return true;
}

void Orchestration::JoinCronScheduler() {
  std::thread task;
  {
    std::lock_guard lock(cronMu_);
    task.swap(cronTask_);
  }
  if (task.joinable()) task.join();
}

bool Orchestration::CronTaskHeld() {
  std::lock_guard lock(cronMu_);
  return cronTask_.joinable();
}

void Orchestration::RunCronScheduler(const std::shared_ptr<base::Channel<bool>>& stop) {
  const std::shared_ptr<base::Clock> clock = clockOrReal();
  orchCronStarts started;
  std::optional<int64_t> checked;  // the last minute checked
  while (!stop->Closed()) {
    const base::TimePoint now = clock->Now();
    const int64_t current = OrchCronMinuteOf(now);
    if (!checked || current < *checked || current - *checked > kOrchCronCatchUpMinutes) {
      CheckCronTriggers(OrchCronMinuteStart(current), started);
    } else {
      for (int64_t m = *checked + 1; m <= current; ++m) CheckCronTriggers(OrchCronMinuteStart(m), started);
    }
    checked = current;

    // Sleep until the next boundary or the stop signal. A timer that fires
    // early leaves the minute unchanged and the loop arms again.
    auto [wait, wake] = base::WithCancel(base::Context::Background());
    auto timer = clock->AfterFunc(OrchCronMinuteStart(current + 1) - now, [wake] { wake(); });
    auto got = stop->Receive(wait);
    timer->Stop();
    wake();
    if (!got && base::Is(got.error(), base::kChannelClosed)) return;
  }
}

}  // namespace vorlan::desktop::app
