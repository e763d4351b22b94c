/*
 * Turns a screen search into a pass or a failure: each assertion packs its region and confidence
 * into find options, runs one search under the caller's context and drops the matches.
 */
#include "glimt/assert/assert.h"

#include <fmt/format.h>

namespace vorlan::glimt::assert {
namespace {

screen::FindOptions optionsOf(std::optional<shared::Region> region,
                              std::optional<double> confidence) {
  screen::FindOptions o;
  // An unset region or confidence is handed on unset, so the search decides what that means.
  o.SearchRegion = region;
  o.Confidence = confidence;
  return o;
}

}  // namespace

base::Result<void> Assert::Visible(const base::Context& ctx, const std::any& needle,
                                   std::optional<shared::Region> search_region,
                                   std::optional<double> confidence) const {
  auto found = screen_->Find(ctx, needle, optionsOf(search_region, confidence));
  if (!found) {
    // Wrapping keeps Find's error reachable as the cause behind the new message.
    return base::Fail(base::Error::Wrapped(
        fmt::format("expected input to be visible: {}", found.error().Message()), found.error()));
  }
  return base::Ok();
}

base::Result<void> Assert::NotVisible(const base::Context& ctx, const std::any& needle,
                                      std::optional<shared::Region> search_region,
                                      std::optional<double> confidence) const {
  auto found = screen_->FindAll(ctx, needle, optionsOf(search_region, confidence));
  // A failed search proves nothing about absence, so it must not pass as an empty result.
  if (!found) return base::Fail(found.error());
  if (!found->empty()) return base::Fail(base::Error("expected input to not be visible"));
  return base::Ok();
}

}  // namespace vorlan::glimt::assert
