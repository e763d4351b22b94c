// Shared pieces of the swarm package's tests: waits in real time, findings
// digests, a recorder of bus events and a recording debug log. Only tests
// include this.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/events/event_bus.h"
#include "agent/events/seams_startup.h"
#include "agent/subagent_seam.h"
#include "testing/eventually.h"
#include "tools/subagent/manager.h"

namespace vorlan::swarm::testing {

using vorlan::testing::Eventually;

struct Finding {
  std::string id, severity, title, description = "details";
};

// A QA result whose digest lists the findings; blocking as given.
inline agent::QAResult ResultWith(const std::vector<Finding>& findings, bool blocking = true) {
  agent::QAResult r;
  r.AgentID = "qa-1";
  r.Success = true;
  r.HasBlockingFindings = blocking;
  tools::subagent::QAFindingsPayload digest;
  for (const auto& f : findings) {
    // The values are positional and follow the payload type's field order. Each finding gets "bug"
    // and "open", so only id, title, description and severity differ between findings.
    digest.Findings.push_back({f.id, "bug", f.title, f.description, f.severity, "open", ""});
    // The first finding of a severity creates its entry at zero: two "high" and one "low" give
    // high 2 and low 1, and an unused severity has no entry.
    ++digest.Summary.BySeverity[f.severity];
  }
  digest.Summary.Total = static_cast<int64_t>(findings.size());
  // The flag is the caller's and is not worked out from the severities, so an empty list with the
  // default argument still blocks. Result and digest get the same value so that they agree.
  digest.Summary.HasBlocking = blocking;
  r.Findings = digest;
  return r;
}

// Every event of one bus, as "kind agent" lines.
class BusRecorder {
 public:
  BusRecorder(const std::shared_ptr<agent::EventBus>& bus, std::string key) : bus_(bus), key_(std::move(key)) {
    // The callback keeps a pointer to this object, so the recorder must stay where it is while
    // subscribed; its mutex member already rules out copying and moving.
    bus->Subscribe(key_, [this](const base::Context&, const agent::Event& ev) {
      // An event with neither payload leaves the id empty, and its line then ends in a space,
      // which a caller of Count has to include.
      std::string id;
      if (const auto* p = std::get_if<agent::SubagentEventPayload>(&ev.Payload())) id = p->AgentID;
      if (const auto* p = std::get_if<agent::SubagentCompletedPayload>(&ev.Payload())) id = p->AgentID;
      // Both lists grow under one lock, so line i describes event i. Lines and Events lock
      // separately, though, and an event may arrive between the two calls.
      std::lock_guard lock(mu_);
      lines_.push_back(ev.Kind + " " + id);
      events_.push_back(ev);
    });
  }
  // Unsubscribes while the mutex and the lists still exist, since the callback writes to them;
  // bus_ keeps the bus alive until then.
  ~BusRecorder() { bus_->Unsubscribe(key_); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<agent::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count(const std::string& line) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  std::shared_ptr<agent::EventBus> bus_;
  std::string key_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<agent::Event> events_;
};

// The debug lines as "[category] <indent>message".
class RecordingLog : public agent::SwarmDebugLog {
 public:
  bool Enabled() const override { return true; }
  void Write(std::string_view category, int indent, std::string_view message) override {
    std::lock_guard lock(mu_);
    // A negative indent counts as zero, because turned into a string length it would be huge.
    lines_.push_back(fmt::format("[{}] {}{}", category, std::string(2 * std::max(indent, 0), ' '), message));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  size_t CountPrefix(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vorlan::swarm::testing

namespace vorlan::swarm::testing {

// The manager's events onto a bus, as the agent's own bridge publishes them.
inline void BridgeOnto(const std::shared_ptr<tools::subagent::SubagentManager>& manager,
                       const std::shared_ptr<agent::EventBus>& bus) {
  // The callback holds its own share of the bus, so the bus lives at least as long as the callback
  // does.
  manager->SetEventCallback([bus](const tools::subagent::SubagentEvent& ev) {
    const base::Context ctx = base::Context::Background();
    if (ev.Type == agent::kEventSubagentStarted) {
      bus->EmitSubagentStarted(ctx, ev.AgentID, ev.Task, ev.Status, ev.ParentToolCallID, ev.SubagentType,
                               ev.ShortLabel);
    } else if (ev.Type == agent::kEventSubagentProgress) {
      bus->EmitSubagentProgress(ctx, ev.AgentID, ev.Task, ev.Status, ev.CurrentTool, ev.ParentToolCallID,
                                ev.SubagentType, ev.TokensUsed);
    } else if (ev.Type == agent::kEventSubagentCompleted && ev.Payload) {
      // A completion without a payload never gets here and is dropped, as are events of other
      // types. The agent id and the results come from the payload, the task, parent call, type and
      // status from the event.
      const auto& p = *ev.Payload;
      bus->EmitSubagentCompleted(ctx, agent::SubagentCompletedPayload{p.AgentID, ev.Task, p.Success, p.OutputText,
                                                                      p.FilesRead, p.FilesEdited, p.ToolCallsCount,
                                                                      p.TokensUsed, p.TimedOut, p.ErrorMessage,
                                                                      ev.ParentToolCallID, ev.SubagentType, ev.Status});
    }
  });
}

}  // namespace vorlan::swarm::testing
