// Screen captures for the model: the pieces of the three capture tools.
//
// A capture is written as a PNG into the capture folder, shrunk in place to
// fit kMaxDeliveredWidth x kMaxDeliveredHeight (nearest neighbour), described
// by a compact JSON sidecar "<path>.json" (0644) and answered as a data URI
// with a text telling the model how delivered pixels map back to screen
// coordinates. Nothing removes the files.
//
// Threads: none. The functions touch only their arguments and the files
// named; concurrent captures write files of their own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "glimt/shared/shared.h"

namespace vorlan::computeruse {

inline constexpr int64_t kMaxDeliveredWidth = 1280;
inline constexpr int64_t kMaxDeliveredHeight = 800;

struct Point {
  int64_t X = 0;
  int64_t Y = 0;
  bool operator==(const Point&) const = default;
};
struct Scale {
  double X = 0;
  double Y = 0;
  bool operator==(const Scale&) const = default;
};
struct Size {
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const Size&) const = default;
};

struct CaptureResult {
  std::string Path;
  std::string Message;
  Point Offset;
  Scale DeliveredScale;  // "scale": delivered pixels per screen coordinate
  Size OriginalSize;
  Size DeliveredSize;
  Scale OriginalScale;  // captured pixels per screen coordinate
};

base::OrderedJson ToJson(Point p);
base::OrderedJson ToJson(Scale s);
base::OrderedJson ToJson(Size s);
// The sidecar's form: path, message, offset, scale, original_size,
// delivered_size, original_scale.
base::OrderedJson ToJson(const CaptureResult& r);

// Width and height from the file's header only (PNG); other formats the
// reader knows are decoded whole.
base::Result<Size> captureImageSize(const std::string& path);
// Fits w x h into the limits keeping the aspect ratio, sizes floored and at
// least 1; a limit of 0 or less does not apply.
Size planDeliveredSize(int64_t w, int64_t h, int64_t maxW, int64_t maxH);

// 8-bit non-premultiplied RGBA rows of Width x 4 bytes.
struct RGBAImage {
  int64_t Width = 0;
  int64_t Height = 0;
  std::vector<uint8_t> Pix;
};
RGBAImage resizeNearestNeighbor(const RGBAImage& src, int64_t w, int64_t h);
// The same from a captured image in any channel layout and colour order:
// one source lookup and one colour conversion per target pixel.
RGBAImage resizeNearestNeighbor(const glimt::shared::Image& src, int64_t w, int64_t h);
// Writes a grabbed image to path as PNG, shrunk first when it exceeds the
// limits; the delivered size. Only the delivered image is ever encoded.
struct Delivery {
  Size Captured;
  Size Delivered;
};
base::Result<Delivery> deliverImage(const glimt::shared::Image& img, const std::string& path,
                                    int64_t maxW, int64_t maxH);
// Decodes path, resizes it and rewrites the same path as PNG.
base::Result<void> resizeImage(const std::string& path, int64_t w, int64_t h);
// The delivered size; the file is rewritten only when the plan differs.
base::Result<Size> maybeDownscale(const std::string& path, int64_t w, int64_t h, int64_t maxW,
                                  int64_t maxH);

Scale computeDeliveredScale(Scale original, Size originalSize, Size delivered);
CaptureResult normalizeCaptureResult(CaptureResult r);
CaptureResult buildCaptureResult(std::string path, std::string message, Point offset,
                                 Size region, Size captured, Size delivered);
base::Result<void> writeCaptureMetadata(const CaptureResult& r);
// The sidecar of capturePath, normalised; a blank stored path takes
// capturePath.
base::Result<CaptureResult> readCaptureMetadata(const std::string& capturePath);

// "image/png" ... by the extension after the last dot of the file name.
std::string mimeTypeForPath(const std::string& path);
base::Result<std::string> imageDataURI(const std::string& path);
std::string captureInstructionText(const CaptureResult& r);
// Every code point that is not an ASCII letter, digit, "_" or "-" becomes
// one "_"; empty gives "screenshot".
std::string sanitizeScreenshotLabel(const std::string& label);

}  // namespace vorlan::computeruse
