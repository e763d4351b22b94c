// Visibility assertions over the screen's search: Visible passes when Find
// finds the needle, NotVisible when FindAll finds nothing.
//
// Threads: none; an Assert only reads its Screen and may be used from any
// thread the screen's providers allow.
#pragma once

#include <any>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "glimt/screen/screen.h"
#include "glimt/shared/shared.h"

namespace vorlan::glimt::assert {

class Assert {
 public:
  explicit Assert(std::shared_ptr<const screen::Screen> screen) : screen_(std::move(screen)) {}

  // "expected input to be visible: <why not>" when Find fails.
  base::Result<void> Visible(const base::Context& ctx, const std::any& needle,
                             std::optional<shared::Region> search_region = {},
                             std::optional<double> confidence = {}) const;
  // FindAll's error unchanged; "expected input to not be visible" when it
  // finds anything.
  base::Result<void> NotVisible(const base::Context& ctx, const std::any& needle,
                                std::optional<shared::Region> search_region = {},
                                std::optional<double> confidence = {}) const;

 private:
  std::shared_ptr<const screen::Screen> screen_;
};

}  // namespace vorlan::glimt::assert
