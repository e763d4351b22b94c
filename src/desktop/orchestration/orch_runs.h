// The workflow executor's small shared types: the run order, conditions
// and cron schedules, a step's outcome and the group of run tasks the
// workflows object owns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/records/orch_records.h"

namespace vorlan::desktop::app {

// The run order of a workflow's nodes: Kahn's method with a FIFO queue;
// edge ends that name no node enter the order too, and what is left (cycles
// and what hangs off them) follows in node order.
std::vector<std::string> orchTopologicalSort(const std::vector<OrchWorkflowNode>& nodes,
                                             const std::vector<OrchWorkflowEdge>& edges);
// A conditional step's result text for the previous step's summary.
std::string orchEvaluateCondition(const OrchWorkflowNode& node, const std::string& input);

// Cron schedules: five fields (minute, hour, day of month, month, day of
// week) split on white space, each "*" or a list of parts ("5", "1-5",
// "*/15", "5-59/10"); a time matches when every field does, day of month
// and day of week both. Steps count from the field minimum ("*") or from
// the range start. In the day-of-week field (minimum 0, maximum 7) a 7 is
// Sunday, alone or as a range end. Anything malformed matches nothing.
bool orchCronMatches(std::string_view expr, base::TimePoint t);  // t read in UTC
bool orchCronFieldMatches(std::string_view field, int value, int field_min, int field_max);
bool orchCronPartMatches(std::string_view part, int value, int field_min, int field_max);

// The minute (Unix minutes) in which each cron trigger, by workflow id and
// trigger index, last started a run: one trigger starts at most one run a
// minute. Owned by the scheduler task.
using orchCronStarts = std::map<std::pair<std::string, size_t>, int64_t>;

// One step's outcome: its summary, the tokens it used, and its failure.
struct orchStepResult {
  std::string summary;
  int64_t tokens = 0;
  std::optional<base::Error> err;
};

// The tasks of workflow runs. Each task gets the group's context, which is
// cancelled when the group stops (the workflows object going away); a
// cancelled run stops at once and stays "running" on disk, as after a
// crash, until the next start-up marks it interrupted.
class orchRunGroup {
 public:
  orchRunGroup();
  ~orchRunGroup() { StopAndJoin(); }
  orchRunGroup(const orchRunGroup&) = delete;
  orchRunGroup& operator=(const orchRunGroup&) = delete;

  // False once the group is stopping (fn is then not run). Threads of
  // tasks that have ended are joined here, so a long-lived group (a cron
  // trigger starting a run every minute) holds only its running ones.
  bool Go(std::function<void(const base::Context&)> fn);
  // Waits until no task is running; false when real_timeout passes first.
  bool WaitIdle(base::Duration real_timeout);
  void StopAndJoin();
  // Threads not joined yet: the running tasks and those ended since the
  // last Go.
  size_t Held();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                                  // guarded by mu_
  int running_ = 0;                                        // guarded by mu_
  uint64_t next_ = 0;                                      // guarded by mu_
  std::map<uint64_t, std::thread> threads_;                // guarded by mu_
  std::vector<uint64_t> ended_;                            // guarded by mu_
};

}  // namespace vorlan::desktop::app
