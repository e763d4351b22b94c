// Small helpers the desktop-automation library's controllers share:
// SleepContext, the cancellable pause behind every pause and poll of the
// keyboard, mouse, screen and window objects.
//
// Threads: none of its own; the pause blocks the calling thread and is safe
// to call from any number of threads at once.
#pragma once

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vorlan::glimt::util {

// Waits d on the context's clock, or less when the context ends first (then
// its error). A d of zero or less does not wait and fails only when the
// context has already ended. The timer is stopped on both ways out.
base::Result<void> SleepContext(const base::Context& ctx, base::Duration d);

}  // namespace vorlan::glimt::util
