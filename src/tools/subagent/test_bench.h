// The manager's test bench: a manager on a FakeClock whose factory hands
// out prepared fake runners in order, and the events it raised.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "tools/subagent/fake_runner.h"
#include "tools/subagent/manager.h"

namespace vorlan::tools::subagent::testing {

// A manager whose factory hands out prepared runners in order and records
// what it was asked; the events it raises, kept in order.
struct Bench {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::TimePoint{} + std::chrono::hours(1000));
  base::Context ctx = base::Context::Background(clock);
  std::mutex mu;
  std::vector<std::shared_ptr<FakeRunner>> runners;  // handed out front first
  std::vector<std::vector<ImageContent>> factory_images;
  std::vector<SubagentEvent> events;
  std::shared_ptr<SubagentManager> mgr;

  Bench() {
    mgr = SubagentManager::NewManager("/work/root", [this](const base::Context&, const std::string&,
                                                           const std::string&, bool,
                                                           const std::vector<ImageContent>& images)
                                                          -> base::Result<RunnerPtr> {
      std::lock_guard lock(mu);
      factory_images.push_back(images);
      if (runners.empty()) return base::Fail("no runner left");
      auto r = runners.front();
      runners.erase(runners.begin());
      return RunnerPtr(r);
    });
    mgr->SetEventCallback([this](const SubagentEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
  }
  ~Bench() { mgr.reset(); }

  template <class R = FakeRunner>
  std::shared_ptr<R> add(std::vector<Attempt> script = {}) {
    auto r = std::make_shared<R>(std::move(script));
    std::lock_guard lock(mu);
    runners.push_back(r);
    return r;
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
  int count(const std::string& type) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& e : events) n += e.Type == type;
    return n;
  }
  bool terminal(const std::string& id) {
    auto rec = mgr->GetSubagent(id);
    return rec && IsTerminalStatus(rec->Status) && rec->CompletionResult;
  }
  // Waits in real time for a run that is ending on its own thread.
  bool waitTerminal(const std::string& id) {
    for (int i = 0; i < 20000 && !terminal(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return terminal(id);
  }
  // Moves the fake clock in steps while the run is not finished, waiting
  // (in real time) for the run's thread to arm the timer it sleeps on.
  void advanceUntil(const std::function<bool()>& done, base::Duration step, size_t baseline_timers,
                    int max_steps = 100000) {
    for (int i = 0; i < max_steps && !done(); ++i) {
      if (clock->PendingTimers() > baseline_timers) {
        clock->Advance(step);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
};

}  // namespace vorlan::tools::subagent::testing
