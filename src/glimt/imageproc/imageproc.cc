/*
 * Decodes single pixels from raw image buffers and builds colour and window searches. Processor
 * passes one point straight to colorAt, while ColorFinder runs colorAt over the whole haystack and
 * converts each hit with logicalPoint. WindowFinder takes handles from its provider, then reads
 * each title and keeps the matches. In both finders FindMatch runs the complete FindMatches and
 * takes the first entry, turning an empty list into an error.
 */
#include "glimt/imageproc/imageproc.h"

#include <cmath>
#include <string>
#include <utility>

namespace vorlan::glimt::imageproc {

// Callers can recognise these with Is; colorAt wraps the first one so that this still works when
// the channel count is added to the message.
const base::Error kErrUnsupportedChannelLayout("unsupported image channel layout");
const base::Error kErrImageFinderUnavailable("image finder unavailable");
const base::Error kErrTextFinderUnavailable("text finder unavailable");
const base::Error kErrWindowFinderUnavailable("window finder unavailable");

base::Result<shared::RGBA> colorAt(const shared::Image& img, shared::Point p) {
  if (p.X < 0 || p.Y < 0 || p.X >= img.Width || p.Y >= img.Height) {
    return base::Fail(base::Error("image point out of bounds"));
  }
  const int64_t stride = img.ByteWidth != 0 ? img.ByteWidth : img.Width * img.Channels;
  // Byte index of the pixel's first channel. In a 2x2 image with 4 channels and a ByteWidth of 8,
  // point (1, 1) gives 8 + 4 = 12, so the buffer needs at least 16 bytes.
  const int64_t offset = p.Y * stride + p.X * img.Channels;
  if (offset < 0 || img.Channels < 0 ||
      offset + img.Channels > static_cast<int64_t>(img.Data.size())) {
    return base::Fail(base::Error::Format("image data too short for point {}", p.String()));
  }
  if (img.Channels != 3 && img.Channels != 4) {
    return base::Fail(base::Error::Wrapped(
        fmt::format("{}: {}", kErrUnsupportedChannelLayout.Message(), img.Channels),
        kErrUnsupportedChannelLayout));
  }
  if (img.ColorMode != shared::ColorMode::BGR && img.ColorMode != shared::ColorMode::RGB) {
    return base::Fail(
        base::Error::Format("unsupported color mode: {}", shared::String(img.ColorMode)));
  }
  const uint8_t* px = img.Data.data() + offset;
  // Without a fourth channel the pixel counts as opaque, so a search for a colour with any other
  // alpha finds nothing in a three-channel image.
  const uint8_t a = img.Channels == 4 ? px[3] : 255;
  if (img.ColorMode == shared::ColorMode::BGR) return shared::RGBA{px[2], px[1], px[0], a};
  return shared::RGBA{px[0], px[1], px[2], a};
}

shared::Point logicalPoint(int64_t x, int64_t y, double scale_x, double scale_y) {
  // Dividing by a zero scale would give infinity or NaN, which has no valid conversion to int64_t.
  if (scale_x == 0) scale_x = 1;
  if (scale_y == 0) scale_y = 1;
  return {static_cast<int64_t>(std::round(static_cast<double>(x) / scale_x)),
          static_cast<int64_t>(std::round(static_cast<double>(y) / scale_y))};
}

base::Result<shared::RGBA> Processor::ColorAt(const base::Context& ctx, const shared::Image& image,
                                              shared::Point location) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  return colorAt(image, location);
}

base::Result<std::vector<shared::MatchResult<shared::Point>>> ColorFinder::FindMatches(
    const base::Context& ctx, const shared::MatchRequest<shared::ColorQuery>& request) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::vector<shared::MatchResult<shared::Point>> out;
  // This returns before the haystack is read, so even a truncated image gives an empty list here,
  // not an error.
  if (request.Confidence && *request.Confidence > 1) return out;
  const shared::Image& hay = request.Haystack;
  const shared::RGBA want = request.Needle.By.Color;
  for (int64_t y = 0; y < hay.Height; ++y) {
    // The context is read once per row, and stands for every pixel of it:
    // a row is short enough that this is as prompt as a look per pixel.
    if (auto err = ctx.Err()) return base::Fail(*err);
    for (int64_t x = 0; x < hay.Width; ++x) {
      // colorAt repeats its checks for each pixel, so a short buffer fails at the first pixel it
      // lacks, and the matches gathered up to then are dropped.
      auto c = colorAt(hay, {x, y});
      if (!c) return base::Fail(c.error());
      if (*c == want) {
        // Confidence is 1.0 because only exact equality gets here. Results are not merged: at a
        // scale of 2, pixels 1 and 2 give 0.5 and 1, which both become logical x 1, and both are
        // listed.
        out.push_back({1.0, logicalPoint(x, y, hay.PixelDensity.ScaleX, hay.PixelDensity.ScaleY),
                       std::nullopt});
      }
    }
  }
  return out;
}

base::Result<shared::MatchResult<shared::Point>> ColorFinder::FindMatch(
    const base::Context& ctx, const shared::MatchRequest<shared::ColorQuery>& request) {
  // The whole image is scanned even if the first pixel matches, so an error in a later row wins
  // over an earlier match.
  auto all = FindMatches(ctx, request);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return base::Fail(base::Error("color match not found"));
  return all->front();
}

base::Result<std::vector<shared::WindowHandle>> WindowFinder::FindMatches(
    const base::Context& ctx, const shared::WindowQuery& query) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  // A finder may be built with a null provider; each search then fails with this error.
  if (!windows_) return base::Fail(kErrWindowFinderUnavailable);
  auto handles = windows_->GetWindows(ctx);
  if (!handles) return base::Fail(handles.error());
  std::vector<shared::WindowHandle> kept;
  for (auto h : *handles) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto title = windows_->GetWindowTitle(ctx, h);
    // One title that cannot be read fails the whole search, including for windows already kept.
    if (!title) return base::Fail(title.error());
    if (query.By.Title.Match(*title)) kept.push_back(h);
  }
  return kept;
}

base::Result<shared::WindowHandle> WindowFinder::FindMatch(const base::Context& ctx,
                                                           const shared::WindowQuery& query) {
  auto all = FindMatches(ctx, query);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return base::Fail(base::Error("window match not found"));
  // The first match in the order the provider listed the windows.
  return all->front();
}

// These finders ignore both arguments, so an ended context gets the same fixed error as a live
// one.
base::Result<shared::MatchResult<shared::Region>> UnavailableImageFinder::FindMatch(
    const base::Context&, const shared::MatchRequest<shared::Image>&) {
  return base::Fail(kErrImageFinderUnavailable);
}
base::Result<std::vector<shared::MatchResult<shared::Region>>> UnavailableImageFinder::FindMatches(
    const base::Context&, const shared::MatchRequest<shared::Image>&) {
  return base::Fail(kErrImageFinderUnavailable);
}
base::Result<shared::MatchResult<shared::Region>> UnavailableTextFinder::FindMatch(
    const base::Context&, const shared::MatchRequest<shared::TextQuery>&) {
  return base::Fail(kErrTextFinderUnavailable);
}
base::Result<std::vector<shared::MatchResult<shared::Region>>> UnavailableTextFinder::FindMatches(
    const base::Context&, const shared::MatchRequest<shared::TextQuery>&) {
  return base::Fail(kErrTextFinderUnavailable);
}
base::Result<shared::WindowHandle> UnavailableWindowFinder::FindMatch(const base::Context&,
                                                                      const shared::WindowQuery&) {
  // The same error as a WindowFinder with a null provider, so one Is check covers both cases.
  return base::Fail(kErrWindowFinderUnavailable);
}
base::Result<std::vector<shared::WindowHandle>> UnavailableWindowFinder::FindMatches(
    const base::Context&, const shared::WindowQuery&) {
  return base::Fail(kErrWindowFinderUnavailable);
}

}  // namespace vorlan::glimt::imageproc
