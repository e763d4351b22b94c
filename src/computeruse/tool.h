// The desktop-control tool family: 45 function tools named "os_*" over the
// desktop-automation library (glimt). Definitions, Has and Exec follow the
// tools::Tool contract; the handler table and the definitions list are built
// once per process and shared by every tool value.
//
// What a tool creates lazily, each once: the automation root (NewDefault,
// which reaches the display on its first native call), the tool's own
// clipboard provider and the capture folder <VorlanHome>/captures (0755; a
// failed creation is not remembered, so the next capture tries again). A
// tool that is built and never used opens no display and makes no folder.
//
// The root's keyboard is paced for typing at a person's fast pace rather
// than the library's 300 ms a key: kKeyboardPace before each character or
// key action, which the controller also hands the native provider (it pauses
// as long after each), so a character takes about 30 ms, 30 or more a
// second, where the display's key map has it (one the shim has to lend a key
// code for takes 200 ms more).
//
// Captures (capture.h) are written under the agent home, never into the
// workspace: "captures" for every delivered image and its JSON sidecar, and
// "screenshots" for the debug copies when the runtime context has debug
// mode on. Nothing removes them.
//
// The handlers: captures in handlers_capture.cc, the coordinate-space,
// screen, pointer and keyboard tools in handlers_input.cc (unknown key and
// button names refused before anything is sent, image points translated
// through the capture's sidecar, pointer targets off the screen clamped to
// it and the result saying so), the window, wait, clipboard and
// accessibility tools in handlers_window.cc.
//
// Threads: the engine may run several calls of one tool at once. Each call
// reads its own cancellation context (tools::ToolBase keeps one per call
// thread, so cancelling one call never cancels another). mu_ guards only the
// three lazy creations and is held while they run; coordMu_ guards the
// coordinate-space state, which a handler reads once per call (a switch
// replaces it whole, so a call never sees half of one). Native work
// runs on the calling thread outside both locks. The two locks are never
// held together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "computeruse/capture.h"
#include "context/context.h"
#include "glimt/glimt.h"
#include "glimt/provider/provider.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::computeruse {

// (tool name, permission type) -> whether to retry. Stored for the engine;
// no handler here calls it.
using PermissionRetryFunc = std::function<bool(const std::string&, const std::string&)>;

struct WindowSummary {
  uint64_t Handle = 0;
  std::string Title;
  glimt::shared::Region Region;
};

// "screen": absolute screen coordinates; "window": relative to Window's
// top-left corner.
struct CoordinateState {
  std::string Mode = "screen";
  std::optional<WindowSummary> Window;
};

inline constexpr base::Duration kKeyboardPace = std::chrono::milliseconds(15);

class Tool;
using Option = std::function<void(Tool&)>;
Option WithPermissionRetryFunc(PermissionRetryFunc fn);

class Tool final : public tools::EffectsDeclaringTool, public tools::ToolBase {
 public:
  // appContext may be null; it is read only for its debug-mode switch.
  explicit Tool(context::AppContextPtr appContext);

  std::vector<tools::ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<tools::ToolEffects> DeclaredEffects(const std::string& name) override;
  // "unknown tool: <name>" for a name outside the 45.
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override;

  const PermissionRetryFunc& permissionRetryFunc() const { return permissionRetry_; }
  const context::AppContextPtr& appContext() const { return appContext_; }

  // The lazily made resources; each is made once even when calls race.
  std::shared_ptr<glimt::Nut> initNut();
  base::Result<std::shared_ptr<glimt::provider::ClipboardProvider>> initClipboard();
  base::Result<std::string> ensureArtifactDir();

  // A path in the capture folder: name, or "capture_<unix ns>.png" when
  // name is empty.
  base::Result<std::string> capturePath(const std::string& name);
  // In debug mode only, a copy of bytes as
  // <VorlanHome>/screenshots/<label>_YYYYMMDD_HHMMSS.png (local time); every
  // error here is dropped.
  void debugSaveScreenshot(const std::string& bytes, const std::string& label);
  // The tail every capture tool shares once the delivered image is on disk:
  // the record, the sidecar, the debug copy and the result map. The tools
  // grab in memory and write only the delivered (shrunk) PNG, so the full
  // capture is never encoded.
  base::Result<tools::Json> finishScreenshotResult(const std::string& path, int64_t offsetX,
                                                   int64_t offsetY, int64_t regionW, int64_t regionH,
                                                   Size captured, Size delivered,
                                                   const std::string& label);

  CoordinateState coordinateState() const;
  void setCoordinateState(CoordinateState state);

  // Test seam: the root's maker (NewDefault unless replaced).
  void setNutFactory(std::function<std::shared_ptr<glimt::Nut>()> f);

 private:
  friend Option WithPermissionRetryFunc(PermissionRetryFunc fn);

  const context::AppContextPtr appContext_;
  PermissionRetryFunc permissionRetry_;

  std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<glimt::Nut> nut_;
  std::shared_ptr<glimt::provider::ClipboardProvider> clip_;
  std::string artifactDir_;
  std::function<std::shared_ptr<glimt::Nut>()> nutFactory_;

  mutable std::mutex coordMu_;
  CoordinateState coords_;  // guarded by coordMu_
};

std::shared_ptr<Tool> New(context::AppContextPtr appContext, std::vector<Option> options = {});

}  // namespace vorlan::computeruse
