// The three capture tools and the tail they share.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "agentfs/agentfs.h"
#include "base/file_io.h"
#include "base/vfs.h"
#include "computeruse/capture.h"
#include "computeruse/handlers.h"
#include "computeruse/tool.h"
#include "glimt/window/window.h"
#include "tools/args.h"

namespace vorlan::computeruse {

namespace {

struct captureScreenArgs {
  int64_t region_x = 0;
  int64_t region_y = 0;
  int64_t region_width = 0;
  int64_t region_height = 0;
  static constexpr auto kArgFields = std::make_tuple(
      tools::Arg("region_x,optional", &captureScreenArgs::region_x),
      tools::Arg("region_y,optional", &captureScreenArgs::region_y),
      tools::Arg("region_width,optional", &captureScreenArgs::region_width),
      tools::Arg("region_height,optional", &captureScreenArgs::region_height));
};

struct captureWindowArgs {
  uint64_t handle = 0;
  static constexpr auto kArgFields = std::make_tuple(tools::Arg("handle", &captureWindowArgs::handle));
};

base::Error wrapped(const char* what, const base::Error& cause) { return base::Error(what, cause); }

// The grab written as the delivered PNG. A failure to write the image as
// grabbed is the capture's (captureFailed wraps it); a failure to write the
// shrunk one is the downscale's.
base::Result<Delivery> deliver(const glimt::shared::Image& img, const std::string& path,
                               const char* captureFailed) {
  const bool shrinks = planDeliveredSize(img.Width, img.Height, kMaxDeliveredWidth,
                                         kMaxDeliveredHeight) != Size{img.Width, img.Height};
  auto d = deliverImage(img, path, kMaxDeliveredWidth, kMaxDeliveredHeight);
  if (!d) return base::Fail(shrinks ? d.error() : wrapped(captureFailed, d.error()));
  return d;
}

}  // namespace

base::Result<std::string> Tool::capturePath(const std::string& name) {
  auto dir = ensureArtifactDir();
  if (!dir) return base::Fail(dir.error());
  if (!name.empty()) return *dir + "/" + name;
  // Strictly increasing across the process, so two captures in the same
  // nanosecond (parallel calls) never share a file.
  static std::atomic<int64_t> last{0};
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  int64_t prev = last.load();
  while (true) {
    const int64_t next = std::max(ns, prev + 1);
    if (last.compare_exchange_weak(prev, next)) {
      ns = next;
      break;
    }
  }
  return *dir + "/capture_" + std::to_string(ns) + ".png";
}

void Tool::debugSaveScreenshot(const std::string& bytes, const std::string& label) {
  if (!context::DebugMode(appContext_)) return;
  const std::string dir = agentfs::VorlanHome() + "/screenshots";
  if (!base::NewOsFs()->MkdirAll(dir, 0755)) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return;
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local) == 0) return;
  const std::string path = dir + "/" + sanitizeScreenshotLabel(label) + "_" + stamp + ".png";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)base::WriteAll(fd, bytes, path);
  ::close(fd);
}

base::Result<tools::Json> Tool::finishScreenshotResult(const std::string& path, int64_t offsetX,
                                                       int64_t offsetY, int64_t regionW,
                                                       int64_t regionH, Size captured,
                                                       Size delivered, const std::string& label) {
  const CaptureResult record = buildCaptureResult(path, "Captured " + label, {offsetX, offsetY},
                                                  {regionW, regionH}, captured, delivered);
  if (auto r = writeCaptureMetadata(record); !r) return base::Fail(r.error());
  auto bytes = base::ReadWholeFile(path);
  if (!bytes) return base::Fail(bytes.error());
  debugSaveScreenshot(*bytes, label);
  auto uri = imageDataURI(path);
  if (!uri) return base::Fail(uri.error());
  base::OrderedJson out;
  out["data_uri"] = std::move(*uri);
  out["capture_instruction_text"] = captureInstructionText(record);
  out["path"] = record.Path;
  out["offset"] = ToJson(record.Offset);
  out["scale"] = ToJson(record.DeliveredScale);
  out["original_size"] = ToJson(record.OriginalSize);
  out["delivered_size"] = ToJson(record.DeliveredSize);
  return tools::Json::parse(out.dump());
}

base::Result<tools::Json> execCaptureScreen(Tool& tool, const std::string&, const tools::Json& args) {
  captureScreenArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  const base::Context ctx = tool.CallContext();
  auto nut = tool.initNut();
  auto path = tool.capturePath("");
  if (!path) return base::Fail(path.error());
  auto width = nut->Screen->Width(ctx);
  if (!width) return base::Fail(wrapped("failed to get screen width", width.error()));
  auto height = nut->Screen->Height(ctx);
  if (!height) return base::Fail(wrapped("failed to get screen height", height.error()));
  int64_t ox = 0, oy = 0, rw = *width, rh = *height;
  base::Result<glimt::shared::Image> shot;
  // A region is always in screen coordinates, whatever coordinate space is
  // active.
  if (a.region_width > 0 && a.region_height > 0) {
    ox = a.region_x;
    oy = a.region_y;
    rw = a.region_width;
    rh = a.region_height;
    shot = nut->Screen->GrabRegion(ctx, {ox, oy, rw, rh});
  } else {
    shot = nut->Screen->Grab(ctx);
  }
  if (!shot) return base::Fail(wrapped("screen capture failed", shot.error()));
  auto delivery = deliver(*shot, *path, "screen capture failed");
  if (!delivery) return base::Fail(delivery.error());
  return tool.finishScreenshotResult(*path, ox, oy, rw, rh, delivery->Captured,
                                     delivery->Delivered, "desktop");
}

base::Result<tools::Json> execCaptureActiveWindow(Tool& tool, const std::string&, const tools::Json&) {
  const base::Context ctx = tool.CallContext();
  auto nut = tool.initNut();
  auto active = glimt::window::GetActiveWindow(ctx, nut->Registry);
  if (!active) return base::Fail(wrapped("failed to get active window", active.error()));
  auto summary = windowSummaryFromGlimt(ctx, *active);
  if (!summary) return base::Fail(summary.error());
  auto path = tool.capturePath("");
  if (!path) return base::Fail(path.error());
  const auto& r = summary->Region;
  auto shot = nut->Screen->GrabRegion(ctx, r);
  if (!shot) return base::Fail(wrapped("window capture failed", shot.error()));
  auto delivery = deliver(*shot, *path, "window capture failed");
  if (!delivery) return base::Fail(delivery.error());
  auto out = tool.finishScreenshotResult(*path, r.Left, r.Top, r.Width, r.Height, delivery->Captured,
                                         delivery->Delivered, "app-" + summary->Title);
  if (!out) return out;
  (*out)["app_name"] = summary->Title;
  return out;
}

base::Result<tools::Json> execCaptureWindow(Tool& tool, const std::string&, const tools::Json& args) {
  captureWindowArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  const base::Context ctx = tool.CallContext();
  auto nut = tool.initNut();
  glimt::window::Window w(nut->Registry, a.handle);
  auto summary = windowSummaryFromGlimt(ctx, w);
  if (!summary) return base::Fail(wrapped("failed to get window info", summary.error()));
  auto path = tool.capturePath("");
  if (!path) return base::Fail(path.error());
  const auto& r = summary->Region;
  auto shot = nut->Screen->GrabRegion(ctx, r);
  if (!shot) return base::Fail(wrapped("window capture failed", shot.error()));
  auto delivery = deliver(*shot, *path, "window capture failed");
  if (!delivery) return base::Fail(delivery.error());
  return tool.finishScreenshotResult(*path, r.Left, r.Top, r.Width, r.Height, delivery->Captured,
                                     delivery->Delivered, "window-" + summary->Title);
}

}  // namespace vorlan::computeruse
