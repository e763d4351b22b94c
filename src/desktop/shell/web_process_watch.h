// The shell's answer to a web process that ends on its own (it crashed or
// ran out of memory): a bar above the view says so and the page is
// reloaded. After kAutomaticReloads such reloads in a row the page is left
// as it is and the bar offers Reload instead, so a page that brings its
// process down every time does not reload for ever. The user's own reload
// (the bar's button, the View menu) or closing the bar starts the count
// again. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "desktop/shell/shell.h"

namespace vorlan::desktop::shell {

inline constexpr int kAutomaticReloads = 3;

using ShellLog = std::function<void(LogLevel level, const std::string& message)>;

// Watches view, packed in box (the bar goes above it); window names the
// window in the log lines.
void WatchWebProcess(GtkWidget* box, GtkWidget* view, std::string window, ShellLog log);
// The user reloaded the view: the bar goes, the count starts again.
void ResetWebProcessWatch(GtkWidget* view);
// No more reports for view (its shell is going).
void UnwatchWebProcess(GtkWidget* view);

}  // namespace vorlan::desktop::shell
