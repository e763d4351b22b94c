// The workflow pages' audit trail and dashboard, read from what the store
// and the executor wrote. Nothing is kept between calls and neither takes
// a lock of its own: the audit query reads the log while lines may be
// appended, and the dashboard's list and get calls each hold the store's
// reader lock only for their own read.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/gostr.h"
#include "desktop/orchestration/orchestration.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {
namespace {

// Counts bytes without the newline: 65,536 still pass, 65,537 do not.
constexpr size_t kOrchAuditLineLimit = 64 * 1024;
// Used whenever the caller's limit is zero or negative.
constexpr int kOrchAuditDefaultLimit = 100;
constexpr int kOrchDashboardAuditEvents = 20;
constexpr size_t kOrchDashboardRecentRuns = 10;
constexpr size_t kOrchDashboardTopAgents = 3;
constexpr const char* kOrchDefaultAgentIcon = "bot";
constexpr const char* kOrchDefaultAgentColor = "#3b82f6";

struct OrchFileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

// getline's buffer, which it grows as it likes.
struct OrchLineBuffer {
  char* data = nullptr;
  size_t cap = 0;
  OrchLineBuffer() = default;
  // A copy would hold the same pointer and free it a second time.
  OrchLineBuffer(const OrchLineBuffer&) = delete;
  OrchLineBuffer& operator=(const OrchLineBuffer&) = delete;
  // getline allocates with malloc and realloc, so free is the matching release; free(nullptr)
  // covers a buffer that was never filled.
  ~OrchLineBuffer() { std::free(data); }
};

// Counted steps and those of them that completed, tallied first by node id and then by agent.
struct OrchUsage {
  int64_t total = 0;
  int64_t success = 0;
};

// Gives 0 to 100, not a fraction: 1 of 3 is 33.33. An empty whole gives 0 instead of dividing by
// zero.
double OrchPercent(int64_t part, int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) * 100 : 0;
}

// Empty stands for no data object, no agent_ref and an agent_ref that is not a string alike, so
// callers need one test.
std::string OrchNodeAgentRef(const base::Json& data) {
  if (!data.is_object()) return {};
  auto it = data.find("agent_ref");
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The filter is a case-sensitive substring of the event name, so "workflow." takes in created,
// updated and deleted. Every match in the log is collected before the limit is applied.
base::Result<std::vector<OrchAuditEntry>> Orchestration::QueryAuditLog(const std::string& event_filter, int limit) {
  const std::string filter = base::TrimSpace(event_filter);
  const std::string path = orchAuditLogPath();
  std::unique_ptr<FILE, OrchFileCloser> f(std::fopen(path.c_str(), "re"));
  if (!f) {
    // A log that does not exist yet means nothing has been recorded, which is an empty answer and
    // not a failure.
    if (errno == ENOENT) return std::vector<OrchAuditEntry>{};
    return base::Fail(base::Error::FromErrno(errno, "open", path));
  }
  std::vector<OrchAuditEntry> kept;
  OrchLineBuffer buf;
  for (;;) {
    // getline returns -1 both at the end of the file and on an error. ferror tells them apart, and
    // clearing errno first keeps an older value out of the message.
    errno = 0;
    const ssize_t n = ::getline(&buf.data, &buf.cap, f.get());
    if (n < 0) {
      if (std::ferror(f.get())) return base::Fail(base::Error::FromErrno(errno ? errno : EIO, "read", path));
      break;
    }
    std::string_view line(buf.data, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Measured before trimming and parsing, so padding counts too, and one such line fails the
    // whole query even if the filter would have dropped it.
    if (line.size() > kOrchAuditLineLimit) return base::Fail("audit log line exceeds 64 KiB");
    const std::string trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    auto parsed = base::ParseJSON(trimmed);
    // Broken JSON is passed over, not reported; a line still being appended can look like this.
    if (!parsed) continue;
    OrchAuditEntry entry;
    if (!FromJSON(*parsed, &entry)) continue;
    if (!filter.empty() && entry.event.find(filter) == std::string::npos) continue;
    kept.push_back(std::move(entry));
  }
  // Lines are appended, so the newest is last. Reversing has to come before the cut, or the cut
  // would keep the oldest: 150 matches with limit 5 must leave the last five lines.
  std::reverse(kept.begin(), kept.end());
  const size_t keep = static_cast<size_t>(limit > 0 ? limit : kOrchAuditDefaultLimit);
  if (kept.size() > keep) kept.resize(keep);
  return kept;
}

OrchDashboardStats Orchestration::GetDashboardStats() {
  OrchDashboardStats stats;
  // Each source is read on its own, and one that fails just leaves its figures at zero or its list
  // empty. The four reads are not one snapshot.
  auto agents = ListAgents();
  auto workflows = ListWorkflows();
  auto runs = ListRuns("");
  auto audit = QueryAuditLog("", kOrchDashboardAuditEvents);

  // Points into the list held by agents, which must stay alive and unchanged until the top agents
  // are built. The first entry of a repeated id wins.
  std::map<std::string, const OrchAgentIndexEntry*> agent_by_id;
  if (agents) {
    for (const auto& a : *agents) {
      if (a.status == "active") ++stats.activeAgents;
      agent_by_id.try_emplace(a.id, &a);
    }
  }
  if (workflows) {
    for (const auto& w : *workflows) {
      if (w.status == "active" && w.enabled) ++stats.activeWorkflows;
    }
  }

  const auto clock = clockOrReal();
  // Compared as text with triggered_at, which works because both have the same whole-second form.
  // At 10:00:00Z on 1 March, a run of 10:00:00Z the day before is in and one of 09:59:59Z is out.
  const std::string window_start = base::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(clock->Now() - std::chrono::hours(24)), true);
  int64_t completed24h = 0;
  std::map<std::string, OrchUsage> node_usage;
  if (runs) {
    for (const auto& run : *runs) {
      // Counted whatever the run's age, unlike the 24 h figures below.
      if (run.status == "running") ++stats.runningRuns;
      if (run.triggered_at >= window_start) {
        ++stats.totalRuns24h;
        stats.totalCost24h += run.total_cost_usd;
        if (run.status == "completed") ++completed24h;
      }
      for (const auto& step : run.node_executions) {
        // Only steps that spent tokens or money count as agent work, and they count from every
        // listed run, not just the last day's.
        if (step.tokens_used <= 0 && step.cost_usd <= 0) continue;
        OrchUsage& u = node_usage[step.node_id];
        ++u.total;
        if (step.status == "completed") ++u.success;
      }
    }
  }
  // Runs still going are in the whole, so one completed, one failed and one running give 33.33.
  stats.successRate24h = OrchPercent(completed24h, stats.totalRuns24h);

  // The list is newest updated first; a node id in several workflows keeps
  // the reference of the last one read.
  std::map<std::string, std::string> node_agent;
  if (auto again = ListWorkflows()) {
    for (const auto& w : *again) {
      auto def = GetWorkflow(w.id);
      if (!def) continue;
      for (const auto& node : def->nodes) {
        std::string ref = OrchNodeAgentRef(node.data);
        if (!ref.empty()) node_agent[node.id] = std::move(ref);
      }
    }
  }
  std::map<std::string, OrchUsage> usage;
  for (const auto& [node, u] : node_usage) {
    auto ref = node_agent.find(node);
    // Nodes that share an agent add up under its id; a node without a reference keeps its own id
    // as the key.
    OrchUsage& into = usage[ref != node_agent.end() ? ref->second : node];
    into.total += u.total;
    into.success += u.success;
  }

  std::map<std::string, int64_t> sessions;
  if (auto index = telemetry::sessionpersist::ListSessions()) {
    for (const auto& entry : index->Entries) {
      if (entry.Path.empty()) continue;
      auto meta = telemetry::sessionpersist::LoadMetadata(entry.Path);
      if (!meta) continue;
      // Trimmed so that " A2 " counts towards A2; a blank id belongs to no agent.
      std::string id = base::TrimSpace(meta->OrchestrationAgentID);
      if (!id.empty()) ++sessions[id];
    }
  }
  // An agent with sessions but no counted steps still needs an entry to be listed; try_emplace
  // leaves existing figures alone.
  for (const auto& [id, n] : sessions) usage.try_emplace(id);

  for (const auto& [key, u] : usage) {
    OrchTopAgent top;
    if (auto known = agent_by_id.find(key); known != agent_by_id.end()) {
      top.id = known->second->id;
      top.name = known->second->name;
      top.icon = known->second->icon;
      top.color = known->second->color;
    } else {
      // No such agent in the list: a node without a reference, a deleted agent, or a failed agent
      // read.
      top.id = key;
      top.name = key;
      top.icon = kOrchDefaultAgentIcon;
      top.color = kOrchDefaultAgentColor;
    }
    top.runCount = u.total;
    if (auto s = sessions.find(key); s != sessions.end()) top.sessionCount = s->second;
    top.successRate = OrchPercent(u.success, u.total);
    stats.topAgents.push_back(std::move(top));
  }
  // Busiest first; equal ones stay in key order, so the page does not shuffle.
  std::stable_sort(stats.topAgents.begin(), stats.topAgents.end(), [](const OrchTopAgent& a, const OrchTopAgent& b) {
    // Steps and sessions weigh the same: 3 steps and 1 session come before 0 steps and 3 sessions.
    return a.runCount + a.sessionCount > b.runCount + b.sessionCount;
  });
  if (stats.topAgents.size() > kOrchDashboardTopAgents) stats.topAgents.resize(kOrchDashboardTopAgents);

  if (runs) {
    // Takes the front of the list in the order ListRuns gave it, with fewer than ten runs taken
    // whole.
    const size_t n = std::min(runs->size(), kOrchDashboardRecentRuns);
    stats.recentRuns.assign(runs->begin(), runs->begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (audit) stats.recentAuditEvents = std::move(*audit);
  return stats;
}

}  // namespace vorlan::desktop::app
