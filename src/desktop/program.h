// The desktop program: the command line, the application object, the window
// shell with its menu bar, main window and hooks, and the event loop.
//
// RunDesktop (vorlan_main.cc calls it) first takes the credential variables
// out of the process's environment (base::TakeCredentialVariables), so
// nothing GTK or WebKit start holds them; without a display it exits 1 with
// a message; on a display without a session bus it starts its own
// (shell/session_bus.h, under a keeper), so no bus it caused outlives it.
// Then: the application object and its bound service, the start-up themes
// and the variant document (variant.json, VORLAN_VARIANT_FILE), the local
// API in front of the embedded front end (frontend_bundle.cc), the icon,
// the menu bar, the main window (closing hides it unless quitting), SIGTERM
// and SIGINT as Quit, and the loop. The program makes no project of the
// folder it starts in. Its tests run the real program under Xvfb
// (program_test.cc, program_tree_test.cc for what it leaves after a quit
// and a SIGKILL).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app/app.h"
#include "desktop/runtime/lifecycle.h"
#include "desktop/shell/gtk_shell.h"
#include "frontend/frontend.h"

namespace vorlan::desktop {

// The variant document built into this program (src/desktop/variant.json,
// or the file VORLAN_VARIANT_FILE names).
std::string_view EmbeddedVariantDocument();

struct CommandLine {
  std::string model;  // --model
};
// Go's flag rules: "-model x", "--model x", "-model=x"; "-h" asks for the
// usage. An error carries the text to print; the exit status is 2.
base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The menu bar of the program: the app menu, Edit, View, Window, Help, and
// with developer the Developer menu last (variant builds). The actions reach the app and the windows
// through these.
struct MenuActions {
  std::function<void()> about, check_for_updates, hide, quit, reload, force_reload, toggle_fullscreen,
      open_docs, open_site, reset_onboarding;
  std::function<void(const std::string& script)> run_in_main;
};
std::vector<shell::MenuItem> BuildMenuBar(const app::appVariantMetadata& variant, const MenuActions& actions,
                                          bool developer);

// The Developer menu's "Reset Onboarding State": ResetOnboarding (a failure
// is logged at error level), then reload, which shows the onboarding again.
void ResetOnboardingFromMenu(app::App& app, const std::function<void()>& reload);

// Where a window of width x height stands centred over the window at
// over (never above or left of the screen's origin).
std::pair<int, int> CentredOver(const shell::Rect& over, int width, int height);

// The update-check window: at most one, centred over the window given (the
// main window) when there is one. Opening it again closes the open one
// first; a window that reports closing is forgotten.
class UpdateCheckWindow {
 public:
  void Open(shell::AppShell& sh, shell::WindowTheme theme, const shell::ShellWindow* over = nullptr);
  std::shared_ptr<shell::ShellWindow> Current();

 private:
  std::mutex mu_;
  std::shared_ptr<shell::ShellWindow> window_;
};

// The zoom scripts of the View menu.
inline constexpr const char* kZoomActualSize = "window.__vorlanSetZoom && window.__vorlanSetZoom(1)";
inline constexpr const char* kZoomIn = "window.__vorlanSetZoom && window.__vorlanSetZoom('in')";
inline constexpr const char* kZoomOut = "window.__vorlanSetZoom && window.__vorlanSetZoom('out')";

// The app menu's "Settings…": the page opens its settings page.
inline constexpr const char* kOpenSettings = frontend::kOpenSettingsScript;

// The whole program; returns the process's exit status.
int RunDesktop(int argc, char** argv);

}  // namespace vorlan::desktop
