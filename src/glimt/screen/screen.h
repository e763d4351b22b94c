// The screen controller: the screen's size, captures of the whole screen or
// a region (in memory, or stored through the image writer, so .png only),
// the colour under a point, highlights, and one search over four kinds of
// needle: an image or a text query (found as regions), a colour query (as
// points) and a window query (as window objects). Find, FindAll and the
// polling WaitFor check the search region against the screen first and add
// the region's corner back to what the finders report.
//
// Every capture taken here is opaque: the fourth byte of a four-channel
// screen image is set to 255, since an X display's 32-bit pixels carry a
// padding byte there, not a transparency.
//
// A needle is passed as a std::any holding a shared::Image, TextQuery,
// ColorQuery or WindowQuery, or a pointer (const or not) to one; a null
// pointer fails as "... input is nil", anything else as an unsupported type.
//
// Threads: none. A Screen holds its registry and configuration and changes
// nothing after construction; calls may run from several threads at once,
// as far as the providers they reach allow.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "glimt/provider/provider.h"
#include "glimt/shared/shared.h"
#include "glimt/window/window.h"

namespace vorlan::glimt::screen {

struct Config {
  double Confidence = 0.99;  // handed to image and text finders by default
  bool AutoHighlight = false;
  base::Duration HighlightDuration = std::chrono::milliseconds(500);
  double HighlightOpacity = 0.5;
  std::string ResourceDirectory;  // not read here
};

struct FindOptions {
  std::optional<shared::Region> SearchRegion;
  std::optional<double> Confidence;
  std::any ProviderData;  // handed to the finder as is, when present
};

// A Region for image and text needles, a Point for colours, a Window for
// window queries.
using FindResult = std::variant<shared::Region, shared::Point, window::Window>;

extern const base::Error kErrScreenMatchNotFound;  // "screen search match not found"

class Screen {
 public:
  explicit Screen(std::shared_ptr<provider::Registry> registry, Config config = {});

  const Config& GetConfig() const { return config_; }
  const std::shared_ptr<provider::Registry>& Registry() const { return registry_; }

  base::Result<int64_t> Width(const base::Context& ctx) const;
  base::Result<int64_t> Height(const base::Context& ctx) const;
  // The provider's capture, made opaque.
  base::Result<shared::Image> Grab(const base::Context& ctx) const;
  base::Result<shared::Image> GrabRegion(const base::Context& ctx, shared::Region region) const;
  // The path as given, once the image writer stored the capture there.
  base::Result<std::string> Capture(const base::Context& ctx, const std::string& path) const;
  base::Result<std::string> CaptureRegion(const base::Context& ctx, const std::string& path,
                                          shared::Region region) const;
  // The colour under a logical point: the pixel at the point times the
  // capture's density, halves rounded away from zero.
  base::Result<shared::RGBA> ColorAt(const base::Context& ctx, shared::Point p) const;
  base::Result<shared::Region> Highlight(const base::Context& ctx, shared::Region region) const;

  base::Result<FindResult> Find(const base::Context& ctx, const std::any& needle,
                                const std::optional<FindOptions>& options = {}) const;
  base::Result<std::vector<FindResult>> FindAll(const base::Context& ctx, const std::any& needle,
                                                const std::optional<FindOptions>& options = {}) const;
  // Find until it succeeds or an attempt fails after the timeout (on the
  // context's clock), pausing interval between attempts; a timeout of zero
  // or less is one Find.
  base::Result<FindResult> WaitFor(const base::Context& ctx, const std::any& needle,
                                   base::Duration timeout, base::Duration interval,
                                   const std::optional<FindOptions>& options = {}) const;

  // The colour under p from a capture of the whole screen: what ColorAt
  // answers, read the long way (the benchmark's and the tests' reference).
  base::Result<shared::RGBA> colorAtFromFullGrab(const base::Context& ctx, shared::Point p) const;

 private:
  struct searchArea {
    shared::Region region;
    std::optional<shared::Image> haystack;
  };
  base::Result<searchArea> searchRegionAndHaystack(const base::Context& ctx,
                                                   const std::optional<FindOptions>& options,
                                                   bool capture) const;
  base::Result<std::string> writeImage(const base::Context& ctx, const shared::Image& image,
                                       const std::string& path) const;
  base::Result<std::vector<window::Window>> findAllWindows(
      const base::Context& ctx, const shared::WindowQuery& query,
      const std::optional<FindOptions>& options) const;
  template <typename Needle, typename FinderGetter>
  base::Result<std::vector<shared::Region>> findRegions(const base::Context& ctx,
                                                        const Needle& needle,
                                                        const std::optional<FindOptions>& options,
                                                        FinderGetter getter, bool all) const;
  base::Result<std::vector<shared::Point>> findColors(const base::Context& ctx,
                                                      const shared::ColorQuery& needle,
                                                      const std::optional<FindOptions>& options,
                                                      bool all) const;

  std::shared_ptr<provider::Registry> registry_;
  Config config_;
};

// The first failing rule for a search region on the given screen, in order:
// origin, dimensions, at least 2 by 2, within the screen.
base::Result<void> validateSearchRegion(shared::Region region, shared::Region screen);

}  // namespace vorlan::glimt::screen
