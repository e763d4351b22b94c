// A scripted runner for the manager's tests: per attempt it returns text or
// an error, throws, or blocks until released (honouring or ignoring the
// run's cancellation); it records what it was asked and reports tool events
// on request. CapableFakeRunner also offers every optional capability.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/subagent/records.h"

namespace vorlan::tools::subagent::testing {

struct Attempt {
  std::string output = "done";
  std::string error;  // empty: success
  bool throws = false;
  bool block = false;          // wait for Release() (or the cancellation)
  bool ignore_cancel = false;  // with block: only Release() ends the wait
};

class FakeRunner : public AgentRunner {
 public:
  explicit FakeRunner(std::vector<Attempt> script = {}) : script_(std::move(script)) {}

  RunOutcome Run(const base::Context& ctx, const std::string& system_prompt_id, const std::string& prompt,
                 const std::vector<std::string>& image_urls) override {
    Attempt a;
    {
      std::lock_guard lock(mu_);
      a = calls_ < script_.size() ? script_[calls_] : (script_.empty() ? Attempt{} : script_.back());
      prompts.push_back(prompt);
      prompt_ids.push_back(system_prompt_id);
      images = image_urls;
      attempt_times.push_back(ctx.GetClock()->Now());
    }
    if (a.throws) {
      markRunning();
      throw std::runtime_error("runner blew up");
    }
    if (a.block) {
      // Registered before the test hears that the run is under way.
      auto wake = ctx.AfterDone([this, ctx] {
        {
          std::lock_guard lock(mu_);
          if (!cancelled) cancelled_at = ctx.GetClock()->Now();
          cancelled = true;
        }
        cv_.notify_all();
      });
      markRunning();
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_ || (!a.ignore_cancel && ctx.IsDone()); });
      released_ = false;
      running_ = false;
      if (ctx.IsDone() && !a.ignore_cancel) return {a.output, base::Error("context canceled")};
    } else {
      markRunning();
      std::lock_guard lock(mu_);
      running_ = false;
    }
    if (!a.error.empty()) return {a.output, base::Error(a.error)};
    return {a.output, std::nullopt};
  }
  void SetToolEventCallback(ToolEventCallback callback) override {
    std::lock_guard lock(mu_);
    callback_ = std::move(callback);
  }
  void AddCustomTool(std::shared_ptr<tools::Tool> tool) override {
    std::lock_guard lock(mu_);
    custom_tools.push_back(std::move(tool));
  }
  std::vector<std::string> GetFilesRead() override { return files_read; }
  std::vector<std::string> GetFilesEdited() override { return files_edited; }
  int64_t GetToolCallsCount() override { return tool_calls; }
  int64_t GetTokensUsed() override { return tokens; }

  // Reports a tool event through the manager's callback.
  void EmitTool(const std::string& tool, const std::string& arg) {
    ToolEventCallback cb;
    {
      std::lock_guard lock(mu_);
      cb = callback_;
    }
    if (cb) cb(tool, arg);
  }
  void markRunning() {
    {
      std::lock_guard lock(mu_);
      ++calls_;
      running_ = true;
    }
    cv_.notify_all();
  }
  bool Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits (real time) until a Run has begun and is blocked or running.
  bool WaitRunning() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return running_; });
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Set before the run; read by the manager afterwards.
  std::vector<std::string> files_read, files_edited;
  int64_t tool_calls = 0, tokens = 0;
  // Recorded.
  std::vector<std::string> prompts, prompt_ids, images;
  std::vector<base::TimePoint> attempt_times;
  base::TimePoint cancelled_at;  // when the run's context ended, on its clock
  bool cancelled = false;
  std::vector<std::shared_ptr<tools::Tool>> custom_tools;

 private:
  std::vector<Attempt> script_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t calls_ = 0;
  bool released_ = false;
  bool running_ = false;
  ToolEventCallback callback_;
};

// A runner that takes nudges between its turns.
class NudgingFakeRunner : public FakeRunner, public NudgeQueue {
 public:
  using FakeRunner::FakeRunner;
  void QueueNudge(const std::string& message, const std::vector<std::string>& images) override {
    std::lock_guard lock(nudge_mu_);
    nudges_.push_back(message);
    nudge_image_counts_.push_back(images.size());
  }
  std::vector<std::string> Nudges() {
    std::lock_guard lock(nudge_mu_);
    return nudges_;
  }
  std::vector<size_t> NudgeImageCounts() {
    std::lock_guard lock(nudge_mu_);
    return nudge_image_counts_;
  }

 private:
  std::mutex nudge_mu_;
  std::vector<std::string> nudges_;
  std::vector<size_t> nudge_image_counts_;
};

class CapableFakeRunner : public NudgingFakeRunner,
                          public NodeIdentityRunner,
                          public TopologyRegistrar,
                          public PromptOverrider,
                          public QAFindingsProvider,
                          public DescendantEditedFilesProvider,
                          public ActiveSubagentChecker,
                          public ClosableRunner {
 public:
  using NudgingFakeRunner::NudgingFakeRunner;
  void SetAgentNodeID(const std::string& id) override { node_id = id; }
  void SetAgentNodeName(const std::string& name) override { node_name = name; }
  void RegisterTopology(const std::string& id) override { topology = id; }
  std::string SystemPromptOverride() override { return prompt_override; }
  std::optional<QAFindingsPayload> GetQAFindings() override { return findings; }
  std::vector<std::string> GetDescendantEditedFiles() override { return descendant_files; }
  bool HasActiveSubagents() override { return active_subagents.load(); }
  base::Result<void> Close() override {
    ++closed;
    return base::Fail("close failed, ignored");
  }

  std::string node_id, node_name, topology, prompt_override;
  QAFindingsPayload findings;
  std::vector<std::string> descendant_files;
  std::atomic<bool> active_subagents{false};
  std::atomic<int> closed{0};
};

}  // namespace vorlan::tools::subagent::testing
