#include "agent/session_title.h"

#include <thread>
#include <utility>

#include "agent/attached_files.h"
#include "agent/events/event_bus.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "prompts/commit_naming.h"

namespace vorlan::agent {
namespace {

// Byte offset just past the first n code points of s (invalid bytes count as
// one each), or s.size() when s is shorter.
size_t prefixBytes(std::string_view s, int n) {
  size_t i = 0;
  for (int count = 0; count < n && i < s.size(); ++count) {
    size_t size = 0;
    base::DecodeRuneUTF8(s, i, &size);
    i += size == 0 ? 1 : size;
  }
  return i;
}

}  // namespace

std::string truncateTitle(std::string_view text, int maxChars) {
  std::string t = base::TrimSpace(text);
  if (t.empty() || maxChars <= 0) return "";
  if (prefixBytes(t, maxChars) == t.size()) return t;
  if (maxChars == 1) return t.substr(0, prefixBytes(t, 1));
  std::string out = base::TrimSpace(std::string_view(t).substr(0, prefixBytes(t, maxChars - 1)));
  out += "\u2026";
  return out;
}

}  // namespace vorlan::agent

namespace vorlan::agent {

SessionTitles::SessionTitles(SessionTitlesHost host) : host_(std::move(host)) {}

std::string SessionTitles::SessionTitle() const {
  std::lock_guard lock(mu_);
  return title_;
}

void SessionTitles::SetSessionTitle(const std::string& title) {
  {
    std::lock_guard lock(mu_);
    chosen_ = true;
  }
  setSessionTitle(base::TrimSpace(title));
}

void SessionTitles::setSessionTitle(const std::string& title) {
  {
    std::lock_guard lock(mu_);
    title_ = title;
  }
  // Announced outside the lock so a listener may read the title back.
  if (auto bus = host_.bus ? host_.bus() : nullptr) bus->EmitSessionTitleUpdated(base::Context::Background(), title);
}

void SessionTitles::Reset() {
  {
    // A new conversation is named anew.
    std::lock_guard lock(mu_);
    chosen_ = false;
  }
  setSessionTitle("");
}

std::string SessionTitles::generateSessionTitle(const base::Context& ctx, const std::string& prompt) const {
  // The user's own words name the session, not the list of files they
  // attached (a message of files alone is named after them).
  const AttachedText said = SplitAttachedFiles(prompt);
  std::string trimmed = base::TrimSpace(said.text);
  if (trimmed.empty()) {
    for (const std::string& file : said.files) trimmed += (trimmed.empty() ? "" : ", ") + base::PathBase(file);
  }
  if (trimmed.empty()) return "";
  // The entry's typed render; an injected renderer gets the same record as
  // its variables map.
  base::Result<std::string> rendered = std::string();
  if (renderer_) {
    base::OrderedJson vars = base::OrderedJson::object();
    vars["userPrompt"] = trimmed;
    rendered = renderer_("sessionNaming", vars);
  } else {
    rendered = prompts::sessionNaming::Render({trimmed});
  }
  if (rendered && generator_) {
    auto title = generator_(ctx, base::TrimSpace(*rendered), trimmed);
    if (title && !base::TrimSpace(*title).empty()) return truncateTitle(*title, kSessionTitleMaxChars);
  }
  // Any failure names the session after its first prompt; nothing is reported.
  return truncateTitle(trimmed, kSessionTitleMaxChars);
}

void SessionTitles::applyGeneratedSessionTitle(const base::Context& ctx, const std::string& prompt) {
  const std::string title = generateSessionTitle(ctx, prompt);
  {
    std::lock_guard lock(mu_);
    if (chosen_) return;
  }
  setSessionTitle(title);
}

void SessionTitles::StartForPrompt(const base::Context& ctx, const std::string& prompt) {
  if (task_) {
    task_(ctx, prompt);
    return;
  }
  std::shared_ptr<const void> owner = host_.holdOwner ? host_.holdOwner() : nullptr;
  if (!owner) return;
  // Not joined: the task holds the owner until the title is set, then
  // counts itself out; the agent's owner waits for it (WaitSessionTitle).
  std::shared_ptr<WaitGroup> tasks = tasks_;
  tasks->Add();
  std::thread([this, owner = std::move(owner), tasks = std::move(tasks), ctx, prompt]() mutable {
    {
      std::shared_ptr<const void> held = std::move(owner);
      applyGeneratedSessionTitle(ctx, prompt);
    }
    tasks->Done();
  }).detach();
}

bool SessionTitles::WaitSessionTitle(const base::Context& ctx) { return tasks_->Wait(ctx); }

void SessionTitles::SetRenderer(Renderer render) { renderer_ = std::move(render); }
void SessionTitles::SetGenerator(Generator generate) { generator_ = std::move(generate); }
void SessionTitles::SetTask(Task task) { task_ = std::move(task); }

}  // namespace vorlan::agent
