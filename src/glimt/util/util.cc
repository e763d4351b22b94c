#include "glimt/util/util.h"

namespace vorlan::glimt::util {

base::Result<void> SleepContext(const base::Context& ctx, base::Duration d) {
  if (d <= base::Duration::zero()) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Ok();
  }
  // SleepFor races one timer of the context's clock against the context and
  // stops both registrations before it returns.
  return base::SleepFor(ctx, d);
}

}  // namespace vorlan::glimt::util
