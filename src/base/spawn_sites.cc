/*
 * Holds the table of the places that start a child and hands it out whole as a read-only span.
 * Nothing here starts a program: spawn_sites_test.cc compares the rows with the door calls it
 * finds in the sources, in both directions, and looks into the files named as environment
 * builders.
 */
#include "base/spawn_sites.h"

namespace vorlan::base {

namespace {

// File and door together identify a row: tools/interactive_terminal/process.cc has one for
// RunProcess and one for StartKept, while repeated calls of one door in a file need a single row.
// Both must match the scan's spelling exactly, with the path below src/ and forward slashes. The
// last field may name the site's own file or another, as lsp/process.cc names lsp/transport.cc. It
// must be filled for StartKept and ForkKeeper; a RunProcess row may fill it too, as the hooks do.
constexpr SpawnSite kSites[] = {
    {"base/open_url.cc", "StartDetached", "the URL opener (xdg-open, or the caller's browser command)", ""},
    {"browseruse/managed_chrome.cc", "StartKept", "the managed Chromium", "browseruse/managed_chrome.cc"},
    {"checkpoint/git.cc", "RunProcess", "git for checkpoints", ""},
    {"claudeagentsdk/transport/process.cc", "StartKept", "the Claude Code CLI", "claudeagentsdk/transport/command.cc"},
    {"desktop/app/checkpoint_ops.cc", "RunProcess", "git for the desktop's checkpoint views", ""},
    {"desktop/records/launch.cc", "RunProcess", "git at launch", ""},
    {"desktop/runtime/lifecycle.cc", "RunProcess", "the login shell asked for its environment", ""},
    {"desktop/app/task_diff.cc", "RunProcess", "git for a task's diff", ""},
    {"desktop/updates/update_install.cc", "StartDetached", "the update helper and the program's restart", ""},
    {"desktop/shell/session_bus.cc", "StartKept", "the program's own session bus (dbus-daemon)",
     "desktop/shell/session_bus.cc"},
    {"glimt/clipboard/clipboard.cc", "RunProcess", "the clipboard commands (wl-copy, xclip, xsel)",
     "glimt/clipboard/clipboard.cc"},
    {"lsp/manager_requests.cc", "RunProcess", "a language server's helper command", ""},
    {"lsp/mason/installers.cc", "RunProcess", "package installers (npm, go, pip, cargo, curl)", ""},
    {"lsp/mason/mason.cc", "RunProcess", "git for the package registry", ""},
    {"lsp/process.cc", "StartKept", "language servers", "lsp/transport.cc"},
    {"mcp/client/command.cc", "StartKept", "stdio MCP servers", "mcp/client_tool.cc"},
    {"skills/install.cc", "RunProcess", "git for skill installs", ""},
    {"telemetry/sessionpersist/branch.cc", "RunProcess", "git for the session's branch", ""},
    {"tools/duplicate/inputs.cc", "RunProcess", "git for the duplicate finder's inputs", ""},
    {"tools/filesystem/diagnostics.cc", "RunProcess", "the TypeScript compiler's check", ""},
    {"tools/filesystem/grep.cc", "RunProcess", "ripgrep", ""},
    {"tools/hooks/process.cc", "RunProcess", "on-save hooks", "tools/hooks/hooks.cc"},
    {"tools/interactive_terminal/process.cc", "RunProcess", "tmux and the login shell",
     "tools/interactive_terminal/tool.cc"},
    {"tools/interactive_terminal/process.cc", "StartKept", "the tmux client that may start its server",
     "tools/interactive_terminal/tool.cc"},
    {"tools/memory/normalize.cc", "RunProcess", "git for memory paths", ""},
    {"tools/pdfcreate/opener.cc", "RunProcess", "the PDF opener (xdg-open)", ""},
    {"tools/terminal/pty_process.cc", "ForkKeeper", "the terminal tools' shells", "tools/terminal/tool.cc"},
    {"tools/vximagebuild/project.cc", "RunProcess", "image build commands", ""},
    {"tools/vximagevalidate/tool.cc", "RunProcess", "image validation commands", ""},
    {"workspace/git.cc", "RunProcess", "git for the workspace", ""},
};

}  // namespace

// The table has static storage, so the span and its texts stay valid for the whole run.
std::span<const SpawnSite> SpawnSites() { return kSites; }

}  // namespace vorlan::base
