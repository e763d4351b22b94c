// Suggested next tasks for the project open in a workspace.
//
// Generate reads the project's most recent saved sessions (at most 10),
// turns them into plain transcripts, has a tool-less model run summarise
// them and a second tool-less run propose tasks from that summary, then
// drops proposals that repeat each other, repeat work the summary reports
// done, or repeat tasks suggested before. Near-repetition is a cheap
// word-overlap measure with crude English stemming, not the model's call.
//
// Threads: Generate runs on the caller's thread and shares nothing with
// other calls; each call builds and discards its own two agents. The caller
// keeps `since` and the previous tasks between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_save_payload.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "projectstate/projectstate.h"

namespace vorlan::suggestedtasks {

using projectstate::SuggestedTask;

inline constexpr size_t kMaxSessions = 10;
inline constexpr size_t kTranscriptBudget = 12000;  // characters
inline constexpr double kSimilarityThreshold = 0.45;
inline constexpr int kDefaultCount = 3;
inline constexpr size_t kMaxTitleWords = 4;
inline constexpr std::string_view kDefaultIcon = "sparkles";

struct Generation {
  std::vector<SuggestedTask> Tasks;
  // The latest session end among the sessions considered (the next since).
  int64_t LatestEndUnix = 0;
  // When the tasks were made; zero when skipped.
  base::TimePoint GeneratedAt{};
  // Nothing to do: no session of the project, nothing ended since `since`,
  // no session with text, or an empty summary.
  bool Skipped = false;
};

struct GenerateOptions {
  std::string baseURL;  // blank: the agent's own
  std::string model;    // blank: the configuration's small model
  int64_t since = 0;
  int count = kDefaultCount;  // below 1: kDefaultCount
  // With no session of the project, use every session with a folder.
  bool includeAll = false;
  std::vector<SuggestedTask> previous;
};

// ctx null: a background context. Errors: "config unavailable", the session
// index's, a prompt's render error, either model run's, "empty response" or
// the answer's decoding error.
base::Result<Generation> Generate(const base::Context* ctx, std::string_view workingDir,
                                  std::shared_ptr<config::Config> cfg, const GenerateOptions& options);

// The latest end (Unix seconds) among the sessions Generate would consider
// for the folder, 0 when none; no model is asked. A caller that kept the
// value of its last generation knows from it whether one would do anything.
base::Result<int64_t> LatestSessionEnd(std::string_view workingDir, bool includeAll = false);

// ---- the steps, for tests ----

// "User: ..."/"Assistant: ..." lines of a saved window's messages, newest
// kept within kTranscriptBudget characters (the newest line always).
std::string buildConversationTranscript(const agent::WindowSavePayload* payload);
// A message's raw "content": a string, or the text parts of a list joined.
std::string parseResumeContent(std::string_view raw);
std::string buildSuggestedTasksConversations(const std::vector<std::string>& transcripts);
base::Result<std::vector<SuggestedTask>> parseSuggestedTasksResponse(std::string_view answer);
std::string stripMarkdownFence(std::string_view text);
std::string normalizeTitle(std::string_view text);
std::vector<SuggestedTask> dedupeGeneratedTasks(std::vector<SuggestedTask> tasks);
std::vector<SuggestedTask> filterTasksAgainstSummary(std::vector<SuggestedTask> tasks, std::string_view summary);
std::vector<SuggestedTask> filterTasksAgainstPrevious(std::vector<SuggestedTask> tasks,
                                                      const std::vector<SuggestedTask>& previous);
std::vector<std::string> splitSentences(std::string_view text);
bool isSemanticallyTooSimilar(std::string_view a, std::string_view b);
std::set<std::string> significantWords(std::string_view text);
std::string stemWord(std::string_view word);

}  // namespace vorlan::suggestedtasks
