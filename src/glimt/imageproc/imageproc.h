// Image processing for the desktop-automation library: the colour of one
// pixel (Processor), exact-colour search in a captured image (ColorFinder),
// windows whose title matches (WindowFinder over the window provider), and
// the stand-ins for the image, text and window finders this system does not
// have, which always fail.
//
// Points handed to Processor are image pixels; ColorFinder reports logical
// points (pixels divided by the image's density, halves away from zero).
//
// Threads: none. Nothing here holds mutable state; the window finder is as
// safe as the window provider it reads.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "glimt/provider/provider.h"
#include "glimt/shared/shared.h"

namespace vorlan::glimt::imageproc {

// "unsupported image channel layout", wrapped with the count.
extern const base::Error kErrUnsupportedChannelLayout;
extern const base::Error kErrImageFinderUnavailable;   // "image finder unavailable"
extern const base::Error kErrTextFinderUnavailable;    // "text finder unavailable"
extern const base::Error kErrWindowFinderUnavailable;  // "window finder unavailable"

// The pixel at p of img, in the checks' order: bounds, data length,
// channels, colour mode.
base::Result<shared::RGBA> colorAt(const shared::Image& img, shared::Point p);
// A pixel coordinate as a logical point: divided by the scale (0 counts as
// 1), rounded half away from zero.
shared::Point logicalPoint(int64_t x, int64_t y, double scale_x, double scale_y);

class Processor final : public provider::ImageProcessor {
 public:
  base::Result<shared::RGBA> ColorAt(const base::Context& ctx, const shared::Image& image,
                                     shared::Point location) override;
};

class ColorFinder final : public provider::ColorFinder {
 public:
  base::Result<shared::MatchResult<shared::Point>> FindMatch(
      const base::Context& ctx, const shared::MatchRequest<shared::ColorQuery>& request) override;
  // Every pixel of exactly the needle's colour (alpha included), top row
  // first; a confidence above 1 asks for more than exact and finds nothing.
  base::Result<std::vector<shared::MatchResult<shared::Point>>> FindMatches(
      const base::Context& ctx, const shared::MatchRequest<shared::ColorQuery>& request) override;
};

class WindowFinder final : public provider::WindowFinder {
 public:
  explicit WindowFinder(std::shared_ptr<provider::WindowProvider> windows)
      : windows_(std::move(windows)) {}
  base::Result<shared::WindowHandle> FindMatch(const base::Context& ctx,
                                               const shared::WindowQuery& query) override;
  base::Result<std::vector<shared::WindowHandle>> FindMatches(
      const base::Context& ctx, const shared::WindowQuery& query) override;

 private:
  std::shared_ptr<provider::WindowProvider> windows_;
};

class UnavailableImageFinder final : public provider::ImageFinder {
 public:
  base::Result<shared::MatchResult<shared::Region>> FindMatch(
      const base::Context& ctx, const shared::MatchRequest<shared::Image>& request) override;
  base::Result<std::vector<shared::MatchResult<shared::Region>>> FindMatches(
      const base::Context& ctx, const shared::MatchRequest<shared::Image>& request) override;
};

class UnavailableTextFinder final : public provider::TextFinder {
 public:
  base::Result<shared::MatchResult<shared::Region>> FindMatch(
      const base::Context& ctx, const shared::MatchRequest<shared::TextQuery>& request) override;
  base::Result<std::vector<shared::MatchResult<shared::Region>>> FindMatches(
      const base::Context& ctx, const shared::MatchRequest<shared::TextQuery>& request) override;
};

class UnavailableWindowFinder final : public provider::WindowFinder {
 public:
  base::Result<shared::WindowHandle> FindMatch(const base::Context& ctx,
                                               const shared::WindowQuery& query) override;
  base::Result<std::vector<shared::WindowHandle>> FindMatches(
      const base::Context& ctx, const shared::WindowQuery& query) override;
};

}  // namespace vorlan::glimt::imageproc
