// The cron matcher against a table and against npm's croner, and the
// scheduler task on a FakeClock over real workflow files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/gostr.h"
#include "desktop/shell/recording_shell.h"
#include "testing/command.h"
#include "desktop/orchestration/orch_store_test_support.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

base::TimePoint OrchCronAt(const char* stamp) {
  auto t = base::ParseRFC3339(stamp);
  EXPECT_TRUE(t.has_value()) << stamp;
  return t ? *t : base::TimePoint{};
}

// Sets one environment variable for a scope (TZ: local time then differs
// from UTC).
class OrchCronScopedEnv {
 public:
  OrchCronScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    ::setenv(name, value.c_str(), 1);
    ::tzset();
  }
  ~OrchCronScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
    ::tzset();
  }
  OrchCronScopedEnv(const OrchCronScopedEnv&) = delete;
  OrchCronScopedEnv& operator=(const OrchCronScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// 2026-03-01 is a Sunday; 2026-06-01 a Monday.
TEST(OrchCron, ScheduleTable) {
  OrchCronScopedEnv tz("TZ", "Pacific/Kiritimati");  // UTC+14: the matcher must not read local time
  struct Case {
    const char* expr;
    std::vector<const char*> yes, no;
  } cases[] = {
      {"*/15 * * * *",
       {"2026-03-01T10:00:00Z", "2026-03-01T10:15:00Z", "2026-03-01T10:30:00Z", "2026-03-01T10:45:00Z"},
       {"2026-03-01T10:05:00Z", "2026-03-01T10:14:00Z"}},
      {"0 9 * * 1-5",
       {"2026-03-02T09:00:00Z", "2026-03-06T09:00:00Z"},
       {"2026-03-07T09:00:00Z", "2026-03-01T09:00:00Z", "2026-03-02T09:01:00Z", "2026-03-02T10:00:00Z"}},
      {"0 0 * * 7", {"2026-03-01T00:00:00Z"}, {"2026-03-02T00:00:00Z", "2026-03-07T00:00:00Z"}},
      {"0 0 * * 0", {"2026-03-01T00:00:00Z"}, {"2026-03-02T00:00:00Z"}},
      {"5-59/10 * * * *",
       {"2026-03-01T10:05:00Z", "2026-03-01T10:15:00Z", "2026-03-01T10:55:00Z"},
       {"2026-03-01T10:00:00Z", "2026-03-01T10:10:00Z", "2026-03-01T10:04:00Z"}},
      {"0 0 */2 * *",
       {"2026-03-01T00:00:00Z", "2026-03-03T00:00:00Z", "2026-03-31T00:00:00Z"},
       {"2026-03-02T00:00:00Z", "2026-03-30T00:00:00Z", "2026-03-03T00:01:00Z"}},
      {"0 0 1 * 1", {"2026-06-01T00:00:00Z"}, {"2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z"}},
      {"1,,2 * * * *", {"2026-03-01T10:01:00Z", "2026-03-01T10:02:00Z"}, {"2026-03-01T10:00:00Z", "2026-03-01T10:03:00Z"}},
      {"*/0 * * * *", {}, {"2026-03-01T10:00:00Z"}},
      {"a * * * *", {}, {"2026-03-01T10:00:00Z"}},
      {"* * * * *", {"2026-03-01T10:00:00Z", "2026-12-31T23:59:00Z"}, {}},
      {"* * * *", {}, {"2026-03-01T10:00:00Z"}},
      {"* * * * * *", {}, {"2026-03-01T10:00:00Z"}},
      {"", {}, {"2026-03-01T10:00:00Z"}},
      // A weekday range may end in 7, Sunday: Friday to Sunday.
      {"0 0 * * 5-7",
       {"2026-03-06T00:00:00Z", "2026-03-07T00:00:00Z", "2026-03-01T00:00:00Z"},
       {"2026-03-02T00:00:00Z", "2026-03-05T00:00:00Z"}},
      {"0 0 * * 1-7/2", {"2026-03-02T00:00:00Z", "2026-03-04T00:00:00Z", "2026-03-01T00:00:00Z"},
       {"2026-03-03T00:00:00Z", "2026-03-07T00:00:00Z"}},
      {"  */15\t *  * * *  ", {"2026-03-01T10:15:00Z"}, {"2026-03-01T10:16:00Z"}},
      {"0-5,30 * * * *", {"2026-03-01T10:03:00Z", "2026-03-01T10:30:00Z"}, {"2026-03-01T10:06:00Z"}},
      {"0 0 7/3 * *", {"2026-03-07T00:00:00Z"}, {"2026-03-10T00:00:00Z"}},  // a step after one number does nothing
      {"60 * * * *", {}, {"2026-03-01T10:00:00Z"}},
      {"0 24 * * *", {}, {"2026-03-01T00:00:00Z"}},
      {"0 0 * 0-13 *", {"2026-03-01T00:00:00Z"}, {}},  // a range keeps the values a field can have
  };
  for (const auto& c : cases) {
    for (const char* t : c.yes) EXPECT_TRUE(orchCronMatches(c.expr, OrchCronAt(t))) << '"' << c.expr << "\" at " << t;
    for (const char* t : c.no) EXPECT_FALSE(orchCronMatches(c.expr, OrchCronAt(t))) << '"' << c.expr << "\" at " << t;
  }
}

TEST(OrchCron, PartsThatNeverMatch) {
  for (const char* part : {"", "-5", "5-", "1-2-3", "*-5", "*/5/2", "+5", " 5", "5/", "5/-1", "1-5/0", "x-y",
                           "99999999999999999999"}) {
    for (int v = 0; v < 60; ++v) EXPECT_FALSE(orchCronPartMatches(part, v, 0, 59)) << '"' << part << "\" " << v;
  }
  EXPECT_TRUE(orchCronPartMatches("7", 0, 0, 7));
  EXPECT_FALSE(orchCronPartMatches("7", 0, 0, 59)) << "7 is Sunday in the day-of-week field only";
  EXPECT_TRUE(orchCronFieldMatches("3, 9", 9, 0, 59));
  EXPECT_TRUE(orchCronFieldMatches("*,5", 9, 0, 59)) << "a part of \"*\" in a list takes every value";
  EXPECT_FALSE(orchCronFieldMatches(",", 9, 0, 59));
}

// ---- against croner ----

struct OrchCronField {
  int lo, hi;  // the values a generated part may name
};

// One part of a field that both grammars read alike: no "N/step" (croner
// reads it as a range to the field's end) and no out-of-range numbers.
std::string OrchCronGenPart(std::mt19937& rng, const OrchCronField& f, int value) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Most parts are built around the time's own value, so that matches are
  // common enough to compare.
  const bool near = pick(0, 3) != 0;
  const int v = near ? value : pick(f.lo, f.hi);
  switch (pick(0, 5)) {
    case 0: return "*";
    case 1: return std::to_string(v);
    case 2: {
      const int a = pick(f.lo, v), b = pick(v, f.hi);
      return fmt::format("{}-{}", a, b);
    }
    case 3: return fmt::format("*/{}", pick(1, (f.hi - f.lo) / 2 + 1));
    case 4: {
      const int a = pick(f.lo, v), b = pick(v, f.hi);
      return fmt::format("{}-{}/{}", a, b, pick(1, std::max(1, b - a)));
    }
    default: return std::to_string(pick(f.lo, f.hi));
  }
}

std::string OrchCronGenField(std::mt19937& rng, const OrchCronField& f, int value) {
  const int parts = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 2 : 1;
  std::string out;
  for (int i = 0; i < parts; ++i) {
    if (i) out += ",";
    out += OrchCronGenPart(rng, f, value);
  }
  // A list holding "*" is a wildcard to croner but a part to us: keep lists plain.
  if (parts > 1 && out.find('*') != std::string::npos) return OrchCronGenPart(rng, f, value);
  return out;
}

TEST(OrchCron, AgreesWithCronerOnRandomSchedules) {
  const std::string node_path = VORLAN_NPM_DIR;
  if (!fs::exists(node_path + "/croner")) GTEST_SKIP() << "croner is not installed (scripts/setup-npm)";
  std::mt19937 rng(20260301);
  const int64_t first = std::chrono::duration_cast<minutes>(OrchCronAt("2020-01-01T00:00:00Z").time_since_epoch()).count();
  const int64_t last = std::chrono::duration_cast<minutes>(OrchCronAt("2035-12-31T23:59:00Z").time_since_epoch()).count();
  const OrchCronField fields[] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};
  struct Pair {
    std::string expr, stamp;
    bool ours;
  };
  std::vector<Pair> pairs;
  std::string input;
  constexpr int kPairs = 10000;
  for (int i = 0; i < kPairs; ++i) {
    const base::TimePoint t(minutes(std::uniform_int_distribution<int64_t>(first, last)(rng)));
    const time_t secs = std::chrono::system_clock::to_time_t(t);
    struct tm tm {};
    ::gmtime_r(&secs, &tm);
    const int values[] = {tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_wday};
    std::string expr;
    for (int f = 0; f < 5; ++f) {
      if (f) expr += " ";
      int v = values[f];
      if (f == 4 && v == 0 && std::uniform_int_distribution<int>(0, 1)(rng) == 1) v = 7;
      expr += OrchCronGenField(rng, fields[f], v);
    }
    Pair p{expr, base::FormatRFC3339(t, true), orchCronMatches(expr, t)};
    input += p.expr + "\t" + p.stamp + "\n";
    pairs.push_back(std::move(p));
  }
  const std::string script = std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/croner_matches.cjs";
  const std::string out =
      testing::RunArgv({"node", script},
                       {.merge_stderr = true, .input = std::move(input), .env = {"TZ=UTC", "NODE_PATH=" + node_path}})
          .out;
  std::vector<std::string> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) answers.push_back(line);
  ASSERT_EQ(answers.size(), pairs.size()) << out.substr(0, 2000);
  int compared = 0, matches = 0, mismatches = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_NE(answers[i], "E") << "croner refuses \"" << pairs[i].expr << '"';
    ++compared;
    const bool theirs = answers[i] == "1";
    if (theirs) ++matches;
    if (theirs != pairs[i].ours && ++mismatches <= 20) {
      ADD_FAILURE() << '"' << pairs[i].expr << "\" at " << pairs[i].stamp << ": ours " << pairs[i].ours
                    << ", croner " << theirs;
    }
  }
  EXPECT_EQ(compared, kPairs);
  EXPECT_EQ(mismatches, 0);
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(matches, kPairs / 20);
  EXPECT_LT(matches, kPairs - kPairs / 20);
}

// ---- the scheduler ----

class OrchCronRig : public OrchStoreRig {
 protected:
  std::string Save(const std::string& name, std::vector<std::string> schedules, const std::string& status = "active",
                   bool enabled = true) {
    OrchWorkflowDefinition w;
    w.name = name;
    w.status = status;
    for (const auto& s : schedules) w.triggers.push_back({"cron", {{"schedule", s}}});
    w.triggers.push_back({"webhook", {{"webhookPath", "x"}}});
    auto saved = orch_->SaveWorkflow(w);
    EXPECT_TRUE(saved.has_value());
    if (!enabled) {
      saved->enabled = false;
      saved = orch_->SaveWorkflow(*saved);
    }
    return saved ? saved->id : "";
  }
  size_t Runs(const std::string& id) {
    auto runs = orch_->ListRuns(id);
    return runs ? runs->size() : 0;
  }
  // Waits (in real time, generously) until the workflow has n runs.
  bool WaitRuns(const std::string& id, size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Runs(id) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The scheduler through the front door, as the application starts and
  // ends it.
  void Start() {
    orch_->StartCronScheduler();
    EXPECT_TRUE(orch_->CronTaskHeld());
  }
  void Stop() {
    if (orch_->SignalCronStop()) orch_->JoinCronScheduler();
    EXPECT_FALSE(orch_->CronTaskHeld());
    ASSERT_TRUE(orch_->runs.WaitIdle(std::chrono::seconds(60)));
  }
  // Moves the clock to t once the scheduler is waiting for its next minute.
  void MoveTo(base::TimePoint t) {
    ASSERT_TRUE(clock_->WaitForTimers(1, std::chrono::milliseconds(60000)));
    clock_->Set(t);
  }
  void TearDown() override {
    Stop();
    OrchStoreRig::TearDown();
  }
};

// Each minute is checked once however late its wake-up comes: 59 s late
// (still in its minute) or 61 s late (in the next one, which is then
// checked too).
TEST_F(OrchCronRig, OneRunPerMinuteWhateverTheDelay) {
  for (int delay : {59, 61}) {
    SCOPED_TRACE(fmt::format("{} s late", delay));
    const base::TimePoint start = OrchCronAt("2026-03-01T10:00:00Z") + std::chrono::hours(delay == 59 ? 0 : 1);
    clock_->Set(start + seconds(30));
    const std::string every = Save("every", {"* * * * *"});
    const std::string twice = Save("twice", {"* * * * *", "*/1 * * * *"});
    const std::string archived = Save("archived", {"* * * * *"}, "archived");
    const std::string disabled = Save("disabled", {"* * * * *"}, "active", false);
    const std::string other = Save("other", {"0 3 * * *"});
    Start();
    for (int m = 1; m <= 5; ++m) MoveTo(start + minutes(m) + seconds(delay));
    // The minutes reached: 10:00 to 10:05 with 59 s, 10:00 to 10:06 with 61 s.
    const size_t want = delay == 59 ? 6 : 7;
    ASSERT_TRUE(clock_->WaitForTimers(1, std::chrono::milliseconds(60000)));
    ASSERT_TRUE(WaitRuns(every, want));
    ASSERT_TRUE(WaitRuns(twice, 2 * want));
    Stop();
    EXPECT_EQ(Runs(every), want);
    EXPECT_EQ(Runs(twice), 2 * want);
    EXPECT_EQ(Runs(archived), 0u);
    EXPECT_EQ(Runs(disabled), 0u);
    EXPECT_EQ(Runs(other), 0u);
    auto runs = orch_->ListRuns(every);
    ASSERT_TRUE(runs.has_value());
    for (const auto& run : *runs) EXPECT_EQ(run.trigger_context.event_type, "cron");
    for (const auto& id : {every, twice, archived, disabled, other}) ASSERT_TRUE(orch_->DeleteWorkflow(id));
  }
}

// After a long gap (a suspend, a clock step) only the current minute is
// checked, not every minute passed.
TEST_F(OrchCronRig, ALongGapChecksOnlyTheCurrentMinute) {
  clock_->Set(OrchCronAt("2026-03-01T10:00:10Z"));
  const std::string every = Save("every", {"* * * * *"});
  Start();
  MoveTo(OrchCronAt("2026-03-01T13:00:10Z"));
  ASSERT_TRUE(clock_->WaitForTimers(1, std::chrono::milliseconds(60000)));
  ASSERT_TRUE(WaitRuns(every, 2));
  Stop();
  // 10:00 and 13:00, not the 180 minutes between. The fake clock passes
  // through each timer's own deadline on its way, so a scheduler that wakes
  // while the clock stands at 10:01 checks that minute too, rightly.
  EXPECT_GE(Runs(every), 2u);
  EXPECT_LE(Runs(every), 3u);
}

TEST_F(OrchCronRig, ACheckOfTheSameMinuteAgainStartsNothing) {
  const std::string every = Save("every", {"* * * * *"});
  orchCronStarts started;
  orch_->CheckCronTriggers(OrchCronAt("2026-03-01T10:00:00Z"), started);
  orch_->CheckCronTriggers(OrchCronAt("2026-03-01T10:00:00Z"), started);
  ASSERT_TRUE(WaitRuns(every, 1));
  orch_->CheckCronTriggers(OrchCronAt("2026-03-01T10:01:00Z"), started);
  ASSERT_TRUE(WaitRuns(every, 2));
  ASSERT_TRUE(orch_->runs.WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(Runs(every), 2u);
}

// A trigger that starts a run every minute leaves no thread behind for each
// run that has ended.
TEST_F(OrchCronRig, EndedRunsHoldNoThreads) {
  const std::string every = Save("every", {"* * * * *"});
  orchCronStarts started;
  for (int m = 0; m < 30; ++m) {
    orch_->CheckCronTriggers(OrchCronAt("2026-03-01T10:00:00Z") + minutes(m), started);
    ASSERT_TRUE(WaitRuns(every, static_cast<size_t>(m + 1)));
    ASSERT_TRUE(orch_->runs.WaitIdle(std::chrono::seconds(60)));
  }
  EXPECT_LE(orch_->runs.Held(), 2u);
}

}  // namespace
}  // namespace vorlan::desktop::app
