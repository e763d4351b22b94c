// Saved conversations for the desktop's tests, written by the session
// store's own engine (index entry, metadata and context.json), as a run
// leaves them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/events/event_bus.h"
#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "agentfs/agentfs.h"
#include "base/clock.h"
#include "context/context.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {

inline constexpr base::TimePoint kSavedSessionStart{std::chrono::seconds(1735800000)};

// The window as a run left it, run for 90 s from start in cwd; the
// session's folder.
inline std::string SaveWindow(const std::string& id, const std::string& cwd, const std::string& title,
                              agent::Window window, base::TimePoint start = kSavedSessionStart) {
  auto ctx = context::NewContext();
  ctx->WithSessionID(id).WithStartTime(start).WithCWD(cwd);
  auto engine = telemetry::sessionpersist::New(ctx, std::make_shared<agent::EventBus>(),
                                               std::make_shared<base::FakeClock>(start + std::chrono::seconds(90)));
  agent::WindowSavePayload p;
  p.Turn = 1;
  p.Model = "gpt-test";
  p.SessionTitle = title;
  p.Window = std::move(window);
  engine->PersistNow(agent::Share(std::move(p)));
  engine->Close();
  return agentfs::CliSessionDir(id, start);
}

// A user message and the answer "Done." (then extra).
inline std::string SaveSession(const std::string& id, const std::string& cwd, const std::string& title,
                               const std::string& user_text, base::TimePoint start = kSavedSessionStart,
                               std::vector<agent::WindowItem> extra = {}) {
  agent::Window window = {agent::WindowItem::Built(base::OrderedJson{{"role", "user"}, {"content", user_text}}),
                          agent::WindowItem::Built(base::OrderedJson{{"role", "assistant"}, {"content", "Done."}})};
  for (auto& e : extra) window.push_back(std::move(e));
  return SaveWindow(id, cwd, title, std::move(window), start);
}

}  // namespace vorlan::desktop::app
