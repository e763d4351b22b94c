// The runs of a thread that failed, kept in "run_failures.json" of its
// session folder. The engine's saved conversation is what the model reads
// next: a failed prompt that nothing answered is taken back out of it (the
// model never hears of it), and a failure leaves no item of its own. So a
// thread read back after a restart would show a half-streamed sentence as
// the answer and lose the prompt that failed. Each record says where in the
// conversation the run ended and whether its prompt is still in it; the
// timeline puts the failure (and a prompt taken out) back in its place, and
// trying the turn again knows what of it the conversation holds.
//
// Threads: every read and write of a folder's file is serialised by one
// lock inside this file; the functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorlan::agent {
struct WindowSavePayload;
}

namespace vorlan::desktop::app {

struct ThreadTimelineItem;

inline constexpr std::string_view kRunFailuresFile = "run_failures.json";

struct runFailure {
  size_t after = 0;     // the conversation's length when the run ended
  bool kept = false;    // the run's prompt is in the conversation
  std::string prompt;   // the message sent, attached files and all
  std::string error;    // the run's error as the engine gave it
  int64_t atMs = 0;     // when the run ended (ms since the epoch); 0 when not known
  bool operator==(const runFailure&) const = default;
};

// The conversation as a run found it: whether a run left it exactly so
// tells that the engine took the run's prompt back out.
struct windowMark {
  size_t length = 0;
  std::string last;  // the last item's JSON
  bool operator==(const windowMark&) const = default;
};
windowMark markOf(const agent::WindowSavePayload& payload);

// The records of folder in the order the runs ended; none for a blank
// folder or a missing or unreadable file.
std::vector<runFailure> LoadRunFailures(const std::string& folder);
base::Result<void> AppendRunFailure(const std::string& folder, const runFailure& failure);

// What trying the latest turn again takes out of a conversation of length
// items: the latest record when it is the thread's latest turn and its
// prompt is not in the conversation (nothing of the conversation goes);
// otherwise the turn goes from the conversation (PopLastTurn) and every
// record past its new end with it. TakeLatestTurn rewrites the file and
// says which it is: true when the conversation keeps all its items.
base::Result<bool> TakeLatestTurn(const std::string& folder, size_t length);
// After the conversation was cut to length items: the records past it go.
base::Result<void> ForgetRunFailuresPast(const std::string& folder, size_t length);

// Puts each failure on a thread's timeline: items holds the conversation's
// items, from[i] the window index items[i] came from, length the window's
// size. A failure goes after the items of the runs before it ends, with its
// prompt before it when the conversation no longer holds that; a record
// past the window's end (the conversation was cut since) is left out.
void placeRunFailures(std::vector<ThreadTimelineItem>& items, const std::vector<size_t>& from, size_t length,
                      const std::vector<runFailure>& failures);

}  // namespace vorlan::desktop::app
