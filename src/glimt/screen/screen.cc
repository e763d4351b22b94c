/*
 * Answers requests about the screen by looking up providers in a shared registry at each call.
 * Captures pass through opaque() before they are returned, stored or searched. An image, text or
 * colour search settles the region, captures it, hands the pixels to the matching finder and
 * shifts the results from capture to screen coordinates. A window search takes no capture and
 * compares each window's own region with the search region instead. WaitFor is a loop around Find,
 * and a Screen's registry pointer and configuration are only read after construction.
 */
#include "glimt/screen/screen.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <utility>

#include "base/gostr.h"
#include "glimt/util/util.h"

namespace vorlan::glimt::screen {

// Only the window branch of Find returns this. Image, text and colour searches hand back whatever
// error their finder gave.
const base::Error kErrScreenMatchNotFound("screen search match not found");

namespace {

// Where the needle is of kind T: its address (null for a null pointer).
template <typename T>
bool needleOf(const std::any& needle, const T*& out) {
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so the three
  // forms can be tried in turn. Here out points into the std::any itself and is valid only as long
  // as the needle is.
  if (const T* v = std::any_cast<T>(&needle)) {
    out = v;
    return true;
  }
  // A stored null pointer still returns true with out set to null. Callers can thus tell a null
  // needle of the right kind from a needle of another kind.
  if (const T* const* p = std::any_cast<const T*>(&needle)) {
    out = *p;
    return true;
  }
  // any_cast matches the held type exactly, so a T* is not found by the const T* test above and
  // needs its own.
  if (T* const* p = std::any_cast<T*>(&needle)) {
    out = *p;
    return true;
  }
  return false;
}

// Readable type name for the unsupported-needle error. An empty std::any has no useful type to
// show and gives "<nil>"; if demangling fails, the raw type name is used.
std::string typeName(const std::any& value) {
  if (!value.has_value()) return "<nil>";
  int status = 0;
  char* name = abi::__cxa_demangle(value.type().name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : value.type().name();
  // __cxa_demangle allocates its result with malloc, so it has to be released with free, after the
  // copy into out. Freeing null is harmless when it failed.
  std::free(name);
  return out;
}

// Only the corner moves, the size stays: a match at (5, 7) in a capture taken at (100, 200)
// becomes (105, 207).
shared::Region moved(shared::Region r, const shared::Region& by) {
  r.Left += by.Left;
  r.Top += by.Top;
  return r;
}

// The screen has no transparency, but a 32-bit capture of a 24-bit X
// display carries its padding byte (0 on most servers) where a four-channel
// image keeps alpha; read as alpha it made every screen pixel transparent,
// so no opaque colour was ever found and stored captures were invisible.
// Captures of the screen are therefore opaque.
void makeOpaque(shared::Image& img) {
  if (img.Channels != 4 || img.Width <= 0 || img.Height <= 0) return;
  // Rows may be padded, so the stated row length wins; zero means tightly packed rows. With Width
  // 3 and ByteWidth 16, row 1 starts at byte 16 and its fourth bytes are at 19, 23 and 27.
  const int64_t stride = img.ByteWidth != 0 ? img.ByteWidth : img.Width * 4;
  const auto size = static_cast<int64_t>(img.Data.size());
  for (int64_t y = 0; y < img.Height; ++y) {
    const int64_t row = y * stride;
    // The size test is made for each pixel, so a buffer shorter than Height rows is filled as far
    // as it goes and never written past its end.
    for (int64_t x = 0; x < img.Width && row + x * 4 + 3 < size; ++x) img.Data[row + x * 4 + 3] = 255;
  }
}

// Lets a grab be wrapped in one expression: a failed capture passes through with its error
// untouched.
base::Result<shared::Image> opaque(base::Result<shared::Image> img) {
  if (img) makeOpaque(*img);
  return img;
}

// std::round ignores the current rounding mode: 2.5 gives 3 and -2.5 gives -3.
int64_t roundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

// The vector must not be empty on success, since front() is taken unchecked. findRegions and
// findColors keep to this when all is false, because they push exactly one match or return an
// error. findAllWindows does not, so Find tests its result for emptiness itself.
template <typename T>
base::Result<T> firstOf(base::Result<std::vector<T>> all) {
  if (!all) return base::Fail(all.error());
  return std::move(all->front());
}

}  // namespace

base::Result<void> validateSearchRegion(shared::Region r, shared::Region screen) {
  if (r.Left < 0 || r.Top < 0) {
    return base::Fail("invalid search region {}: origin must be non-negative", r.String());
  }
  // The size rule below would reject negative sizes too; testing them first gives them their own
  // message.
  if (r.Width < 0 || r.Height < 0) {
    return base::Fail("invalid search region {}: dimensions must be non-negative", r.String());
  }
  if (r.Width < 2 || r.Height < 2) {
    return base::Fail("invalid search region {}: width and height must be at least 2", r.String());
  }
  // Right and bottom edges are exclusive. On a screen 1920 wide, Left 1900 with Width 20 ends at
  // 1920 and passes, while Width 21 ends at 1921 and fails.
  if (r.Left + r.Width > screen.Left + screen.Width || r.Top + r.Height > screen.Top + screen.Height) {
    return base::Fail("invalid search region {}: region must remain within screen bounds {}",
                      r.String(), screen.String());
  }
  return base::Ok();
}

// A null registry is replaced by an empty one, so the methods can dereference registry_ without a
// check and need only handle a failed provider lookup.
Screen::Screen(std::shared_ptr<provider::Registry> registry, Config config)
    : registry_(registry ? std::move(registry) : std::make_shared<provider::Registry>()),
      config_(std::move(config)) {}

base::Result<int64_t> Screen::Width(const base::Context& ctx) const {
  auto s = registry_->Screen();
  if (!s) return base::Fail(s.error());
  return (*s)->ScreenWidth(ctx);
}

base::Result<int64_t> Screen::Height(const base::Context& ctx) const {
  auto s = registry_->Screen();
  if (!s) return base::Fail(s.error());
  return (*s)->ScreenHeight(ctx);
}

base::Result<shared::Image> Screen::Grab(const base::Context& ctx) const {
  auto s = registry_->Screen();
  if (!s) return base::Fail(s.error());
  return opaque((*s)->GrabScreen(ctx));
}

// The region goes to the provider as given; validateSearchRegion is applied to search regions
// only, not here.
base::Result<shared::Image> Screen::GrabRegion(const base::Context& ctx,
                                               shared::Region region) const {
  auto s = registry_->Screen();
  if (!s) return base::Fail(s.error());
  return opaque((*s)->GrabScreenRegion(ctx, region));
}

base::Result<std::string> Screen::writeImage(const base::Context& ctx, const shared::Image& image,
                                             const std::string& path) const {
  auto w = registry_->ImageWriter();
  if (!w) return base::Fail(w.error());
  if (auto r = (*w)->Store(ctx, {image, path}); !r) return base::Fail(r.error());
  return path;
}

// The capture is taken before the image writer is looked up, so a missing writer or a refused path
// is reported only after a successful grab.
base::Result<std::string> Screen::Capture(const base::Context& ctx, const std::string& path) const {
  auto img = Grab(ctx);
  if (!img) return base::Fail(img.error());
  return writeImage(ctx, *img, path);
}

base::Result<std::string> Screen::CaptureRegion(const base::Context& ctx, const std::string& path,
                                                shared::Region region) const {
  auto img = GrabRegion(ctx, region);
  if (!img) return base::Fail(img.error());
  return writeImage(ctx, *img, path);
}

base::Result<shared::RGBA> Screen::colorAtFromFullGrab(const base::Context& ctx,
                                                       shared::Point p) const {
  auto img = Grab(ctx);
  if (!img) return base::Fail(img.error());
  auto proc = registry_->ImageProcessor();
  if (!proc) return base::Fail(proc.error());
  // A density of zero counts as 1. At density 1.5 the logical point (3, 5) becomes (4.5, 7.5) and
  // reads pixel (5, 8).
  const double sx = img->PixelDensity.ScaleX == 0 ? 1 : img->PixelDensity.ScaleX;
  const double sy = img->PixelDensity.ScaleY == 0 ? 1 : img->PixelDensity.ScaleY;
  return (*proc)->ColorAt(ctx, *img,
                          {roundHalfAway(static_cast<double>(p.X) * sx),
                           roundHalfAway(static_cast<double>(p.Y) * sy)});
}

base::Result<shared::RGBA> Screen::ColorAt(const base::Context& ctx, shared::Point p) const {
  // One pixel does not need the whole screen: at density 1 the 1 x 1 grab
  // at p holds exactly the pixel a full capture has at p. Anything else (a
  // point off the screen, another density, a failed small grab) takes the
  // full capture, so answers and errors stay those of the long way.
  auto s = registry_->Screen();
  // The full capture would fail on this same lookup, so returning here gives the same error.
  if (!s) return base::Fail(s.error());
  auto proc = registry_->ImageProcessor();
  // The full capture grabs before it looks up the processor. Going that way keeps the order of
  // errors: a failed grab is reported ahead of a missing processor.
  if (!proc) return colorAtFromFullGrab(ctx, p);
  auto screen = (*s)->ScreenSize(ctx);
  // The screen's right and bottom edges are exclusive. A failed size query is not returned as an
  // error but also leads to the full capture.
  if (screen && p.X >= screen->Left && p.Y >= screen->Top &&
      p.X < screen->Left + screen->Width && p.Y < screen->Top + screen->Height) {
    auto one = opaque((*s)->GrabScreenRegion(ctx, {p.X, p.Y, 1, 1}));
    // At another density the pixel for p would lie at p times the density, so the small grab could
    // hold a different one. A size other than 1 x 1 is turned away for the same reason.
    if (one && one->Width == 1 && one->Height == 1 &&
        (one->PixelDensity.ScaleX == 0 || one->PixelDensity.ScaleX == 1) &&
        (one->PixelDensity.ScaleY == 0 || one->PixelDensity.ScaleY == 1)) {
      return (*proc)->ColorAt(ctx, *one, {0, 0});
    }
  }
  return colorAtFromFullGrab(ctx, p);
}

// Duration and opacity come from the configuration, and the region is returned as it was passed
// in. findRegions uses this for AutoHighlight.
base::Result<shared::Region> Screen::Highlight(const base::Context& ctx,
                                               shared::Region region) const {
  auto s = registry_->Screen();
  if (!s) return base::Fail(s.error());
  if (auto r = (*s)->HighlightScreenRegion(ctx, region, config_.HighlightDuration,
                                           config_.HighlightOpacity);
      !r) {
    return base::Fail(r.error());
  }
  return region;
}

base::Result<Screen::searchArea> Screen::searchRegionAndHaystack(
    const base::Context& ctx, const std::optional<FindOptions>& options, bool capture) const {
  auto s = registry_->Screen();
  if (!s) return base::Fail(s.error());
  auto screen = (*s)->ScreenSize(ctx);
  if (!screen) return base::Fail(screen.error());
  // The whole screen is the default region, and its corner is added to results just like that of a
  // given search region.
  searchArea area{*screen, std::nullopt};
  if (options && options->SearchRegion) {
    if (auto v = validateSearchRegion(*options->SearchRegion, *screen); !v) {
      return base::Fail(v.error());
    }
    area.region = *options->SearchRegion;
  }
  // Window searches pass false, as they compare geometry and need no pixels. Callers that pass
  // true may dereference haystack once this succeeds.
  if (capture) {
    auto hay = opaque((*s)->GrabScreenRegion(ctx, area.region));
    if (!hay) return base::Fail(hay.error());
    area.haystack = std::move(*hay);
  }
  return area;
}

// The getter is a callable because image and text finders are looked up by different registry
// methods; the rest of the search is the same for both needle types.
template <typename Needle, typename FinderGetter>
base::Result<std::vector<shared::Region>> Screen::findRegions(
    const base::Context& ctx, const Needle& needle, const std::optional<FindOptions>& options,
    FinderGetter getter, bool all) const {
  // The finder is looked up first, so a missing one is reported without taking a capture.
  auto finder = getter();
  if (!finder) return base::Fail(finder.error());
  auto area = searchRegionAndHaystack(ctx, options, true);
  if (!area) return base::Fail(area.error());
  shared::MatchRequest<Needle> request;
  // The capture is moved out to avoid copying its pixels. After this only area->region may be
  // used.
  request.Haystack = std::move(*area->haystack);
  request.Needle = needle;
  // The caller's value goes first, then the configured one. findColors differs here and does not
  // read the configuration.
  request.Confidence = options && options->Confidence ? *options->Confidence : config_.Confidence;
  if (options && options->ProviderData.has_value()) request.ProviderData = options->ProviderData;
  std::vector<shared::MatchResult<shared::Region>> matches;
  if (all) {
    auto found = (*finder)->FindMatches(ctx, request);
    if (!found) return base::Fail(found.error());
    matches = std::move(*found);
  } else {
    auto found = (*finder)->FindMatch(ctx, request);
    if (!found) return base::Fail(found.error());
    matches.push_back(std::move(*found));
  }
  std::vector<shared::Region> out;
  for (const auto& m : matches) {
    const shared::Region r = moved(m.Location, area->region);
    // Matches are highlighted one after another as they are converted, and a highlight that fails
    // makes the whole search fail, even though matches were found.
    if (config_.AutoHighlight) {
      if (auto h = Highlight(ctx, r); !h) return base::Fail(h.error());
    }
    out.push_back(r);
  }
  return out;
}

// Follows the same steps as findRegions but yields points, and AutoHighlight has no effect on
// them.
base::Result<std::vector<shared::Point>> Screen::findColors(
    const base::Context& ctx, const shared::ColorQuery& needle,
    const std::optional<FindOptions>& options, bool all) const {
  auto finder = registry_->ColorFinder();
  if (!finder) return base::Fail(finder.error());
  auto area = searchRegionAndHaystack(ctx, options, true);
  if (!area) return base::Fail(area.error());
  shared::MatchRequest<shared::ColorQuery> request;
  request.Haystack = std::move(*area->haystack);
  request.Needle = needle;
  // An exact colour unless the caller asks otherwise.
  request.Confidence = options && options->Confidence ? *options->Confidence : 1.0;
  if (options && options->ProviderData.has_value()) request.ProviderData = options->ProviderData;
  std::vector<shared::MatchResult<shared::Point>> matches;
  if (all) {
    auto found = (*finder)->FindMatches(ctx, request);
    if (!found) return base::Fail(found.error());
    matches = std::move(*found);
  } else {
    auto found = (*finder)->FindMatch(ctx, request);
    if (!found) return base::Fail(found.error());
    matches.push_back(std::move(*found));
  }
  std::vector<shared::Point> out;
  out.reserve(matches.size());
  for (const auto& m : matches) {
    // A hit at pixel (3, 4) of a capture taken at (120, 220) is reported as (123, 224).
    out.push_back({m.Location.X + area->region.Left, m.Location.Y + area->region.Top});
  }
  return out;
}

base::Result<std::vector<window::Window>> Screen::findAllWindows(
    const base::Context& ctx, const shared::WindowQuery& query,
    const std::optional<FindOptions>& options) const {
  auto finder = registry_->WindowFinder();
  if (!finder) return base::Fail(finder.error());
  auto area = searchRegionAndHaystack(ctx, options, false);
  if (!area) return base::Fail(area.error());
  // The finder gets the query alone, so the search region is applied below. Confidence and
  // ProviderData from the options are not used for windows.
  auto handles = (*finder)->FindMatches(ctx, query);
  if (!handles) return base::Fail(handles.error());
  const shared::Region& s = area->region;
  std::vector<window::Window> kept;
  for (auto h : *handles) {
    window::Window w(registry_, h);
    auto r = w.Region(ctx);
    // One window whose region cannot be read fails the whole search instead of being skipped.
    if (!r) return base::Fail(r.error());
    bool keep;
    if (r->Width == 0 || r->Height == 0) {
      // A window without area is judged by its corner, which must lie strictly inside. For the
      // region (0, 0, 100, 100), a corner at (1, 50) is kept and one at (0, 50) is not.
      keep = s.Left < r->Left && r->Left < s.Left + s.Width && s.Top < r->Top &&
             r->Top < s.Top + s.Height;
    } else {
      // Two spans overlap when each starts before the other ends. Sharing an edge is not enough: a
      // window from 300 with width 400 ends at 700, and a region starting at 700 misses it.
      keep = r->Left < s.Left + s.Width && s.Left < r->Left + r->Width &&
             r->Top < s.Top + s.Height && s.Top < r->Top + r->Height;
    }
    if (keep) kept.push_back(std::move(w));
  }
  return kept;
}

base::Result<std::vector<FindResult>> Screen::FindAll(
    const base::Context& ctx, const std::any& needle,
    const std::optional<FindOptions>& options) const {
  std::vector<FindResult> out;
  // Wraps each found value in the FindResult variant. It moves out away, which is fine because
  // each branch below returns right after its single call.
  auto asResults = [&out](auto found) -> base::Result<std::vector<FindResult>> {
    if (!found) return base::Fail(found.error());
    for (auto& v : *found) out.emplace_back(std::move(v));
    return std::move(out);
  };
  if (const shared::Image* image = nullptr; needleOf(needle, image)) {
    if (image == nullptr) return base::Fail(base::Error("image input is nil"));
    return asResults(findRegions(ctx, *image, options, [&] { return registry_->ImageFinder(); },
                                 true));
  }
  if (const shared::TextQuery* text = nullptr; needleOf(needle, text)) {
    if (text == nullptr) return base::Fail(base::Error("text query input is nil"));
    return asResults(findRegions(ctx, *text, options, [&] { return registry_->TextFinder(); },
                                 true));
  }
  if (const shared::ColorQuery* color = nullptr; needleOf(needle, color)) {
    if (color == nullptr) return base::Fail(base::Error("color query input is nil"));
    return asResults(findColors(ctx, *color, options, true));
  }
  if (const shared::WindowQuery* query = nullptr; needleOf(needle, query)) {
    if (query == nullptr) return base::Fail(base::Error("window query input is nil"));
    // No matching window gives an empty list here and not an error, unlike in Find.
    return asResults(findAllWindows(ctx, *query, options));
  }
  return base::Fail("unsupported screen find input type {}", typeName(needle));
}

base::Result<FindResult> Screen::Find(const base::Context& ctx, const std::any& needle,
                                      const std::optional<FindOptions>& options) const {
  if (const shared::Image* image = nullptr; needleOf(needle, image)) {
    if (image == nullptr) return base::Fail(base::Error("image input is nil"));
    auto r = firstOf(findRegions(ctx, *image, options, [&] { return registry_->ImageFinder(); },
                                 false));
    if (!r) return base::Fail(r.error());
    return FindResult(*r);
  }
  if (const shared::TextQuery* text = nullptr; needleOf(needle, text)) {
    if (text == nullptr) return base::Fail(base::Error("text query input is nil"));
    auto r = firstOf(findRegions(ctx, *text, options, [&] { return registry_->TextFinder(); },
                                 false));
    if (!r) return base::Fail(r.error());
    return FindResult(*r);
  }
  if (const shared::ColorQuery* color = nullptr; needleOf(needle, color)) {
    if (color == nullptr) return base::Fail(base::Error("color query input is nil"));
    auto r = firstOf(findColors(ctx, *color, options, false));
    if (!r) return base::Fail(r.error());
    return FindResult(*r);
  }
  if (const shared::WindowQuery* query = nullptr; needleOf(needle, query)) {
    if (query == nullptr) return base::Fail(base::Error("window query input is nil"));
    // All matching windows are collected and filtered by region first; the first one left, in the
    // finder's order, is the answer.
    auto all = findAllWindows(ctx, *query, options);
    if (!all) return base::Fail(all.error());
    if (all->empty()) return base::Fail(kErrScreenMatchNotFound);
    return FindResult(std::move(all->front()));
  }
  return base::Fail("unsupported screen find input type {}", typeName(needle));
}

base::Result<FindResult> Screen::WaitFor(const base::Context& ctx, const std::any& needle,
                                         base::Duration timeout, base::Duration interval,
                                         const std::optional<FindOptions>& options) const {
  if (timeout <= base::Duration::zero()) return Find(ctx, needle, options);
  const auto& clock = ctx.GetClock();
  const base::TimePoint deadline = clock->Now() + timeout;
  for (;;) {
    // A cancelled or expired context is noticed before each attempt and ends the wait with its own
    // error.
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto found = Find(ctx, needle, options);
    if (found) return found;
    // The deadline is looked at only after a failed attempt, so a late success still counts. With
    // a timeout of 100 ms, an interval of 60 ms and instant attempts, Find runs at 0, 60 and 120
    // ms, and the third failure ends the wait. Any Find error is retried until then.
    if (clock->Now() > deadline) {
      // The last attempt's error is put into the message and also kept as the wrapped cause.
      return base::Fail(base::Error::Wrapped(
          fmt::format("timed out waiting for screen match after {}: {}",
                      base::FormatDuration(timeout), found.error().Message()),
          found.error()));
    }
    if (auto slept = util::SleepContext(ctx, interval); !slept) return base::Fail(slept.error());
  }
}

}  // namespace vorlan::glimt::screen
