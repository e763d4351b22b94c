// Session titles: the short text naming a conversation.
//
// truncateTitle is pure and safe from any thread.
//
// SessionTitles owns a session's title: the text, whether the user chose it
// (a generated title arriving later never replaces the user's), the title
// task of a new conversation and the wait group of the tasks still running.
// What it needs of the agent comes at construction (SessionTitlesHost): the
// bus the title is announced on and a holder that keeps the agent alive
// while a title task runs, since the generator's model call is the agent's.
//
// Locks: mu guards the title and the chosen flag; it is never held while a
// title is announced (a listener may read the title back) nor while the
// generator runs. The renderer, the generator and the task are set while
// the agent is being built or between runs, never beside a run.
//
// Threads: each generated title runs on a thread of its own that holds the
// owner and the wait group, and counts itself out after letting the owner
// go; the agent's owner waits for them (WaitSessionTitle).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// The title request itself is a side naming call (agent/side_naming.h).
#include "agent/side_naming.h"
#include "agent/tool_batch.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::agent {

class EventBus;

// Longest title the engine makes from a prompt or a model's answer.
inline constexpr int kSessionTitleMaxChars = 64;

// text trimmed and cut to at most maxChars Unicode code points; a cut text
// keeps maxChars - 1 of them, trimmed again, followed by "…". A maximum of 1
// keeps the first character alone; 0 or less, or a blank text, gives "".
std::string truncateTitle(std::string_view text, int maxChars);

// What the titles need of the session they name.
struct SessionTitlesHost {
  // The bus a title is announced on, read at each announcement; null: none.
  std::function<std::shared_ptr<EventBus>()> bus;
  // Holds whatever the generator reaches for as long as a title task runs;
  // null when that is already gone (no task starts then).
  std::function<std::shared_ptr<const void>()> holdOwner;
};

class SessionTitles {
 public:
  // Title generation's two steps: the catalogue render and the model call.
  using Renderer = std::function<base::Result<std::string>(std::string_view id, const base::OrderedJson& vars)>;
  using Generator = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& instructions,
                                                            const std::string& prompt)>;
  // The title task of a new conversation, given its first prompt.
  using Task = std::function<void(const base::Context& ctx, const std::string& prompt)>;

  explicit SessionTitles(SessionTitlesHost host);
  SessionTitles(const SessionTitles&) = delete;
  SessionTitles& operator=(const SessionTitles&) = delete;

  // The title, read under mu.
  std::string SessionTitle() const;
  // The user's own title: trimmed, then set as setSessionTitle does; no
  // generated title replaces it.
  void SetSessionTitle(const std::string& title);
  // Stores the title as given and announces it on the bus after the lock
  // is released, on every set (also when empty or unchanged).
  void setSessionTitle(const std::string& title);
  // A new conversation: the title emptied (and announced), and named anew.
  void Reset();

  // The title for a first prompt: the model's, else the prompt itself.
  std::string generateSessionTitle(const base::Context& ctx, const std::string& prompt) const;
  // generateSessionTitle's title set as the session's, unless the user has
  // named the session meanwhile.
  void applyGeneratedSessionTitle(const base::Context& ctx, const std::string& prompt);
  // A new conversation's first prompt: the task when one is set, else
  // applyGeneratedSessionTitle on a thread of its own.
  void StartForPrompt(const base::Context& ctx, const std::string& prompt);
  // Waits for the title tasks still running (each has set its title, and
  // announced it, by then); false when ctx ended first.
  bool WaitSessionTitle(const base::Context& ctx);

  // Null: the prompt catalogue.
  void SetRenderer(Renderer render);
  // Null: the prompt itself names the session.
  void SetGenerator(Generator generate);
  // Null: the generated title on a thread of its own; a task that does
  // nothing leaves the session unnamed.
  void SetTask(Task task);

 private:
  const SessionTitlesHost host_;
  Renderer renderer_;
  Generator generator_;
  Task task_;
  std::shared_ptr<WaitGroup> tasks_ = std::make_shared<WaitGroup>();

  mutable std::mutex mu_;
  std::string title_;    // guarded by mu_
  bool chosen_ = false;  // guarded by mu_
};

}  // namespace vorlan::agent
